#pragma once
// Text and command-line helpers shared by every layer. No state; any thread.
//
// Wide text is std::wstring: UTF-16 where wchar_t has 16 bits (Windows) and
// UTF-32 where it has 32 (Linux). Paths, status texts and everything drawn on
// screen are wide; JSON content, URLs and log lines are narrow UTF-8.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Ill-formed input (an unpaired surrogate, a code point beyond U+10FFFF) turns
// into U+FFFD; embedded NULs are kept. Never fails.
std::string toUtf8(std::wstring_view text);
// Each maximal ill-formed subsequence of the UTF-8 input turns into one U+FFFD.
std::wstring toWide(std::string_view text);

// UTF-8 text as it may be shown on a terminal or written to a log: C0
// controls and DEL become "\xNN", C1 controls "\u00NN", ill-formed UTF-8
// U+FFFD, so that a name cannot move the cursor, recolour a terminal or
// forge a line; all else stays.
std::string printable(std::string_view utf8);

// Wide text <-> file-system path, UTF-8 on Linux and UTF-16 on Windows,
// independent of the process locale or ANSI code page.
std::filesystem::path nativePath(std::wstring_view text);
std::wstring wideFromPath(const std::filesystem::path& path);

// Windows command-line rules (CommandLineToArgvW): the program name ends at the
// closing quote or the first blank; later arguments honour quotes and the
// backslash-before-quote escapes.
std::vector<std::wstring> splitCommandLine(std::wstring_view commandLine);
// The arguments part of a whole command line: what follows the program name
// and the blanks after it (empty when there are none).
std::wstring_view argumentsOf(std::wstring_view commandLine);

// Quotes each argument so that splitCommandLine gives it back unchanged.
std::wstring joinCommandLine(const std::vector<std::wstring>& arguments);

}  // namespace base
