// Launcher manifests from a hostile server.
#include "fuzz_input.h"
#include "update/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto manifest = readLauncherManifest(fuzzInput(data, size));
    // A refused manifest or one without a version passes; a version must not outgrow the input's
    // bytes.
    if (manifest && manifest->version)
        FUZZ_CHECK(manifest->version->size() <= size);
    return 0;
}
