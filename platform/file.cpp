// The file helpers that are the same on every system.
#include "platform/os.h"

namespace platform {

std::filesystem::path temporaryFor(const std::filesystem::path& target) {
    std::filesystem::path temporary = target;
    temporary += ".kzpart";
    return temporary;
}

bool replaceFile(const std::filesystem::path& target, const void* data, std::size_t size, Durability durability,
                 FileKind kind) {
    std::filesystem::path temporary = temporaryFor(target);
    File file = File::create(temporary, kind);
    if (!file)
        return false;
    if (!file.write(data, size)) {
        file.close();
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return false;
    }
    return placeFile(file, temporary, target, durability);
}

}  // namespace platform
