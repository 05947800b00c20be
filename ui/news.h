#pragma once
// The launcher data document ("data.json"): the news of the three cards.
#include <array>
#include <optional>
#include <string>

#include "base/byte_buffer.h"
#include "ui/layout.h"

struct NewsItem {
    std::string image;  // URL of the picture
    std::string title;
    std::string description;
    std::string date;
    std::string type;
    std::string link;   // opened when the card is clicked
};

// The first three slots of a document whose root object has a "news" array;
// nothing for any other body. A slot whose element is not an object is empty;
// a member that is missing or not a string reads as empty text. Each text is
// taken up to its first NUL.
using NewsSlots = std::array<std::optional<NewsItem>, layout::newsCount>;
std::optional<NewsSlots> readNews(const ByteBuffer& body);

// Only web addresses are handed to the shell: a "file:" or any other scheme
// from the server could start a local program.
bool isWebAddress(std::wstring_view url);
