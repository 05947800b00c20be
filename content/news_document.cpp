#include "content/news_document.h"

#include "content/manifest.h"

namespace {

std::string text(const rapidjson::Value& item, const char* name) {
    auto found = item.FindMember(name);
    if (found == item.MemberEnd() || !found->value.IsString())
        return {};
    return std::string(found->value.GetString());  // up to the first NUL
}

}  // namespace

std::optional<NewsSlots> readNews(const ByteBuffer& body) {
    auto document = parseJson(body);
    if (!document || !document->IsObject())
        return std::nullopt;
    auto news = document->FindMember("news");
    if (news == document->MemberEnd() || !news->value.IsArray())
        return std::nullopt;
    NewsSlots slots;
    const auto& items = news->value;
    for (rapidjson::SizeType i = 0; i < items.Size() && i < slots.size(); ++i) {
        const rapidjson::Value& item = items[i];
        if (!item.IsObject())
            continue;
        NewsItem& read = slots[i].emplace();
        for (const NewsMember& member : newsMembers)
            read.*member.text = text(item, member.name);
    }
    return slots;
}
