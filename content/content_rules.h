#pragma once
// What the launcher takes from the content server, and what the publisher
// checks before it writes: both programs decide with these, so that they
// never disagree on a news address, a picture's size or a document's length.
#include <cstddef>
#include <string_view>

#include "platform/graphics.h"

namespace content {

// The launcher's window, in pixels; no news picture may be larger.
inline constexpr platform::Extent launcherWindowSize{1339, 612};
inline constexpr platform::Extent largestNewsPicture = launcherWindowSize;

// The news cards: the first items of the document's "news" list.
inline constexpr int newsCount = 3;

// The launcher data is a few kilobytes; its pictures some hundred.
inline constexpr std::size_t maxNewsDocumentBytes = 1u << 20;
inline constexpr std::size_t maxNewsPictureBytes = 16u << 20;

// An http:// or https:// address (any letter case) with a host, and no blank
// or control character. Nothing else is fetched as a news picture or handed
// to the shell: a "file:" or any other scheme from the server could start a
// local program.
bool isWebUrl(std::string_view text);

}  // namespace content
