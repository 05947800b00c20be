#pragma once
// What the update stages of one run trust: the signed release, once checked,
// and what the launcher remembers of releases between runs (a small file
// beside the installation). Without root keys built in nothing is checked and
// every question below is answered as before signing, but for whether the
// game was complete, which is remembered either way. Worker thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/byte_buffer.h"
#include "content/release.h"

namespace update {

class ReleaseGuard {
public:
    // log (may be empty) hears why the state file could not be read or
    // written: without it nothing of this run is remembered.
    ReleaseGuard(content::TrustedRoot root, std::filesystem::path stateFile,
                 std::function<void(const std::string&)> log = {});

    // Whether signatures are checked: root keys are built in.
    bool signing() const { return !root.keys.empty(); }

    // Checks a fetched release document; once trusted, its versions are
    // remembered before anything it names is used. The first verdict stands
    // for the run.
    content::ReleaseVerdict admit(const base::ByteBuffer& document, std::int64_t now, std::string& why);
    // Whether content was refused this run (the release, or a file it names).
    bool refused() const { return verdict && *verdict != content::ReleaseVerdict::Trusted; }
    content::ReleaseVerdict verdictOf() const { return verdict.value_or(content::ReleaseVerdict::Unverified); }
    // The trusted release's version; 0 before one.
    std::uint64_t version() const { return release ? release->version : 0; }
    // A signed file's bytes that are not what the release says: the run's
    // verdict becomes Unverified.
    void refuse() { verdict = content::ReleaseVerdict::Unverified; }
    // Another mirror is asked: a refusal of what the last one offered is
    // forgotten. A release once trusted stays the one this run trusts (its
    // versions are remembered already); without one, the next document
    // admitted is checked afresh.
    void reconsider() {
        if (release)
            verdict = content::ReleaseVerdict::Trusted;
        else
            verdict.reset();
    }

    // What may be read of a signed file: its signed size (none when the
    // release does not name it), or `otherwise` when not signing.
    std::optional<std::size_t> readLimit(content::ReleaseFile file, std::size_t otherwise) const;
    // Whether the bytes are the signed file; always when not signing.
    bool matches(content::ReleaseFile file, const base::ByteBuffer& bytes) const;

    // Whether the installed game was complete when last updated.
    bool gameWasComplete() const { return state.gameComplete; }
    // Remembers it (written only when it changes; also when not signing, so
    // that a game left whole by an update that stopped stays playable).
    void gameComplete(bool complete);

private:
    void remember(const content::ReleaseState& next);

    content::TrustedRoot root;
    std::filesystem::path stateFile;
    std::function<void(const std::string&)> log;
    content::ReleaseState state;
    std::optional<content::ReleaseVerdict> verdict;
    std::optional<content::ReleaseText> release;
};

// The time now, as release documents give it (Unix seconds).
std::int64_t unixSecondsNow();

}  // namespace update
