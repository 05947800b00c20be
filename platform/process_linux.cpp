/*
 * Starts other programs with posix_spawn and checks files against this process's own ELF header.
 * createProcess lets the child go at once, while runProcess keeps a pipe to it, drains that to its
 * end and then collects the exit status. Both pass argv as raw pointers into a local vector of
 * strings, which has to stay alive and unchanged until the spawn call returns. The functions share
 * no state of their own.
 */
#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <link.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/text.h"

extern char** environ;
// Defined by the linker, not by any source; hidden visibility binds the name to this module's own
// header.
extern "C" const ElfW(Ehdr) __ehdr_start __attribute__((visibility("hidden")));

namespace platform {

std::filesystem::path executablePath() {
    std::vector<char> buffer(260);
    for (;;) {
        ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0)
            return {};
        // readlink neither terminates the text nor reports that it was cut, so a result that fills
        // the buffer counts as cut: a path of exactly 260 bytes is read again with 520.
        if (static_cast<std::size_t>(length) < buffer.size())
            return std::filesystem::path(std::string(buffer.data(), static_cast<std::size_t>(length)));  // absolute
        buffer.resize(buffer.size() + 260);
    }
}

ProcessStart createProcess(const std::wstring& commandLine, const std::optional<std::filesystem::path>& workingFolder) {
    std::vector<std::wstring> wideArgs = base::splitCommandLine(commandLine);
    if (wideArgs.empty() || wideArgs[0].empty())
        return {false, ENOENT};
    std::vector<std::string> args;
    for (const auto& arg : wideArgs)
        args.push_back(base::toUtf8(arg));
    // Pointers are taken only once args is complete, since a push_back that grows the vector moves
    // its strings.
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Handles are not inherited: nothing of ours beyond the standard streams.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // Runs in the child before the program is loaded, so our own folder stays as it is and a
    // relative argv[0] would be looked up from the new one.
    if (workingFolder)
        posix_spawn_file_actions_addchdir_np(&actions, workingFolder->c_str());
    pid_t pid = 0;
    // posix_spawn returns the error number itself rather than setting errno, and does not search
    // PATH.
    int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        return {false, static_cast<std::uint32_t>(error)};
    return {true, 0};
}

ProcessRun runProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                      std::size_t limit) {
    std::string name = program.string();
    std::vector<std::string> args{name};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    int pipeEnds[2];
    ProcessRun run;
    // O_CLOEXEC keeps both ends out of programs that other threads start meanwhile; the copy made
    // by dup2 does not carry the flag.
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
        run.error = static_cast<std::uint32_t>(errno);
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the order added: the pipe has to become descriptor 1 before everything
    // from 3 up is closed, or dup2 would find its source gone.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    // A bare name is looked up in PATH, as a shell would, but without one.
    int error = posix_spawnp(&pid, name.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // read reports the end only when no write end is open, so keeping ours would make the loop
    // below wait forever.
    close(pipeEnds[1]);
    if (error != 0) {
        close(pipeEnds[0]);
        run.error = static_cast<std::uint32_t>(error);
        return run;
    }
    run.started = true;
    char buffer[65536];
    for (;;) {
        ssize_t got = read(pipeEnds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        // Never wraps, because output never grows past limit. With limit 100000 and two reads of
        // 65536 bytes, the second keeps 34464, drops 31072 and sets truncated.
        std::size_t room = limit - run.output.size();
        std::size_t kept = std::min(room, static_cast<std::size_t>(got));
        run.output.append(buffer, kept);
        run.truncated = run.truncated || kept < static_cast<std::size_t>(got);
    }
    close(pipeEnds[0]);
    int status = 0;
    // Waits only after the output is drained: a child blocked on a full pipe would never exit. A
    // signal that interrupts the wait just repeats it.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

void showMessageBox(const std::wstring& caption, const std::wstring& text, MessageIcon icon) {
    std::FILE* stream = icon == MessageIcon::Error ? stderr : stdout;
    std::fprintf(stream, "%s: %s\n", base::toUtf8(caption).c_str(), base::toUtf8(text).c_str());
    std::fflush(stream);
}

bool isProgramForThisSystem(std::span<const std::uint8_t> bytes) {
    ElfW(Ehdr) header;
    if (bytes.size() < sizeof header)
        return false;
    // Copied out because the bytes need not be aligned for the header type.
    std::memcpy(&header, bytes.data(), sizeof header);
    // The linker's name for our own ELF header: the reference for class,
    // byte order and machine.
    const ElfW(Ehdr)& own = __ehdr_start;
    // ET_DYN has to be accepted beside ET_EXEC, as position-independent executables carry that
    // type.
    return std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_ident[EI_CLASS] == own.e_ident[EI_CLASS] &&
           header.e_ident[EI_DATA] == own.e_ident[EI_DATA] && header.e_machine == own.e_machine &&
           (header.e_type == ET_EXEC || header.e_type == ET_DYN);
}

}  // namespace platform
