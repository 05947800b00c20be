#pragma once
// Linux text engine (text_linux.cpp): FreeType for glyphs, HarfBuzz for
// shaping, libthai for line breaks inside Thai words. Used by the software
// Surface.
#include <cstdint>
#include <string_view>

#include "platform/graphics.h"

namespace platform::detail {

// Draws text into premultiplied BGRA pixels (width x height, rows of width
// pixels), with the semantics of Surface::drawText.
// Changes only the pixels within box.
void renderText(std::uint32_t* pixels, int width, int height, RectI box, std::wstring_view text, const Font& font,
                RectF rect, TextFormat format, std::uint32_t argb);

}  // namespace platform::detail
