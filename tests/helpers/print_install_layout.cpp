// Prints the install layout the launcher keeps to, as JSON, for the scripts
// that judge an installation: they read the names here instead of repeating
// them.
#include <cstdio>
#include <string>
#include <utility>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "base/text.h"
#include "update/install_layout.h"

int main() {
    const std::pair<const char*, const wchar_t*> names[] = {
        {"installFolder", update::installFolder},
        {"oldInstallFolder", update::oldInstallFolder},
        {"keptFile", update::clientLibraryName},    // directly in the install folder
        {"keptFolder", update::screenshotsFolder},  // whatever lies directly in it
    };
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    for (const auto& [key, name] : names) {
        std::string utf8 = base::toUtf8(name);
        writer.Key(key);
        writer.String(utf8.c_str(), static_cast<rapidjson::SizeType>(utf8.size()));
    }
    writer.EndObject();
    std::printf("%s\n", buffer.GetString());
    return 0;
}
