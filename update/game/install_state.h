#pragma once
// The install state: what the launcher remembers of each listed file between
// runs, kept in a small binary file beside the release state. A record says
// what was true when the launcher last read the file whole and found the
// listed content, or installed it: the listed hashes, and the file's stamp
// then. The check pass (check_pass.cpp) alone decides from a record whether a
// file counts as current without being read.
//
// The file is written whole and atomically; a missing, unreadable, foreign,
// truncated or garbled one reads as a state that vouches for nothing (a full
// check), never as a failure. A state written by a run that changed the
// installed game and did not end cleanly vouches for nothing either.
//
// Records are kept sorted by key in one array, 80 bytes each: 300,000 files
// take 24 MB. One thread at a time (the worker).
//
// Format (little-endian): the 8 bytes "KZSTATE\n", a u32 version (1), a u32
// of flags (bit 0: written before a change to the installed game, which
// nothing has vouched for since), a u64 record count; the records, each
// the fields of InstallRecord in order (key low, key high, listedHash,
// cryptoDigest, size, modified, changed, fileId, recorded, lastRead); the
// XXH3 of everything before it as a u64.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_buffer.h"
#include "base/crypto.h"
#include "base/hash.h"

namespace update {

// What the launcher knew of one listed file when it last vouched for it.
// Times are nanoseconds since 1970 (UTC).
struct InstallRecord {
    base::Hash128 key;               // InstallState::keyOf the listed path
    std::uint64_t listedHash = 0;    // the XXH3 its content was found to have
    std::uint64_t cryptoDigest = 0;  // cryptoDigestOf the listed BLAKE2b it was verified against; 0: none
    std::uint64_t size = 0;          // the stamp, as the folder's listing gave it
    std::int64_t modified = 0;
    std::int64_t changed = 0;   // 0 where the listing gives none
    std::uint64_t fileId = 0;   // 0 where the listing gives none
    std::int64_t recorded = 0;  // when the stamp was taken
    std::int64_t lastRead = 0;  // when the content was last read whole and found the listed one
    bool operator==(const InstallRecord&) const = default;
};

class InstallState {
public:
    // Why the state vouches for nothing this run.
    enum class Distrust {
        None,         // its records may vouch
        Missing,      // no state file
        Unreadable,   // not a state this launcher wrote: foreign, truncated, garbled, too large
        Interrupted,  // written before a change to the installed game that no clean end followed
        Asked,        // a full check was asked for (or the install was moved from the old layout)
    };

    // Most records a state holds, and so the largest file read: more than
    // a manifest can list.
    static constexpr std::size_t maxRecords = 4'000'000;
    static constexpr std::size_t headerBytes = 24;
    static constexpr std::size_t recordBytes = 80;

    // log (may be empty) hears why the state could not be read or written.
    explicit InstallState(std::filesystem::path file, std::function<void(const std::string&)> log = {});

    // Reads the state file (once a run; reading again replaces what is held).
    void load();
    // What the state vouches: None when its records may.
    Distrust distrust() const { return why; }
    bool vouches() const { return why == Distrust::None; }
    // This run trusts no record: every present file is read (the records are
    // still rewritten at the end).
    void distrustAll() { why = Distrust::Asked; }

    // The key of a listed path in the form names are compared in
    // (content::listedForm).
    static base::Hash128 keyOf(const std::wstring& listedForm);
    // What is recorded of a listed BLAKE2b: its first 8 bytes (never 0).
    static std::uint64_t cryptoDigestOf(const base::CryptoHash& blake2b);

    // The record of a key; null when none. Valid until the records change.
    const InstallRecord* find(const base::Hash128& key) const;
    std::size_t size() const { return records.size(); }
    const std::vector<InstallRecord>& all() const { return records; }

    // Takes these records in place of all held.
    void replace(std::vector<InstallRecord> next);
    // A run's records made in place of those held, with no second copy of
    // them: after beginRecords, each held record is dropped at settle unless
    // kept or replaced by put in between. room: how many records may be put
    // under keys not held, at most (held apart until settle; a state that
    // grows by them beyond the room it had is copied once then). find, size
    // and all see the records held before until settle.
    void beginRecords(std::size_t room);
    void keep(const base::Hash128& key);
    void put(const InstallRecord& next);
    void settle();
    // Adds or replaces one record.
    void record(const InstallRecord& next);
    // Notes that the file of a key was read whole now (`when`, nanoseconds)
    // and found its recorded content; false when no record has that key.
    bool markRead(const base::Hash128& key, std::int64_t when);
    // Up to `count` keys, those read longest ago first (ties in key order).
    std::vector<base::Hash128> oldestRead(std::size_t count) const;

    // Before the first change to the installed game: writes at once (synced)
    // a state that vouches for nothing, so that a run killed from here on
    // leaves the next start a full check. The records held stay for this run.
    // false when it could not be written (logged).
    bool markChanging();
    // Writes the records held as a state that vouches (synced); false when
    // it could not be written (logged), which leaves the next start a full
    // check.
    bool save();

    // The format, apart from the file; records given sorted by key, as
    // all() holds them.
    static base::ByteBuffer encode(const std::vector<InstallRecord>& records, bool changing);
    struct Decoded {
        std::vector<InstallRecord> records;  // sorted by key, no two alike
        bool changing = false;
    };
    static std::optional<Decoded> decode(const base::ByteBuffer& bytes);

    // The time now as records keep it.
    static std::int64_t nanosecondsNow();

private:
    bool write(const std::vector<InstallRecord>& what, bool changing, std::string_view meaning);

    std::filesystem::path file;
    std::function<void(const std::string&)> log;
    InstallRecord* findHeld(const base::Hash128& key);

    std::vector<InstallRecord> records;  // sorted by key
    std::vector<InstallRecord> added;    // since beginRecords: put under keys not held
    std::vector<bool> kept;              // since beginRecords, of records
    bool rebuilding = false;
    bool fileHolds = false;  // the file holds exactly the records held
    Distrust why = Distrust::Missing;
};

// For the log: why the state vouches for nothing.
std::string_view distrustText(InstallState::Distrust why);

}  // namespace update
