#pragma once
// publisher news: the launcher data document and its pictures, to serve as
// the launcher base folder.
#include <filesystem>
#include <string>

#include "tools/publish_console.h"

namespace publisher {

struct NewsOptions {
    std::filesystem::path document;  // NEWS.json
    std::filesystem::path out;
    std::string baseUrl;  // where OUT is served: the URL of a local picture is this + its name
};

// Checks the launcher data document by the launcher's own rules
// (content/content_rules.h) and writes it as OUT/data.json, with the local
// pictures it names copied beside it. Whether it was written.
bool publishNews(const NewsOptions& options, Console& console);

}  // namespace publisher
