// News pictures from a hostile server: decoded within the window's size or
// refused, with every pixel there to be drawn.
#include <span>

#include "fuzz_input.h"
#include "platform/graphics.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr platform::Extent window{1339, 612};
    platform::Image image = platform::Image::decodeWebP(std::span<const std::uint8_t>(data, size), window);
    if (image.width() == 0) {
        FUZZ_CHECK(image.height() == 0);
        return 0;
    }
    FUZZ_CHECK(image.width() <= window.width && image.height() <= window.height && image.pixels());
    platform::Surface card(204, 265);
    card.blend(image, 7, 8, 198, 257);
    return 0;
}
