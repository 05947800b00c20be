#pragma once
// Where a decoded picture's pixels live, per system: plain memory on Linux, a
// DIB section in its own device context on Windows (blended from there with
// no copy). The portable decoder fills the store, then seals it.
#include <cstdint>
#include <memory>

#include "platform/graphics.h"

namespace platform::detail {

// Room for width x height premultiplied BGRA pixels, top row first and rows
// without padding; nothing when the memory cannot be had.
Image::Impl* makeImageStore(int width, int height);
std::uint32_t* imagePixels(Image::Impl& store);
const std::uint32_t* imagePixels(const Image::Impl& store);
// The pixels are final: whatever the system derives from them is made now.
void sealImage(Image::Impl& store, int width, int height);

}  // namespace platform::detail
