#pragma once
// Programs: this one's own file, starting others, what counts as a program
// here, and the one box a program shows without a window. process.cpp holds
// the portable plan; process_linux.cpp and process_win.cpp the system's calls.
// No state; any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform {

// Absolute path of the running executable, of any length.
std::filesystem::path executablePath();

struct ProcessStart {
    bool started = false;
    std::uint32_t error = 0;  // the system's error code when not started (systemErrorText)
};
// Starts commandLine (Windows rules: the first argument names the program) with
// the caller's environment, no handles inherited, in workingFolder when given.
// Nothing waits for the new process.
ProcessStart createProcess(const std::wstring& commandLine, const std::optional<std::filesystem::path>& workingFolder);

// Runs a program to its end: each argument is handed over as it is, one
// argument each (no shell reads them, so nothing in one is taken as a second
// or as a command), with the caller's environment, and nothing to read on its
// standard input. Its standard output is collected up to `limit` bytes (the
// rest is read and dropped, so it never waits on us); its standard error goes
// nowhere: a program whose messages matter writes them to a file it is told.
struct ProcessRun {
    bool started = false;
    std::uint32_t error = 0;  // the system's error code when not started (systemErrorText)
    int exitCode = -1;        // -1 too when it was ended by a signal
    std::string output;
    bool truncated = false;  // it wrote more than `limit`
};
ProcessRun runProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                      std::size_t limit);

// Whether the bytes are a program of this build's kind: for this system, this
// machine and word size (on Windows a window program, not a console one).
// Only the headers are looked at.
bool isProgramForThisSystem(std::span<const std::uint8_t> bytes);

enum class MessageIcon { None, Error };
// A modal box with one OK button and no owner; returns when it is closed.
// Without a display the caption and text go to standard output (no icon) or
// standard error (error icon) instead.
void showMessageBox(const std::wstring& caption, const std::wstring& text, MessageIcon icon);

}  // namespace platform

// How a program is started: the command line and the working folder given to
// the system. Depends only on the arguments and the current folder.
struct ProcessPlan {
    std::wstring commandLine;                            // "<absolute>" <arguments>
    std::optional<std::filesystem::path> workingFolder;  // none: inherit ours
};
ProcessPlan planProcess(const std::filesystem::path& executable, const std::wstring& arguments);

// Starts the program planned so; a failure is left to the caller.
platform::ProcessStart tryStartProcess(const std::filesystem::path& executable, const std::wstring& arguments);

// A start that failed, shown as startProcess shows it; the text it showed.
std::string showStartFailure(const platform::ProcessStart& start);

// Starts the program; on failure shows the system's text for the error in an
// "Error" box (blocking until it is closed) and returns false. Any thread.
bool startProcess(const std::filesystem::path& executable, const std::wstring& arguments);
