/*
 * Starts programs with CreateProcessW and checks files against the headers of this process's own
 * loaded image. Windows hands a new process one command line, so runProcess joins its arguments
 * into a single string first. createProcess drops its handles to the child at once; runProcess
 * reads the child's output to the end, waits for the exit and only then closes them. Failures come
 * back as the GetLastError code in the result.
 */
#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "base/text.h"

namespace platform {

std::filesystem::path executablePath() {
    std::vector<wchar_t> buffer(260);
    for (;;) {
        // A buffer that is too small gives a cut path and a length equal to the buffer's size; on
        // success the length leaves out the terminator. So 259 characters fit the first buffer of
        // 260, and 260 need the second round.
        DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0)
            return {};
        if (length < buffer.size())  // otherwise truncated: grow and ask again; absolute either way
            return std::filesystem::path(std::wstring(buffer.data(), length));
        buffer.resize(buffer.size() + 260);
    }
}

ProcessStart createProcess(const std::wstring& commandLine, const std::optional<std::filesystem::path>& workingFolder) {
    std::vector<wchar_t> line(commandLine.begin(), commandLine.end());
    line.push_back(L'\0');  // CreateProcessW may write into the command line
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // Kept in a local so that the pointer passed below stays valid during the call. A null
    // pointer, not an empty string, is what makes the child inherit our folder.
    std::wstring folder = workingFolder ? workingFolder->wstring() : std::wstring();
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        workingFolder ? folder.c_str() : nullptr, &startup, &process))
        return {false, static_cast<std::uint32_t>(GetLastError())};
    // Closing these does not end the child; it only gives up our references, which would otherwise
    // stay open until we exit.
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return {true, 0};
}

ProcessRun runProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                      std::size_t limit) {
    std::vector<std::wstring> args{program.wstring()};
    for (const std::string& argument : arguments)
        args.push_back(base::toWide(argument));
    std::wstring commandLine = base::joinCommandLine(args);
    std::vector<wchar_t> line(commandLine.begin(), commandLine.end());
    line.push_back(L'\0');

    // Makes the pipe ends and the NUL handle inheritable, without which the child could not use
    // them as its standard handles.
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    ProcessRun run;
    if (!CreatePipe(&readEnd, &writeEnd, &inherited, 0)) {
        run.error = static_cast<std::uint32_t>(GetLastError());
        return run;
    }
    // The read end is ours alone: a child holding a copy would keep the pipe open for reading
    // after we close our end.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    // One handle serves two ends: reading from NUL gives end of file at once, and what is written
    // to it vanishes.
    HANDLE nothing = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                                 OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nothing;
    startup.hStdOutput = writeEnd;
    startup.hStdError = nothing;
    PROCESS_INFORMATION process{};
    // Only the three standard handles are handed down, not every inheritable one of ours.
    BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                                  &startup, &process);
    // Taken before the CloseHandle calls, which may overwrite the thread's last error.
    DWORD startError = GetLastError();
    // While our copy of the write end is open the pipe never breaks, and the read loop below would
    // not end.
    CloseHandle(writeEnd);
    if (nothing != INVALID_HANDLE_VALUE)
        CloseHandle(nothing);
    if (!started) {
        CloseHandle(readEnd);
        run.error = static_cast<std::uint32_t>(startError);
        return run;
    }
    run.started = true;
    char buffer[65536];
    DWORD got = 0;
    // ReadFile fails with a broken pipe once the last writer is gone, so a failure here is the
    // normal end of the output.
    while (ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        // Cannot wrap, as output never exceeds limit. With limit 10 and reads of 8 and 5 bytes,
        // the second keeps 2 and sets truncated.
        std::size_t room = limit - run.output.size();
        std::size_t kept = std::min(room, static_cast<std::size_t>(got));
        run.output.append(buffer, kept);
        run.truncated = run.truncated || kept < got;
    }
    CloseHandle(readEnd);
    // The output can end before the process does, and until it has exited GetExitCodeProcess gives
    // STILL_ACTIVE instead of a real code.
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    // Codes above the int range turn negative: 0xC0000005 becomes -1073741819.
    run.exitCode = static_cast<int>(code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return run;
}

void showMessageBox(const std::wstring& caption, const std::wstring& text, MessageIcon icon) {
    MessageBoxW(nullptr, text.c_str(), caption.c_str(), MB_OK | (icon == MessageIcon::Error ? MB_ICONERROR : 0));
}

namespace {

template <typename T> bool readAt(std::span<const std::uint8_t> bytes, std::size_t offset, T& value) {
    // Checking the offset first keeps the subtraction from wrapping, where offset plus size could
    // overflow. In 64 bytes, a 4-byte value at offset 62 has 2 bytes left and is refused.
    if (offset > bytes.size() || bytes.size() - offset < sizeof value)
        return false;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return true;
}

}  // namespace

bool isProgramForThisSystem(std::span<const std::uint8_t> bytes) {
    // Our own image in memory is the reference for machine and header kind.
    const auto* base = reinterpret_cast<const std::uint8_t*>(GetModuleHandleW(nullptr));
    const auto* ownDos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* own = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + ownDos->e_lfanew);

    IMAGE_DOS_HEADER dos;
    // e_lfanew is signed; a negative one would become a huge offset in the cast below.
    if (!readAt(bytes, 0, dos) || dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew < 0)
        return false;
    std::size_t at = static_cast<std::size_t>(dos.e_lfanew);
    DWORD signature = 0;
    IMAGE_FILE_HEADER file;
    WORD magic = 0;
    WORD subsystem = 0;
    // The signature takes 4 bytes and the file header 20, so with e_lfanew 128 the optional header
    // starts at 152.
    std::size_t optional = at + sizeof signature + sizeof file;
    if (!readAt(bytes, at, signature) || signature != IMAGE_NT_SIGNATURE ||
        !readAt(bytes, at + sizeof signature, file) || !readAt(bytes, optional, magic))
        return false;
    // The subsystem lies at the same offset in the 32- and 64-bit optional headers.
    constexpr std::size_t subsystemOffset = offsetof(IMAGE_OPTIONAL_HEADER, Subsystem);
    // The file states how long its optional header is; in a shorter one the bytes at this offset
    // would belong to whatever follows it.
    if (file.SizeOfOptionalHeader < subsystemOffset + sizeof subsystem ||
        !readAt(bytes, optional + subsystemOffset, subsystem))
        return false;
    // The optional header's magic tells 32-bit from 64-bit images. DLLs carry the executable flag
    // too, hence the separate test for theirs.
    return file.Machine == own->FileHeader.Machine && magic == own->OptionalHeader.Magic &&
           (file.Characteristics & IMAGE_FILE_EXECUTABLE_IMAGE) && !(file.Characteristics & IMAGE_FILE_DLL) &&
           subsystem == IMAGE_SUBSYSTEM_WINDOWS_GUI;
}

}  // namespace platform
