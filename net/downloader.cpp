#include "net/downloader.h"

#include <curl/curl.h>

#include "app/components.h"
#include "app/logger.h"
#include "codec/decompress.h"

Downloader::Downloader(std::span<const std::uint8_t> compressedBundle) {
    // A bundle that does not decompress leaves no authority trusted: every
    // transfer then fails its handshake, which is the safe outcome.
    Decompressed pem = decompressBuffer(compressedBundle.data(), compressedBundle.size());
    bundle = std::move(pem.bytes);
    curl_global_init(CURL_GLOBAL_ALL);
}

Downloader::~Downloader() {
    if (theLogger)
        theLogger->log("Destroying Downloader...");
    curl_global_cleanup();
}
