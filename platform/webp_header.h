#pragma once
// What a WebP picture declares in its header, read without decoding it.
#include <cstdint>
#include <span>

#include <webp/decode.h>

#include "platform/graphics.h"

namespace platform {

// Whether the bytes are a WebP picture of at least one pixel and at most
// `largest`; its declared size goes to width and height.
inline bool declaredSize(std::span<const std::uint8_t> bytes, Extent largest, int& width, int& height) {
    width = height = 0;
    return !bytes.empty() && WebPGetInfo(bytes.data(), bytes.size(), &width, &height) && width > 0 && height > 0 &&
           width <= largest.width && height <= largest.height;
}

}  // namespace platform
