#include "update/self_update.h"

#include <system_error>

#include "app/files.h"

std::filesystem::path oldLauncherPath(const std::filesystem::path& executable) {
    // path::stem/extension: the extension starts at the last dot unless that
    // dot opens the name.
    std::filesystem::path name = executable.stem();
    name += "_old";
    name += executable.extension();
    return executable.parent_path() / name;
}

std::filesystem::path oldLauncherPath() {
    return oldLauncherPath(executablePath());
}

void removeOldLauncher() {
    std::error_code ignored;
    std::filesystem::remove(oldLauncherPath(), ignored);
}
