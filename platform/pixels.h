#pragma once
// The pixel format every drawing implementation shares: 32-bit BGRA words
// (0xAARRGGBB on little-endian), premultiplied by alpha.
#include <cstdint>

namespace platform {

// round(value * factor / 255) for 8-bit values, exactly.
inline std::uint32_t scale255(std::uint32_t value, std::uint32_t factor) {
    std::uint32_t t = value * factor + 128;
    return (t + (t >> 8)) >> 8;
}

// A straight-alpha pixel in the premultiplied form.
inline std::uint32_t premultiplied(std::uint32_t pixel) {
    std::uint32_t alpha = pixel >> 24;
    if (alpha == 255)
        return pixel;
    return scale255(pixel & 0xFF, alpha) | (scale255((pixel >> 8) & 0xFF, alpha) << 8) |
           (scale255((pixel >> 16) & 0xFF, alpha) << 16) | (alpha << 24);
}

}  // namespace platform
