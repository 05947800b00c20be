/*
 * Chooses a proxy from a system-style list, tests hosts against a bypass list and takes URLs
 * apart, all as plain text. The two list functions split their input with entriesOf, and urlHost
 * and withoutCredentials both start from authorityOf. The helpers return views into the caller's
 * text, while the public functions return strings of their own. Nothing here checks that a URL is
 * well formed.
 */
#include "platform/proxy.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace platform {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // Goes through unsigned char because tolower is undefined for negative values, which a plain
    // char may hold.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The entries of a list the system separates by ';' or white space.
std::vector<std::string_view> entriesOf(std::string_view list) {
    std::vector<std::string_view> entries;
    std::size_t from = 0;
    while (from < list.size()) {
        const std::size_t end = list.find_first_of("; \t\r\n", from);
        const std::size_t to = end == std::string_view::npos ? list.size() : end;
        // Separators in a row leave no empty entry: "a;; b" gives "a" and "b".
        if (to > from)
            entries.push_back(list.substr(from, to - from));
        from = to + 1;
    }
    return entries;
}

// '*' matches any run of characters; the rest compares without case.
bool matches(std::string_view pattern, std::string_view text) {
    // Remembers the latest '*' and where its run ends. On a mismatch that run grows by one
    // character and matching restarts after the star: "*ab" on "aab" fails at the second 'a', lets
    // the star take the first, then succeeds.
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && std::tolower(static_cast<unsigned char>(pattern[p])) ==
                                             std::tolower(static_cast<unsigned char>(text[t]))) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    // Stars left at the end match an empty run, so "ab*" matches "ab".
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

// Where the authority (user, host, port) of a URL lies.
std::string_view authorityOf(std::string_view url) {
    const std::size_t scheme = url.find("://");
    const std::size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
    // Searching from the authority's start skips the slashes of "://". Without a scheme the text
    // begins with the authority: "host:8080/x" gives "host:8080".
    const std::size_t to = url.find_first_of("/?#", from);
    return url.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from);
}

}  // namespace

// An entry for the scheme wins wherever it stands, else the first entry without '=' applies, else
// the result is empty. From "b:81 http=a:80", http gets "a:80" and ftp gets "b:81".
std::string proxyForScheme(std::string_view list, std::string_view scheme) {
    std::string_view plain;
    for (std::string_view entry : entriesOf(list)) {
        const std::size_t equals = entry.find('=');
        if (equals == std::string_view::npos) {
            if (plain.empty())
                plain = entry;
        } else if (lower(entry.substr(0, equals)) == lower(scheme)) {
            return std::string(entry.substr(equals + 1));
        }
    }
    return std::string(plain);
}

bool bypassed(std::string_view bypassList, std::string_view host) {
    for (std::string_view pattern : entriesOf(bypassList)) {
        // "<local>" stands for any host without a dot, such as "intranet"; other entries are
        // patterns for the whole host.
        if (lower(pattern) == "<local>" ? host.find('.') == std::string_view::npos : matches(pattern, host))
            return true;
    }
    return false;
}

std::string urlScheme(std::string_view url) {
    const std::size_t scheme = url.find("://");
    return scheme == std::string_view::npos ? std::string() : lower(url.substr(0, scheme));
}

std::string urlHost(std::string_view url) {
    std::string_view authority = authorityOf(url);
    // The last '@' ends the user part, so one inside a password does not cut the host short.
    if (const std::size_t user = authority.rfind('@'); user != std::string_view::npos)
        authority.remove_prefix(user + 1);
    // An IPv6 address has colons of its own, so the brackets mark its end, not the port's colon:
    // "[::1]:8080" gives "::1".
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        return lower(authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    }
    return lower(authority.substr(0, authority.find(':')));
}

std::string withoutCredentials(std::string_view url) {
    const std::string_view authority = authorityOf(url);
    const std::size_t user = authority.rfind('@');
    if (user == std::string_view::npos)
        return std::string(url);
    const std::size_t from = static_cast<std::size_t>(authority.data() - url.data());
    return std::string(url.substr(0, from)) + std::string(url.substr(from + user + 1));
}

}  // namespace platform
