#include "app/lifecycle.h"

#include <filesystem>
#include <system_error>

#include "update/install_layout.h"

bool isToolMode(std::wstring_view commandLine) {
    return commandLine.find(L"--create-update") != std::wstring_view::npos;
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
