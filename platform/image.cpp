// Pictures are decoded once, here, for every system: libwebp writes straight
// into the system's own pixel store, then alpha is premultiplied in place.
#include <webp/decode.h>

#include "platform/graphics.h"
#include "platform/image_store.h"
#include "platform/pixels.h"

namespace platform {

Image::Image() = default;
Image::Image(Image&&) noexcept = default;
Image& Image::operator=(Image&&) noexcept = default;
Image::~Image() = default;

Image Image::decodeWebP(std::span<const std::uint8_t> bytes, Extent largest) {
    Image image;
    // The header alone decides whether the pixel memory is taken at all.
    const std::optional<Extent> declared = webpExtent(bytes);
    if (!declared || !fitsWithin(*declared, largest))
        return image;
    const int width = declared->width, height = declared->height;
    std::unique_ptr<Impl, ImplDeleter> store(detail::makeImageStore(width, height));
    if (!store)
        return image;
    std::uint32_t* pixels = detail::imagePixels(*store);
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    if (!WebPDecodeBGRAInto(bytes.data(), bytes.size(), reinterpret_cast<std::uint8_t*>(pixels), count * 4, width * 4))
        return image;
    // WebP gives straight alpha; every blend works on premultiplied.
    for (std::size_t i = 0; i < count; ++i)
        pixels[i] = premultiplied(pixels[i]);
    detail::sealImage(*store, width, height);
    image.w = width;
    image.h = height;
    image.impl = std::move(store);
    return image;
}

const std::uint32_t* Image::pixels() const {
    return impl ? detail::imagePixels(*impl) : nullptr;
}

}  // namespace platform
