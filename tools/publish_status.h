#pragma once
// publisher status: what a served tree's signed release says of itself and
// when it stops being taken, for an operator's eye and for monitoring (cron,
// CI): the release's version, expiry and notes, the release keys' version and
// expiry, the root, and whether the manifests there are the ones it names.
#include <cstdint>
#include <filesystem>

#include "tools/publish_console.h"

namespace publisher {

struct StatusOptions {
    std::filesystem::path out;  // KZPNEW, or the launcher folder that holds release.json
    std::int64_t now = 0;       // Unix seconds; 0: the clock's
};

// How long before an expiry the status starts to warn: a weekly renewal
// that failed once is caught before players are.
inline constexpr std::int64_t expiryWarningSeconds = 7 * 24 * 60 * 60;

// Exit statuses, in order of urgency: the highest that applies.
inline constexpr int statusCurrent = 0;     // signed, nothing expires within the warning time
inline constexpr int statusUnreadable = 1;  // no folder, or a release.json that does not read
inline constexpr int statusAttention = 3;   // something expires within the warning time, or the
                                            // manifests there are not the ones the release names
inline constexpr int statusExpired = 4;     // the release or its keys expired: launchers refuse it

int showStatus(const StatusOptions& options, Console& console);

}  // namespace publisher
