/*
 * Builds the update settings from compiled-in constants, the running executable's path and the
 * built-in root.
 */
#include "update/settings.h"

#include <sstream>

#include "base/config.h"
#include "platform/process.h"

namespace update {

UpdateSettings UpdateSettings::builtIn() {
    UpdateSettings settings{base::launcherVersion, base::launcherBaseUrl, base::gameBaseUrl,
                            platform::executablePath()};
    settings.root = content::builtInRoot();
    // The build holds both lists to as many entries (CMakeLists.txt).
    std::istringstream launcherMirrors(base::launcherMirrorUrls), gameMirrors(base::gameMirrorUrls);
    // Pairs bases by position, split at whitespace; the first list to run out ends it, dropping an
    // unpaired entry.
    for (MirrorBases mirror; launcherMirrors >> mirror.launcherBaseUrl && gameMirrors >> mirror.gameBaseUrl;)
        settings.mirrors.push_back(mirror);
    return settings;
}

}  // namespace update
