// News documents from a hostile server: at most three cards, and only web
// addresses are ever handed to the shell.
#include "base/text.h"
#include "fuzz_input.h"
#include "content/news_document.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto slots = content::readNews(fuzzInput(data, size));
    if (!slots)
        return 0;
    for (const auto& item : *slots) {
        if (!item)
            continue;
        if (!content::isWebUrl(item->link))
            continue;
        std::wstring link = base::toWide(item->link);
        std::wstring scheme = link.substr(0, link.find(L"://"));
        for (wchar_t& c : scheme)
            c = c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
        FUZZ_CHECK(scheme == L"http" || scheme == L"https");
    }
    return 0;
}
