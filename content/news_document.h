#pragma once
// The launcher data document ("data.json"): the news of the cards.
#include <array>
#include <optional>
#include <string>

#include "base/byte_buffer.h"
#include "content/content_rules.h"

namespace content {

struct NewsItem {
    std::string image;  // URL of the picture
    std::string title;
    std::string description;
    std::string date;
    std::string type;
    std::string link;  // opened when the card is clicked
};

// An item's members as the document names them, in the order the publisher
// writes them.
struct NewsMember {
    const char* name;
    std::string NewsItem::*text;
};
inline constexpr std::array<NewsMember, 6> newsMembers = {{
    {"image", &NewsItem::image},
    {"title", &NewsItem::title},
    {"description", &NewsItem::description},
    {"date", &NewsItem::date},
    {"type", &NewsItem::type},
    {"link", &NewsItem::link},
}};

// The first newsCount slots of a document whose root object has a "news"
// array; nothing for any other body. A slot whose element is not an object is
// empty; a member that is missing or not a string reads as empty text. Each
// text is taken up to its first NUL.
using NewsSlots = std::array<std::optional<NewsItem>, newsCount>;
std::optional<NewsSlots> readNews(const base::ByteBuffer& body);

}  // namespace content
