#include "app/lifecycle.h"

#include <algorithm>
#include <filesystem>
#include <vector>
#include <system_error>

#include "base/text.h"
#include "update/install_layout.h"

bool isToolMode(std::wstring_view commandLine) {
    return commandLine.find(L"--create-update") != std::wstring_view::npos;
}

namespace {

constexpr std::wstring_view repairFlag = L"--repair";

}  // namespace

bool asksRepair(std::wstring_view commandLine) {
    const std::vector<std::wstring> arguments = base::splitCommandLine(commandLine);
    return std::find(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end(), repairFlag) != arguments.end();
}

std::wstring gameArguments(std::wstring_view commandLine) {
    if (!asksRepair(commandLine))
        return std::wstring(base::argumentsOf(commandLine));
    std::vector<std::wstring> others = base::splitCommandLine(commandLine);
    others.erase(others.begin());  // the program
    std::erase(others, std::wstring(repairFlag));
    return base::joinCommandLine(others);
}

void migrateLayout() {
    namespace fs = std::filesystem;
    // An existence test that fails for another reason than absence (no rights)
    // counts as absent: renaming a folder we cannot look into is no migration.
    std::error_code ec;
    if (!fs::exists(fs::path(update::oldInstallFolder) / update::oldLayoutMarker, ec) || ec)
        return;
    // Where a rename would replace an existing (empty) "DataNew", as POSIX
    // allows, both folders stay as they are, as on Windows.
    if (fs::exists(fs::symlink_status(update::installFolder, ec)) || (ec && ec != std::errc::no_such_file_or_directory))
        return;
    fs::rename(update::oldInstallFolder, update::installFolder, ec);
    // What is remembered of files describes none of the moved ones: the
    // first start after the move reads every file.
    if (!ec)
        fs::remove(update::installStateFileName, ec);
}
