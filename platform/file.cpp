// The file helpers that are the same on every system.
#include "platform/os.h"

#include <atomic>
#include <cstdio>
#include <random>

namespace platform {

std::filesystem::path temporaryFor(const std::filesystem::path& target) {
    // Two attempts at one target, in this process or another, never share a
    // temporary, and nothing left at an earlier one's name stands in the way.
    static const std::uint64_t processPart = (static_cast<std::uint64_t>(std::random_device{}()) << 32) ^
                                             static_cast<std::uint64_t>(monotonicNanoseconds());
    static std::atomic<std::uint64_t> next{0};
    std::uint64_t token = processPart + 0x9E3779B97F4A7C15ull * ++next;
    char suffix[40];
    std::snprintf(suffix, sizeof suffix, ".%012llx%s", static_cast<unsigned long long>(token >> 16),
                  temporarySuffix);
    std::filesystem::path temporary = target;
    temporary += suffix;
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
