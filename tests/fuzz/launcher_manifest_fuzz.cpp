// Launcher manifests from a hostile server.
#include "fuzz_input.h"
#include "content/manifest.h"
#include "update/self_update.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto manifest = content::readLauncherManifest(fuzzInput(data, size));
    if (manifest && manifest->version)
        FUZZ_CHECK(manifest->version->size() <= size);
    if (manifest) {
        // The download is held to the listed size, never past the largest
        // launcher; a manifest without a size keeps that largest cap.
        std::optional<std::uint64_t> limit = update::launcherReadLimit(manifest->size);
        FUZZ_CHECK(!limit || *limit <= update::maxLauncherBytes);
        FUZZ_CHECK(manifest->size ? (!limit || *limit == *manifest->size) : limit == update::maxLauncherBytes);
        // The addresses the publisher reads of it: the download's folder.
        if (auto built = content::builtAddresses(*manifest)) {
            FUZZ_CHECK(manifest->downloadUrl->starts_with(built->launcherBaseUrl));
            FUZZ_CHECK(content::addressMismatch(*built, *built).empty());
        }
    }
    return 0;
}
