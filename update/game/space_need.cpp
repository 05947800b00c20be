/*
 * Turns the settings into limits on files in flight and byte counts into status figures, and
 * measures free space on the volume of the install folder or, until that exists, of the current
 * folder.
 */
#include "update/game/space_need.h"

#include <algorithm>
#include <system_error>

#include "update/install_layout.h"

namespace update {

namespace fs = std::filesystem;

std::size_t transfersAtOnce(const UpdateSettings& settings) {
    return std::max<std::size_t>(settings.transfersAtOnce, 1);
}

std::size_t streamsAtOnce(const UpdateSettings& settings) {
    return std::max(settings.streamsAtOnce, transfersAtOnce(settings));
}

bool isLarge(const UpdateSettings& settings, const PendingDownload& file) {
    return file.listedBytes() >= settings.contentThreadFrom;
}

std::uint64_t megabytesUp(std::uint64_t bytes) {
    // Adding 2^20 - 1 before the shift rounds up: 1048577 bytes give 2. The max lifts 0 bytes to
    // 1.
    return std::max<std::uint64_t>((bytes + (1u << 20) - 1) >> 20, 1);
}

fs::path checkedFolder() {
    return fs::is_directory(installFolder) ? fs::path(installFolder) : fs::current_path();
}

std::uint64_t saturatingSum(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

std::uint64_t freeSpace(const UpdateSettings& settings, bool* seen) {
    // A true *seen skips the directory test; a false one is tested again on each call, so a folder
    // made meanwhile is noticed.
    fs::path folder = seen && *seen ? fs::path(installFolder) : checkedFolder();
    if (seen)
        *seen = folder == fs::path(installFolder);
    if (settings.freeSpace)
        return settings.freeSpace(folder);
    std::error_code ec;
    fs::space_info space = fs::space(folder, ec);
    // Unknown: no reason to refuse anything.
    return ec ? UINT64_MAX : static_cast<std::uint64_t>(space.available);
}

}  // namespace update
