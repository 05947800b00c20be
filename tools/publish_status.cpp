// publisher status: a tree's signed release, read as a launcher reads it.
#include "tools/publish_status.h"

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/text.h"
#include "tools/publish_files.h"
#include "tools/publish_keys.h"
#include "tools/publish_release.h"
#include "content/manifest.h"
#include "content/release.h"

namespace fs = std::filesystem;

namespace publisher {

namespace {

// "in 3 days", "2 hours ago": how far off an expiry is, in the unit that
// tells it.
std::string distance(std::int64_t expires, std::int64_t now) {
    // The distance is taken without its sign; the wording at the end tells future from past.
    const std::int64_t seconds = expires > now ? expires - now : now - expires;
    const std::int64_t days = seconds / (24 * 60 * 60);
    const std::int64_t hours = seconds / (60 * 60);
    // Amounts are rounded down and only the larger unit is shown: 100000 seconds is 1 day, not 27
    // hours, and half an hour is "0 hours".
    const std::string amount = days > 0 ? fmt::format("{} day{}", days, days == 1 ? "" : "s")
                                        : fmt::format("{} hour{}", hours, hours == 1 ? "" : "s");
    // An expiry equal to now reads as past, which agrees with expiryLine counting it as expired.
    return expires > now ? "in " + amount : amount + " ago";
}

// One expiry's line, and the status it calls for.
int expiryLine(Console& console, const std::string& what, std::int64_t expires, std::int64_t now,
               const std::string& renew) {
    console.out << fmt::format("{} expires at {} ({})\n", what, dateText(expires), distance(expires, now));
    // This test has to come first: an expiry in the past gives a negative difference, which would
    // also pass the warning test below and be reported as mere attention.
    if (expires <= now) {
        console.err << fmt::format("error: {} has expired: launchers refuse it; {}\n", what, renew);
        return statusExpired;
    }
    // The limit itself still warns: 604800 seconds left gives statusAttention, 604801 gives
    // statusCurrent.
    if (expires - now <= expiryWarningSeconds) {
        console.err << fmt::format("warning: {} expires {}: {}\n", what, distance(expires, now), renew);
        return statusAttention;
    }
    return statusCurrent;
}

}  // namespace

int showStatus(const StatusOptions& options, Console& console) {
    const std::int64_t now = options.now != 0 ? options.now : secondsNow();
    std::error_code ec;
    if (!fs::is_directory(options.out, ec)) {
        console.err << fmt::format("error: {} is not a folder\n", shown(options.out)) << std::flush;
        return statusUnreadable;
    }
    fs::path launcher = options.out;
    // A release.json directly in the given folder wins; the `launcher` folder below is tried only
    // without one. Both KZPNEW and its launcher folder can therefore be given.
    if (!fs::exists(launcher / content::releaseDocumentName, ec) && fs::is_directory(options.out / "launcher", ec))
        launcher = options.out / "launcher";
    const fs::path file = launcher / content::releaseDocumentName;
    // symlink_status counts a link to nothing as present, so it goes on to the read below and is
    // not taken for an unsigned tree.
    if (!fs::exists(fs::symlink_status(file, ec))) {
        console.out << fmt::format("{}: none; the tree is not signed, and nothing in it expires\n", shown(file))
                    << std::flush;
        // An unsigned tree is no fault here: monitoring gets 0 for it, as for a current release.
        return statusCurrent;
    }

    std::string error;
    // Each step runs only when the one before gave a value, so the single test of `release` and
    // `keys` covers a failed read, a document that does not parse and texts that do not read.
    std::optional<base::ByteBuffer> body = readWhole(file, content::maxReleaseDocumentBytes, error);
    std::optional<content::ReleaseDocument> document = body ? content::parseReleaseDocument(*body) : std::nullopt;
    std::optional<content::ReleaseText> release =
        document ? content::readReleaseText(document->release.text) : std::nullopt;
    std::optional<content::KeysText> keys = document ? content::readKeysText(document->keys.text) : std::nullopt;
    if (!release || !keys) {
        // `error` can only come from the read; when it is empty, the bytes were there but did not
        // parse.
        console.err << "error: " << (error.empty() ? fmt::format("{} is no release document", shown(file)) : error)
                    << '\n'
                    << std::flush;
        return statusUnreadable;
    }

    console.out << fmt::format("{}: release {}\n", shown(file), release->version);
    int status = expiryLine(console, fmt::format("release {}", release->version), release->expires, now,
                            "run `publisher release` again (it signs what is there)");
    console.out << fmt::format("  notes: {}\n", release->notes ? shownText(*release->notes) : "(none)");
    // max works because the status constants rise with urgency: a release about to expire (3) with
    // expired keys (4) gives 4, and a later, milder finding cannot lower it.
    status = std::max(status, expiryLine(console, fmt::format("release keys {}", keys->version), keys->expires, now,
                                         "sign the release keys again with a higher --version "
                                         "(`publisher keys sign-release-key`)"));
    console.out << fmt::format("root {}{}\n", keys->root,
                               document->roots.empty() ? std::string()
                                                       : fmt::format(" (through {} rotation{})", document->roots.size(),
                                                                     document->roots.size() == 1 ? "" : "s"));

    // A manifest replaced after the signing: launchers with root keys refuse
    // the tree until it is signed again.
    const fs::path game = launcher.parent_path() / "game";
    // The game folder is looked for beside the launcher folder, whichever of the two folders the
    // caller gave.
    const std::array<fs::path, content::releaseFileCount> files = releaseFiles(launcher, game);
    // Only the two manifests are compared; the news document, which a release names as well, is
    // not looked at here.
    for (content::ReleaseFile role : {content::ReleaseFile::LauncherManifest, content::ReleaseFile::GameManifest}) {
        const fs::path& manifest = files[static_cast<std::size_t>(role)];
        std::string ignored;
        // A manifest that is absent or cannot be read gives no bytes and so no warning: this check
        // speaks only of manifests that are there and differ.
        std::optional<base::ByteBuffer> bytes =
            fs::exists(manifest, ec) ? readWhole(manifest, content::maxManifestBytes, ignored) : std::nullopt;
        if (bytes && !releaseNames(launcher, role,
                                   std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()))) {
            console.err << fmt::format(
                "warning: {} is not the one release {} names: launchers with root keys refuse the tree until "
                "`publisher release` signs it\n",
                shown(manifest), release->version);
            // The mismatch raises a current status to attention but leaves an expired one as it
            // is.
            status = std::max(status, statusAttention);
        }
    }
    console.out << std::flush;
    console.err << std::flush;
    return status;
}

}  // namespace publisher
