#pragma once
#include <cstdint>
#include <span>

#include "codec/byte_buffer.h"

// Whole-resource HTTPS transfers. One instance, created on the main thread
// before the worker starts and destroyed after it has been joined: it owns the
// trusted certificate authorities and the transfer library's global state.
class Downloader {
public:
    // compressedBundle: one zstd frame holding the PEM certificate authorities
    // that alone are trusted.
    explicit Downloader(std::span<const std::uint8_t> compressedBundle);
    ~Downloader();
    Downloader(const Downloader&) = delete;
    Downloader& operator=(const Downloader&) = delete;

    // The decompressed PEM text; empty when the bundle did not decompress.
    const ByteBuffer& caBundle() const { return bundle; }

private:
    ByteBuffer bundle;
};
