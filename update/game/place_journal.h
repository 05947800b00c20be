#pragma once
// Staged updates: the new content of every changed file waits beside its
// target under a name of its own (stagedPath) until every changed file is
// ready; then one short final phase puts them all in place, driven by a
// journal that a start after a kill finishes (rolls forward). Until that
// phase the installed game is the release it was.
//
// The journal is a small text file beside the installation:
//   kzjournal 1
//   <16 hex digits: the content hash> <listed path>     (one line a file)
//   end <16 hex digits: the content hash of every byte before this line>
// Each line names a pair: the staged file stagedPath(installedPath(path),
// hash) and its target installedPath(path). Nothing else is decided there.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/byte_buffer.h"

namespace update {

// Where verified new content of target waits for the final phase:
// "<target>.<16 hex digits of its content hash>.staged".
std::filesystem::path stagedPath(const std::filesystem::path& target, std::uint64_t hash);

// Where the passes put a file's verified new content: beside it (staged), or
// over it at once (one file at a time, where the disk cannot hold the whole
// prepared update beside the installed game).
enum class PlaceOrder { Staged, InPlace };
std::filesystem::path placedAt(PlaceOrder order, const std::filesystem::path& target, std::uint64_t hash);

struct JournalEntry {
    std::string path;  // as listed (UTF-8, the manifest's separators)
    std::uint64_t hash = 0;
    bool operator==(const JournalEntry&) const = default;
};

// A journal no larger is read; a larger one is no journal this launcher wrote.
inline constexpr std::size_t maxJournalBytes = std::size_t{64} << 20;

std::string writeJournal(const std::vector<JournalEntry>& entries);
// None for anything but a whole journal as writeJournal writes it: a
// truncated, garbled or foreign file decides nothing.
std::optional<std::vector<JournalEntry>> readJournal(const base::ByteBuffer& bytes);

// How the final phase, or its roll-forward, went.
struct Placed {
    std::size_t placed = 0;           // staged files renamed over their targets
    std::size_t already = 0;          // staged files gone: placed before a kill
    std::vector<std::string> failed;  // listed paths that could not take their place
};

// Renames each staged file of the journal over its target; a staged file
// already gone counts as placed. Paths that are no safe entry path are left
// alone (a journal that passes its checksum was still written by whoever can
// write the installation). beforeFirst is called once, before the first
// rename: the first change to the installed game.
Placed placeJournaled(const std::vector<JournalEntry>& entries, const std::function<void()>& beforeFirst);

// At the start of the game stage, before anything else of it: a journal left
// by a kill in the final phase is finished, then removed. One that cannot be
// read is removed with nothing done: every staged file stays where it is,
// for the check pass to take up or sweep. log hears what was done.
void rollForward(const std::filesystem::path& journal, const std::function<void(const std::string&)>& log,
                 const std::function<void()>& beforeFirst);

}  // namespace update
