#pragma once
// Where this run fetches the tree from: the built-in base URLs, then each
// mirror in turn (UpdateSettings::mirrors). Every document and file is held to
// what the release or manifest says of it wherever it came from, so a mirror
// needs no trust of its own: a fault of the one in use moves the rest of the
// run to the next, at once, rather than trying the same one again. Each run
// starts again at the first. Worker thread.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "update/settings.h"

namespace update {

class Mirrors {
public:
    // log (may be empty) hears which mirror is used, and why the run moved on.
    Mirrors(const UpdateSettings& settings, std::function<void(const std::string&)> log = {});

    // The mirror in use: 0 for the built-in base URLs.
    std::size_t current() const { return inUse; }
    std::size_t count() const { return bases.size(); }
    // url, when it lies below one of the built-in base URLs, below the same
    // base of the mirror in use; any other URL as it is.
    std::string locate(const std::string& url) const;
    // Whether url lies below a built-in base URL: its faults are the mirror's.
    bool covers(const std::string& url) const;

    // What was fetched from mirror `used` failed (why, for the log). Moves the
    // run to the next mirror when `used` is the one in use and another
    // follows. Whether the request should now go to another mirror at once,
    // without a retry's pause: false on the last mirror, whose faults the
    // usual retries meet.
    bool fallBack(std::size_t used, const std::string& why);

private:
    std::vector<MirrorBases> bases;  // the built-in pair first
    std::size_t inUse = 0;
    std::function<void(const std::string&)> log;
};

// How the log names a mirror: its launcher base URL without any user or
// password it may carry.
std::string mirrorName(const std::string& baseUrl);

}  // namespace update
