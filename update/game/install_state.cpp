/*
 * Holds the install records in memory as one array sorted by key, and turns that array into a
 * checksummed binary file and back. Reading goes from load through decodeFrom, which hands over
 * records only once the whole input has passed its checks; writing goes from save or markChanging
 * through write and encodeTo into a temporary file that is then put in place. Lookups, merging and
 * the file format all rely on the sort order, so a change to the array has to preserve it. A round
 * opened by beginRecords gathers changes through keep and put until settle folds them in, and
 * save, record and markRead settle first. The flag fileHolds lets save skip a write when the file
 * already has the same records.
 */
#include "update/game/install_state.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/file.h"

namespace update {

namespace {

// Compared and copied by sizeof, so there is no terminating zero: 8 bytes here, two u32 and one
// u64 make the 24 of headerBytes.
constexpr char magic[8] = {'K', 'Z', 'S', 'T', 'A', 'T', 'E', '\n'};
constexpr std::uint32_t formatVersion = 1;
constexpr std::uint32_t changingFlag = 1;
constexpr std::size_t checksumBytes = 8;
// 24 + 4,000,000 * 80 + 8 = 320,000,032 bytes; decodeFrom refuses anything longer before reading a
// byte.
constexpr std::uint64_t maxFileBytes =
    InstallState::headerBytes + InstallState::maxRecords * InstallState::recordBytes + checksumBytes;

// The high half decides first. findHeld estimates positions from key.high alone, which works only
// while this order leads with it.
bool keyBefore(const base::Hash128& a, const base::Hash128& b) {
    return a.high != b.high ? a.high < b.high : a.low < b.low;
}

// Writes the low byte first whatever the machine's own byte order, and moves the caller's pointer
// on by 8. There is no bounds check: the caller sizes the buffer.
void put64(std::uint8_t*& at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i)
        *at++ = static_cast<std::uint8_t>(value >> (8 * i));
}
void put32(std::uint8_t*& at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        *at++ = static_cast<std::uint8_t>(value >> (8 * i));
}
// The counterpart of put64. Each byte is widened to 64 bits before the shift, since a plain int
// could not be shifted by up to 56.
std::uint64_t take(const std::uint8_t*& at) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value |= std::uint64_t{*at++} << (8 * i);
    return value;
}
std::uint32_t take32(const std::uint8_t*& at) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value |= std::uint32_t{*at++} << (8 * i);
    return value;
}

std::string shown(const std::filesystem::path& path) {
    return base::printable(base::toUtf8(base::wideFromPath(path)));
}

}  // namespace

namespace {

// The format's records a piece at a time, so that neither reading nor
// writing holds a second copy of them: reads or writes exactly so many bytes.
using Source = std::function<bool(void*, std::size_t)>;
using Sink = std::function<bool(const void*, std::size_t)>;
// 512 records of 80 bytes make a buffer of 40,960 bytes, whatever the number of records.
constexpr std::size_t recordsAPiece = 512;

// Ten fields of 8 bytes, which must add up to recordBytes and stand in the same order as in
// takeRecord. Another order or meaning needs a new formatVersion: an older file would still pass
// its checksum and be read into the wrong fields.
void putRecord(std::uint8_t*& at, const InstallRecord& record) {
    put64(at, record.key.low);
    put64(at, record.key.high);
    put64(at, record.listedHash);
    put64(at, record.cryptoDigest);
    put64(at, record.size);
    put64(at, static_cast<std::uint64_t>(record.modified));
    put64(at, static_cast<std::uint64_t>(record.changed));
    put64(at, record.fileId);
    put64(at, static_cast<std::uint64_t>(record.recorded));
    put64(at, static_cast<std::uint64_t>(record.lastRead));
}

void takeRecord(const std::uint8_t*& at, InstallRecord& record) {
    record.key.low = take(at);
    record.key.high = take(at);
    record.listedHash = take(at);
    record.cryptoDigest = take(at);
    record.size = take(at);
    record.modified = static_cast<std::int64_t>(take(at));
    record.changed = static_cast<std::int64_t>(take(at));
    record.fileId = take(at);
    record.recorded = static_cast<std::int64_t>(take(at));
    record.lastRead = static_cast<std::int64_t>(take(at));
}

// Stops at the first write that fails and returns false, by which time part of the output may
// already be with the sink; discarding it is the caller's part. The records must come sorted with
// no key twice, or decodeFrom will refuse the result.
bool encodeTo(const std::vector<InstallRecord>& records, bool changing, const Sink& write) {
    base::ContentHasher sum;
    std::uint8_t header[InstallState::headerBytes];
    std::uint8_t* at = header;
    std::memcpy(at, magic, sizeof magic);
    at += sizeof magic;
    put32(at, formatVersion);
    put32(at, changing ? changingFlag : 0);
    put64(at, records.size());
    sum.update(header, sizeof header);
    if (!write(header, sizeof header))
        return false;
    std::vector<std::uint8_t> piece(recordsAPiece * InstallState::recordBytes);
    for (std::size_t from = 0; from < records.size(); from += recordsAPiece) {
        const std::size_t count = std::min(recordsAPiece, records.size() - from);
        at = piece.data();
        for (std::size_t i = 0; i < count; ++i)
            putRecord(at, records[from + i]);
        // Only the filled part is hashed and written: the last piece is usually shorter, and the
        // buffer still holds older records behind it.
        sum.update(piece.data(), count * InstallState::recordBytes);
        if (!write(piece.data(), count * InstallState::recordBytes))
            return false;
    }
    std::uint8_t trailer[checksumBytes];
    at = trailer;
    put64(at, sum.digest());
    return write(trailer, sizeof trailer);
}

std::optional<InstallState::Decoded> decodeFrom(std::uint64_t total, const Source& read) {
    // The least possible is 32 bytes, a header and a checksum around no records, so an empty file
    // ends here.
    if (total < InstallState::headerBytes + checksumBytes || total > maxFileBytes)
        return std::nullopt;
    std::uint8_t header[InstallState::headerBytes];
    if (!read(header, sizeof header) || std::memcmp(header, magic, sizeof magic) != 0)
        return std::nullopt;
    const std::uint8_t* at = header + sizeof magic;
    const std::uint32_t version = take32(at);
    const std::uint32_t flags = take32(at);
    // Compared with maxRecords before it is multiplied below, so the product cannot overflow. The
    // total must then fit exactly: a count of 2 asks for 24 + 160 + 8 = 192 bytes, and a file cut
    // short or with bytes appended is refused.
    const std::uint64_t count = take(at);
    // A later version is foreign too: what it records may mean another thing.
    if (version != formatVersion || (flags & ~changingFlag) != 0 || count > InstallState::maxRecords ||
        total != InstallState::headerBytes + count * InstallState::recordBytes + checksumBytes)
        return std::nullopt;
    base::ContentHasher sum;
    sum.update(header, sizeof header);
    InstallState::Decoded decoded;
    decoded.changing = (flags & changingFlag) != 0;
    // Allocated only now that the count agrees with the real length, so a garbled count cannot ask
    // for memory the file does not account for.
    decoded.records.resize(static_cast<std::size_t>(count));
    std::vector<std::uint8_t> piece(recordsAPiece * InstallState::recordBytes);
    for (std::size_t from = 0; from < decoded.records.size(); from += recordsAPiece) {
        const std::size_t n = std::min(recordsAPiece, decoded.records.size() - from);
        if (!read(piece.data(), n * InstallState::recordBytes))
            return std::nullopt;
        sum.update(piece.data(), n * InstallState::recordBytes);
        at = piece.data();
        for (std::size_t i = 0; i < n; ++i) {
            takeRecord(at, decoded.records[from + i]);
            // Written sorted, each key once: anything else was not written here.
            if (from + i > 0 && !keyBefore(decoded.records[from + i - 1].key, decoded.records[from + i].key))
                return std::nullopt;
        }
    }
    // The checksum comes last, so the records read so far stay local until it matches; on a
    // mismatch the caller gets none of them.
    std::uint8_t trailer[checksumBytes];
    if (!read(trailer, sizeof trailer))
        return std::nullopt;
    at = trailer;
    if (take(at) != sum.digest())
        return std::nullopt;
    return decoded;
}

}  // namespace

std::string_view distrustText(InstallState::Distrust why) {
    switch (why) {
    case InstallState::Distrust::None: return "it vouches for its records";
    case InstallState::Distrust::Missing: return "there is none";
    case InstallState::Distrust::Unreadable: return "it is not a state this launcher wrote";
    case InstallState::Distrust::Interrupted: return "the run that wrote it changed the game and did not end";
    case InstallState::Distrust::Asked: return "a full check was asked for";
    }
    // Reached only by a value outside the enum, as each enumerator returns above.
    return "unknown";
}

InstallState::InstallState(std::filesystem::path file_, std::function<void(const std::string&)> log_)
    : file(std::move(file_)), log(std::move(log_)) {}

// Everything held is cleared first, so each early return leaves no records and fileHolds false,
// and a later save writes a fresh file. The link itself is examined, not its target: a link to
// nothing counts as present and ends as Unreadable, not Missing.
void InstallState::load() {
    records.clear();
    rebuilding = false;
    fileHolds = false;
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) {
        why = Distrust::Missing;
        return;
    }
    // Set ahead of the attempt, so that each failure below can simply return.
    why = Distrust::Unreadable;
    // Bounded before it is read, and read a piece at a time: a foreign file
    // of any size costs nothing, and no second copy of the records is held.
    platform::File opened = platform::File::openRead(file);
    const std::optional<std::uint64_t> bytes = opened ? opened.size() : std::nullopt;
    if (!bytes)
        return;
    // A short read counts as a failure, as when the file shrank after its size was taken.
    std::optional<Decoded> decoded = decodeFrom(*bytes, [&](void* data, std::size_t size) {
        const std::optional<std::size_t> got = opened.read(data, size);
        return got && *got == size;
    });
    if (!decoded)
        return;
    // The decoded records are dropped along with the flag: none is held after an interrupted run.
    if (decoded->changing) {
        why = Distrust::Interrupted;
        return;
    }
    records = std::move(decoded->records);
    why = Distrust::None;
    fileHolds = true;
}

// Hashes the raw characters without the terminator, so two spellings that differ in a single
// character, even only in case, give different keys. The caller must pass the listed form.
base::Hash128 InstallState::keyOf(const std::wstring& listedForm) {
    return base::hashBuffer128(listedForm.data(), listedForm.size() * sizeof(wchar_t));
}

// Takes the first byte as the lowest: bytes 01 02 followed by six zeros give 0x0201. A digest of 0
// becomes 1, because 0 in a record means that no BLAKE2b was verified.
std::uint64_t InstallState::cryptoDigestOf(const base::CryptoHash& blake2b) {
    std::uint64_t digest = 0;
    for (int i = 0; i < 8; ++i)
        digest |= std::uint64_t{blake2b[static_cast<std::size_t>(i)]} << (8 * i);
    return digest == 0 ? 1 : digest;
}

// The cast only shares the search; findHeld itself changes nothing.
const InstallRecord* InstallState::find(const base::Hash128& key) const {
    return const_cast<InstallState*>(this)->findHeld(key);
}

InstallRecord* InstallState::findHeld(const base::Hash128& key) {
    // Keys are hashes, spread evenly: a guess from the key's value lands
    // next to it, where a binary search would miss the cache at every step
    // (a quick start looks up every listed file). A few guesses at most, then
    // the binary search, so that a state made to defeat the guesses costs no
    // more than that.
    std::size_t lo = 0, hi = records.size();
    // If the key is held at all, it lies in [lo, hi) throughout. More than 16 records must remain,
    // so hi - 1 is a valid index here even when the state started empty.
    for (int guesses = 0; guesses < 4 && hi - lo > 16; ++guesses) {
        const std::uint64_t first = records[lo].key.high, last = records[hi - 1].key.high;
        if (key.high < first || key.high > last)
            return nullptr;
        // With equal high halves the division below would be by zero, and only the low halves can
        // tell the keys apart; the binary search does that.
        if (first == last)
            break;
        const double share = static_cast<double>(key.high - first) / static_cast<double>(last - first);
        // With 1,001 records whose high halves run from 0 to 1,000,000, a key at 250,000 has a
        // share of 0.25 and is tried at index 250. The min keeps rounding in the doubles from
        // pointing past the range.
        const std::size_t guess =
            std::min(hi - 1, lo + static_cast<std::size_t>(share * static_cast<double>(hi - 1 - lo)));
        if (records[guess].key == key)
            return &records[guess];
        if (keyBefore(records[guess].key, key))
            lo = guess + 1;
        else
            hi = guess;
    }
    const auto end = records.begin() + static_cast<std::ptrdiff_t>(hi);
    auto at =
        std::lower_bound(records.begin() + static_cast<std::ptrdiff_t>(lo), end, key,
                         [](const InstallRecord& record, const base::Hash128& k) { return keyBefore(record.key, k); });
    return at != end && at->key == key ? &*at : nullptr;
}

// An earlier round is settled first, as that can change how many records there are, and kept needs
// one entry for each.
void InstallState::beginRecords(std::size_t room) {
    settle();
    added.clear();
    added.reserve(room);
    kept.assign(records.size(), false);
    rebuilding = true;
}

// Does nothing for a key not held or outside a round.
void InstallState::keep(const base::Hash128& key) {
    if (InstallRecord* held = findHeld(key); held && rebuilding)
        kept[static_cast<std::size_t>(held - records.data())] = true;
}

void InstallState::put(const InstallRecord& next) {
    if (!rebuilding) {
        record(next);
        return;
    }
    // Overwritten in place, which leaves the sort order intact because the key is the same.
    // Putting an identical record leaves fileHolds alone, so a round without real changes costs no
    // write.
    if (InstallRecord* held = findHeld(next.key)) {
        if (!(*held == next))
            fileHolds = false;
        *held = next;
        kept[static_cast<std::size_t>(held - records.data())] = true;
        return;
    }
    // Not visible to find until settle has merged it in.
    added.push_back(next);
    fileHolds = false;
}

void InstallState::settle() {
    if (!rebuilding)
        return;
    rebuilding = false;
    // Closes the gaps in place without disturbing the order: with the first and third of three
    // records kept, the third moves to index 1 and two remain.
    std::size_t to = 0;
    for (std::size_t from = 0; from < records.size(); ++from)
        if (kept[from])
            records[to++] = records[from];
    // A run that kept every record and put nothing new leaves the file as it is.
    if (to != records.size())
        fileHolds = false;
    records.resize(to);
    kept = {};
    auto before = [](const InstallRecord& a, const InstallRecord& b) { return keyBefore(a.key, b.key); };
    std::sort(added.begin(), added.end(), before);
    if (records.empty()) {
        records = std::move(added);
    } else if (!added.empty()) {
        // Within the room held where it suffices; a state that grows beyond
        // it is copied once.
        const std::size_t middle = records.size();
        // The insert may move the array, so middle is held as an index and turned into an iterator
        // only afterwards. Both halves are sorted by now, as inplace_merge requires.
        records.insert(records.end(), added.begin(), added.end());
        std::inplace_merge(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(middle), records.end(),
                           before);
    }
    added = {};
    auto same = [](const InstallRecord& a, const InstallRecord& b) { return a.key == b.key; };
    records.erase(std::unique(records.begin(), records.end(), same), records.end());
}

void InstallState::replace(std::vector<InstallRecord> next) {
    std::sort(next.begin(), next.end(),
              [](const InstallRecord& a, const InstallRecord& b) { return keyBefore(a.key, b.key); });
    // Of a key given twice the last counts; the manifest's first entry of a
    // name is the only one recorded anyway.
    auto same = [](const InstallRecord& a, const InstallRecord& b) { return a.key == b.key; };
    next.erase(std::unique(next.begin(), next.end(), same), next.end());
    records = std::move(next);
    fileHolds = false;
}

// Ends an open round first, which drops the held records neither kept nor put so far. An insert
// shifts all records behind it, so many new ones are cheaper through a round.
void InstallState::record(const InstallRecord& next) {
    settle();
    auto at =
        std::lower_bound(records.begin(), records.end(), next.key,
                         [](const InstallRecord& record, const base::Hash128& k) { return keyBefore(record.key, k); });
    if (at != records.end() && at->key == next.key)
        *at = next;
    else
        records.insert(at, next);
    fileHolds = false;
}

bool InstallState::markRead(const base::Hash128& key, std::int64_t when) {
    // Must come before the search: settling moves records, which would leave a pointer found
    // earlier on the wrong one, and it makes those put in this round findable.
    settle();
    InstallRecord* found = findHeld(key);
    if (!found)
        return false;
    found->lastRead = when;
    fileHolds = false;
    return true;
}

// Sorts 4-byte indices instead of 80-byte records, and only as far as the first count places.
// Equal times fall back to the index, which is key order: lastRead values 5, 3, 3 with a count of
// 2 give the second and third keys. Records put in an open round are not considered.
std::vector<base::Hash128> InstallState::oldestRead(std::size_t count) const {
    std::vector<std::uint32_t> order(records.size());
    for (std::uint32_t i = 0; i < order.size(); ++i)
        order[i] = i;
    count = std::min(count, order.size());
    auto older = [&](std::uint32_t a, std::uint32_t b) {
        return records[a].lastRead != records[b].lastRead ? records[a].lastRead < records[b].lastRead : a < b;
    };
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(count), order.end(), older);
    std::vector<base::Hash128> keys;
    keys.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        keys.push_back(records[order[i]].key);
    return keys;
}

// Cleared before the write and whatever its outcome, so that the save at the end writes the
// records again even if none has changed. The file gets no records, only the flag; an open round
// is not settled by this.
bool InstallState::markChanging() {
    fileHolds = false;
    return write({}, true, "a full check if this run does not end");
}

bool InstallState::save() {
    settle();
    // A start that changed nothing writes nothing.
    if (fileHolds)
        return true;
    // After a failure this stays false, so another save tries again.
    fileHolds = write(records, false, "the next start checks every file");
    return fileHolds;
}

// The new content goes to a temporary file first, and the state file is replaced only once all of
// it has been written. Failing to create, to fill or to place it all end at the one log line
// below.
bool InstallState::write(const std::vector<InstallRecord>& what, bool changing, std::string_view meaning) {
    const std::filesystem::path temporary = platform::temporaryFor(file);
    std::string failure;
    platform::File out = platform::File::createTemporary(temporary, platform::FileKind::Data, &failure);
    if (out) {
        if (encodeTo(what, changing, [&](const void* data, std::size_t size) { return out.write(data, size); })) {
            if (platform::placeFile(out, temporary, file, platform::Durability::Synced, &failure))
                return true;
        } else {
            failure = out.error();
            // Closed before it is removed, since Windows may refuse to delete a file that is still
            // open. An error in removing is ignored so that the log gives the reason the write
            // failed.
            out.close();
            std::error_code ignored;
            std::filesystem::remove(temporary, ignored);
        }
    }
    if (log)
        log(fmt::format("Install state: {} could not be written ({}); {}", shown(file),
                        base::printable(failure.empty() ? "unknown" : failure), meaning));
    return false;
}

// This sink cannot report failure, so the result of encodeTo is not looked at.
base::ByteBuffer InstallState::encode(const std::vector<InstallRecord>& records, bool changing) {
    base::ByteBuffer bytes;
    encodeTo(records, changing, [&](const void* data, std::size_t size) {
        const std::size_t at = bytes.size();
        bytes.resize(at + size);
        std::memcpy(bytes.data() + at, data, size);
        return true;
    });
    return bytes;
}

std::optional<InstallState::Decoded> InstallState::decode(const base::ByteBuffer& bytes) {
    std::size_t offset = 0;
    return decodeFrom(bytes.size(), [&](void* data, std::size_t size) {
        // offset never passes the size, so the subtraction cannot wrap, as adding a large size to
        // offset could.
        if (bytes.size() - offset < size)
            return false;
        std::memcpy(data, bytes.data() + offset, size);
        offset += size;
        return true;
    });
}

// Wall-clock time, which can step backwards when the system clock is set; later calls need not
// give larger values.
std::int64_t InstallState::nanosecondsNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace update
