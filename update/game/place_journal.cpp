/*
 * Turns pairs of content hash and listed path into a checksummed text and back, and renames the
 * staged files those pairs name over their targets. rollForward reads such a text from disk and
 * hands its entries to placeJournaled, which rebuilds each staged name from target and hash
 * through stagedPath, as placedAt does. No progress is written down: a staged file that still
 * exists is work left to do, so the same journal can be run again after a stop.
 */
#include "update/game/place_journal.h"

#include <cstdio>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/hash.h"
#include "base/text.h"
#include "platform/file.h"
#include "update/install_layout.h"

namespace update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view journalMagic = "kzjournal 1\n";
constexpr std::string_view endMark = "end ";
constexpr std::size_t hashDigits = 16;

std::string hex(std::uint64_t value) {
    // One more than the digits, for the null that snprintf writes.
    char text[hashDigits + 1];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// Sixteen lowercase hex digits, as hex() writes them; nothing else.
std::optional<std::uint64_t> readHex(std::string_view text) {
    // Sixteen digits of four bits fill the 64-bit value exactly, so the shifts below cannot push a
    // digit out.
    if (text.size() != hashDigits)
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        // Uppercase letters give -1 too, which leaves each value a single accepted spelling.
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0)
            return std::nullopt;
        value = value << 4 | static_cast<std::uint64_t>(digit);
    }
    return value;
}

}  // namespace

fs::path stagedPath(const fs::path& target, std::uint64_t hash) {
    std::string suffix = ".";
    suffix += hex(hash);
    suffix += ".staged";
    fs::path path = target;
    // Appends to the file name itself, where /= would name a child: "a.pak" with hash 0x1f becomes
    // "a.pak.000000000000001f.staged".
    path += suffix;
    return path;
}

fs::path placedAt(PlaceOrder order, const fs::path& target, std::uint64_t hash) {
    return order == PlaceOrder::Staged ? stagedPath(target, hash) : target;
}

std::string writeJournal(const std::vector<JournalEntry>& entries) {
    std::string text(journalMagic);
    for (const JournalEntry& entry : entries)
        text += hex(entry.hash) + " " + entry.path + "\n";
    // The right side is evaluated before the append, so the checksum covers the first line and the
    // entries but not its own line, the same bytes readJournal hashes as body.
    text += std::string(endMark) + hex(base::hashBuffer(text.data(), text.size())) + "\n";
    return text;
}

std::optional<std::vector<JournalEntry>> readJournal(const base::ByteBuffer& bytes) {
    if (bytes.size() > maxJournalBytes)
        return std::nullopt;
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The checksum line is the last: whatever was cut off or changed before
    // it shows there.
    const std::size_t tail = endMark.size() + hashDigits + 1;
    // The size test keeps the subtraction below from wrapping: 12 bytes of first line plus a
    // 21-byte tail make 33 the least, which is a journal without entries and reads as an empty
    // list.
    if (!text.starts_with(journalMagic) || text.size() < journalMagic.size() + tail || !text.ends_with('\n'))
        return std::nullopt;
    const std::string_view body = text.substr(0, text.size() - tail);
    const std::string_view end = text.substr(body.size());
    const std::optional<std::uint64_t> sum = readHex(end.substr(endMark.size(), hashDigits));
    if (!end.starts_with(endMark) || !sum || *sum != base::hashBuffer(body.data(), body.size()))
        return std::nullopt;
    std::vector<JournalEntry> entries;
    for (std::size_t at = journalMagic.size(); at < body.size();) {
        const std::size_t lineEnd = body.find('\n', at);
        if (lineEnd == std::string_view::npos)
            return std::nullopt;
        const std::string_view line = body.substr(at, lineEnd - at);
        at = lineEnd + 1;
        const std::optional<std::uint64_t> hash = readHex(line.substr(0, hashDigits));
        // readHex has already refused a line shorter than 16, and the size test comes before
        // line[16] is read. At least 18 characters are needed: the hash, a space and one character
        // of path.
        if (!hash || line.size() < hashDigits + 2 || line[hashDigits] != ' ')
            return std::nullopt;
        entries.push_back({std::string(line.substr(hashDigits + 1)), *hash});
    }
    return entries;
}

// A failed entry is noted and the loop goes on, so one locked file does not hold back the others.
Placed placeJournaled(const std::vector<JournalEntry>& entries, const std::function<void()>& beforeFirst) {
    Placed placed;
    bool changing = false;
    for (const JournalEntry& entry : entries) {
        const ResolvedEntry resolved = resolveEntry("", entry.path);
        if (!resolved.safe) {
            placed.failed.push_back(entry.path);
            continue;
        }
        const fs::path staged = stagedPath(resolved.local, entry.hash);
        std::error_code ec;
        // Does not follow a link, so a link under the staged name is seen as a link and ends up in
        // failed, as does a status that cannot be read.
        const fs::file_status status = fs::symlink_status(staged, ec);
        if (status.type() == fs::file_type::not_found) {
            ++placed.already;
            continue;
        }
        // Only a plain file is placed: what else holds the name is no
        // content this launcher staged.
        if (fs::is_regular_file(status) && !changing) {
            // Set before the rename is tried, so beforeFirst is not repeated if that rename fails;
            // with no staged file left it is not called at all.
            changing = true;
            beforeFirst();
        }
        if (!fs::is_regular_file(status) || !platform::renameReplacing(staged, resolved.local)) {
            placed.failed.push_back(entry.path);
            continue;
        }
        ++placed.placed;
    }
    return placed;
}

void rollForward(const fs::path& journal, const std::function<void(const std::string&)>& log,
                 const std::function<void()>& beforeFirst) {
    std::error_code ec;
    if (fs::symlink_status(journal, ec).type() == fs::file_type::not_found)
        return;
    const std::string name = base::printable(base::toUtf8(base::wideFromPath(journal)));
    const std::optional<std::vector<JournalEntry>> entries = readJournal(platform::readFile(journal));
    if (!entries) {
        log(fmt::format("Update: {} is not a whole journal; nothing placed from it, the game is checked as it is",
                        name));
    } else {
        // The journal is removed only after this returns, so a kill during the renames leaves it
        // for the next start.
        const Placed placed = placeJournaled(*entries, beforeFirst);
        log(
            fmt::format("Update: finished the update a stop left in its final phase: {} placed, {} placed before, "
                        "{} could not be",
                        placed.placed, placed.already, placed.failed.size()));
        for (const std::string& path : placed.failed)
            log(fmt::format("Failed: {}: could not take its place", base::printable(path)));
    }
    // What could not be placed now waits as a staged file: the check pass
    // takes it up, with whatever else changed since.
    fs::remove(journal, ec);
}

}  // namespace update
