#pragma once
// Starting programs, portable over the system's primitives. No state; any thread.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/os.h"

// Absolute path of the running executable, of any length.
std::filesystem::path executablePath();

// How a program is started: the command line and the working folder given to
// the system. Depends only on the arguments and the current folder.
struct ProcessPlan {
    std::wstring commandLine;                            // "<absolute>" <arguments>
    std::optional<std::filesystem::path> workingFolder;  // none: inherit ours
};
ProcessPlan planProcess(const std::filesystem::path& executable, const std::wstring& arguments);

// Starts the program planned so; a failure is left to the caller.
platform::ProcessStart tryStartProcess(const std::filesystem::path& executable, const std::wstring& arguments);

// Starts the program; on failure shows the system's text for the error in an
// "Error" box (blocking until it is closed) and returns false. Any thread.
bool startProcess(const std::filesystem::path& executable, const std::wstring& arguments);
