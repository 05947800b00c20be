#include "update/stage_context.h"

#include "base/config.h"
#include "platform/process.h"

UpdateSettings UpdateSettings::builtIn() {
    return UpdateSettings{::launcherVersion, ::launcherBaseUrl, ::gameBaseUrl, executablePath()};
}
