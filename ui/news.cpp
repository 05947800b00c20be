/*
 * Turns the body of the launcher data document into card slots through a tolerant member reader,
 * and separately tests whether an address has a web scheme.
 */
#include "ui/news.h"

#include <cwctype>

#include "update/manifest.h"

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
    // Stops at the shorter of list and slots: elements beyond the slots are ignored, and slots
    // beyond the list stay empty.
    for (rapidjson::SizeType i = 0; i < items.Size() && i < slots.size(); ++i) {
        const rapidjson::Value& item = items[i];
        // The index still advances, so a bad second element leaves slot 1 empty and the third
        // element keeps slot 2.
        if (!item.IsObject())
            continue;
        slots[i] = NewsItem{text(item, "image"), text(item, "title"), text(item, "description"),
                            text(item, "date"),  text(item, "type"),  text(item, "link")};
    }
    return slots;
}

bool isWebAddress(std::wstring_view url) {
    auto startsWith = [&](std::wstring_view scheme) {
        if (url.size() < scheme.size())
            return false;
        for (std::size_t i = 0; i < scheme.size(); ++i)
            if (std::towlower(static_cast<std::wint_t>(url[i])) != static_cast<std::wint_t>(scheme[i]))
                return false;
        return true;
    };
    return startsWith(L"https://") || startsWith(L"http://");
}
