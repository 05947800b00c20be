#include "update/settings.h"

#include "base/config.h"
#include "platform/process.h"

namespace update {

UpdateSettings UpdateSettings::builtIn() {
    UpdateSettings settings{base::launcherVersion, base::launcherBaseUrl, base::gameBaseUrl,
                            platform::executablePath()};
    settings.root = content::builtInRoot();
    return settings;
}

}  // namespace update
