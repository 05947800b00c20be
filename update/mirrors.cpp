/*
 * Turns URLs under the built-in bases into URLs under the mirror in use, and steps forward when
 * one fails. Matching is against entry 0 alone, so locate and covers expect the built-in form of a
 * URL, not one already located. A caller notes current() before fetching and hands that index to
 * fallBack.
 */
#include "update/mirrors.h"

#include <fmt/format.h>

#include "base/text.h"
#include "platform/proxy.h"

namespace update {

namespace {

// The longer of the two bases that url lies below (one may hold the other);
// null for none.
const std::string* baseOf(const MirrorBases& bases, const std::string& url) {
    const std::string* found = nullptr;
    for (const std::string* base : {&bases.launcherBaseUrl, &bases.gameBaseUrl})
        if (url.starts_with(*base) && (!found || base->size() > found->size()))
            found = base;
    return found;
}

}  // namespace

std::string mirrorName(const std::string& baseUrl) {
    return base::printable(platform::withoutCredentials(baseUrl));
}

Mirrors::Mirrors(const UpdateSettings& settings, std::function<void(const std::string&)> log_) : log(std::move(log_)) {
    bases.push_back({settings.launcherBaseUrl, settings.gameBaseUrl});
    bases.insert(bases.end(), settings.mirrors.begin(), settings.mirrors.end());
    if (log && bases.size() > 1)
        log(fmt::format("Mirror: {} (1 of {})", mirrorName(bases[0].launcherBaseUrl), bases.size()));
}

bool Mirrors::covers(const std::string& url) const {
    return baseOf(bases[0], url) != nullptr;
}

std::string Mirrors::locate(const std::string& url) const {
    const std::string* base = baseOf(bases[0], url);
    if (!base || inUse == 0)
        return url;
    // baseOf returns a pointer into bases[0], so the address tells which base matched; if both are
    // equal, the launcher's wins.
    const std::string& to = base == &bases[0].launcherBaseUrl ? bases[inUse].launcherBaseUrl : bases[inUse].gameBaseUrl;
    return to + url.substr(base->size());
}

bool Mirrors::fallBack(std::size_t used, const std::string& why) {
    // Two requests sent to mirror 0 may both fail: the first moves inUse to 1, the second still
    // passes 0 and must not skip mirror 1.
    if (used != inUse)
        return true;  // another request moved the run on already
    if (inUse + 1 >= bases.size())
        return false;
    ++inUse;
    if (log)
        log(fmt::format("Mirror: {} failed ({}); now {} ({} of {})", mirrorName(bases[used].launcherBaseUrl),
                        base::printable(why), mirrorName(bases[inUse].launcherBaseUrl), inUse + 1, bases.size()));
    return true;
}

}  // namespace update
