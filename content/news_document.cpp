/*
 * Fills the card slots from the first elements of the "news" array, driven by the newsMembers
 * table, so that a member added there is read here without further change.
 */
#include "content/news_document.h"

#include "content/json.h"

namespace content {

namespace {

std::string text(const rapidjson::Value& item, const char* name) {
    // Without a NUL, find gives npos and substr takes the whole text.
    std::string_view whole = jsonString(item, name).value_or(std::string_view());
    return std::string(whole.substr(0, whole.find('\0')));  // up to the first NUL
}

}  // namespace

std::optional<NewsSlots> readNews(const base::ByteBuffer& body) {
    auto document = parseJson(body);
    if (!document || !document->IsObject())
        return std::nullopt;
    const rapidjson::Value* news = jsonMember(*document, "news");
    if (!news || !news->IsArray())
        return std::nullopt;
    NewsSlots slots;
    const auto& items = *news;
    for (rapidjson::SizeType i = 0; i < items.Size() && i < slots.size(); ++i) {
        const rapidjson::Value& item = items[i];
        // Slots keep their element's position: of [7, {}] slot 0 stays empty and slot 1 is filled.
        if (!item.IsObject())
            continue;
        NewsItem& read = slots[i].emplace();
        for (const NewsMember& member : newsMembers)
            read.*member.text = text(item, member.name);
    }
    return slots;
}

}  // namespace content
