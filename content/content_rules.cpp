/*
 * Decides whether a text has the form of an http or https address, without parsing it further.
 */
#include "content/content_rules.h"

#include <algorithm>
#include <cctype>

namespace content {

namespace {

// Only text is lowercased, so prefix must be given in lowercase.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char p, char c) {
               return std::tolower(static_cast<unsigned char>(c)) == p;
           });
}

}  // namespace

bool isWebUrl(std::string_view text) {
    std::string_view rest;
    if (startsWithNoCase(text, "https://"))
        rest = text.substr(8);
    else if (startsWithNoCase(text, "http://"))
        rest = text.substr(7);
    else
        return false;
    bool hasHost = !rest.empty() && rest.front() != '/';
    // The unsigned cast lets bytes from 0x80 up pass, where a signed char would compare below
    // 0x20.
    return hasHost && std::none_of(text.begin(), text.end(),
                                   [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; });
}

}  // namespace content
