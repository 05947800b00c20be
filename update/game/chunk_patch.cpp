#include "update/game/chunk_patch.h"

#include "base/crypto.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <memory>
#include <random>
#include <system_error>
#include <vector>

#include "base/decompress.h"
#include "base/hash.h"
#include "base/tree_hash.h"
#include "platform/clock.h"
#include "content/chunk_list.h"
#include "content/player_cost.h"
#include "update/game/flight_width.h"
#include "update/retry.h"
#include "update/stage_context.h"

namespace update {

namespace fs = std::filesystem;

namespace {

// The copy is read this much at a time; it holds at least two of the largest
// chunks a list may cut with.
constexpr std::size_t readPiece = 4u << 20;
static_assert(readPiece >= 2 * content::maxChunkSize);

// Once this much of the copy was read (or a sixteenth of it, if more), what
// the patch will cost is judged from what it found so far: a copy that is no
// older release of the file (rewritten, or compressed whole) is given up
// for the whole file before it is read through.
constexpr std::uint64_t judgeAfter = std::uint64_t{32} << 20;

constexpr int pollMilliseconds = 10;

void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// A file's content read forward in pieces, any span of up to readPiece /
// 2 bytes from the current position at hand at once.
class ForwardReader {
public:
    ForwardReader(platform::File& file_, std::uint64_t size_) : file(file_), size(size_), buffer(readPiece) {}

    // The bytes from `at` (never before the last call's), up to `want` of
    // them; fewer only at the end, none on a read error.
    std::optional<std::pair<const std::uint8_t*, std::size_t>> at(std::uint64_t position, std::size_t want) {
        if (position < start || position > start + held) {
            if (!file.seek(position))
                return std::nullopt;
            start = position;
            held = 0;
        }
        std::size_t skip = static_cast<std::size_t>(position - start);
        if (held - skip < want && start + held < size) {
            std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(skip),
                      buffer.begin() + static_cast<std::ptrdiff_t>(held), buffer.begin());
            held -= skip;
            start = position;
            skip = 0;
            while (held < buffer.size() && start + held < size) {
                std::optional<std::size_t> got = file.read(buffer.data() + held, buffer.size() - held);
                if (!got)
                    return std::nullopt;
                if (*got == 0)
                    break;
                held += *got;
            }
        }
        return std::pair{buffer.data() + skip, std::min(want, held - skip)};
    }

private:
    platform::File& file;
    const std::uint64_t size;
    std::vector<std::uint8_t> buffer;
    std::uint64_t start = 0;  // of the buffer in the file
    std::size_t held = 0;
};

// One patch: the list, which of its chunks the assembly holds, and the
// assembly file.
class Patch {
public:
    Patch(StageContext& stage_, const PatchRequest& request_, const PatchHooks& hooks_)
        : stage(stage_),
          request(request_),
          hooks(hooks_),
          assemblyName(assemblyPath(request.target, request.hash)),
          random(static_cast<std::uint32_t>(platform::monotonicNanoseconds())) {}

    PatchResult run() {
        if (PatchResult failed; !readList(failed))
            return failed;
        if (!stage.open())
            return ended(PatchOutcome::Closed);
        std::uint64_t onDisk = 0;
        assembly = platform::File::openOwn(assemblyName);
        if (assembly)
            onDisk = assembly.size().value_or(0);
        if (hooks.roomFor && !hooks.roomFor(list.contentSize, onDisk))
            return ended(PatchOutcome::NoRoom, "no space");
        if (!assembly) {
            assembly = platform::File::create(assemblyName, request.kind);
            if (!assembly)
                return whole("cannot make the file it is assembled in");
        } else if (!takeAssembled()) {
            return ended(PatchOutcome::Closed);
        }
        if (!assembly.truncate(list.contentSize))
            return trouble();
        position = list.contentSize;
        indexByHash();
        const bool fresh = reused == 0;
        if (reused < list.contentSize) {
            switch (scanCopy(fresh)) {
            case Scan::Done: break;
            case Scan::Closed: return ended(PatchOutcome::Closed);
            case Scan::Hopeless: return whole("too little of the copy installed is in the new content");
            case Scan::Costly:
                return whole("the changed share is too large, judged from the copy's first " +
                             std::to_string(judged >> 20) + " MiB");
            case Scan::Failed: return trouble();
            }
        }
        planFetches();
        if (hooks.planned)
            hooks.planned(fetched + toFetch);
        if (tooCostly(static_cast<double>(toFetch + missing.size() * stage.settings.chunkRequestBytes)))
            return whole("the changed share is too large");
        if (PatchResult failed; !fetchMissing(failed))
            return failed;
        return verifyAndPlace();
    }

private:
    enum class Scan { Done, Closed, Hopeless, Costly, Failed };

    // Whether fetching chunks at this cost (their bytes and requests)
    // would cost more than the whole file.
    bool tooCostly(double chunksCost) const {
        return content::patchCostsMore({stage.settings.patchAtMost, stage.settings.chunkRequestBytes},
                                       static_cast<double>(fetched) + chunksCost, 0, request.wholeBytes);
    }

    // What the chunks still missing of the list as far as the copy has been
    // followed would cost, projected onto the whole list; none before
    // anything was found.
    std::optional<double> projectedCost(std::size_t followed) const {
        if (followed == 0)
            return std::nullopt;
        std::uint64_t bytes = 0;
        for (std::size_t i = 0; i < followed; ++i) {
            if (!have[i])
                bytes += list.compressed[i] + stage.settings.chunkRequestBytes;
        }
        return static_cast<double>(bytes) * static_cast<double>(list.contentSize) /
               static_cast<double>(list.start(followed));
    }

    PatchResult ended(PatchOutcome outcome, std::string why = {}) {
        if (outcome == PatchOutcome::Closed)
            flush();  // kept for the next attempt
        return {outcome, std::move(why), fetched, reused};
    }

    // The patch cannot give the content: the whole file must. What was
    // assembled is of no use to it.
    PatchResult whole(std::string why) {
        if (assembly)
            assembly.close();
        removeQuietly(assemblyName);
        return ended(PatchOutcome::Whole, std::move(why));
    }

    PatchResult trouble() {
        if (assembly.outOfSpace())
            return ended(PatchOutcome::NoRoom, "no space: the disk is full");
        // The whole file would be written beside it too: counted failed, and
        // what was assembled stays for the next attempt.
        return ended(PatchOutcome::Failed, "cannot be written: " + assembly.error());
    }

    static net::TransferVerdict onListProgress(void* client, std::int64_t, std::int64_t now) {
        auto& patch = *static_cast<Patch*>(client);
        if (patch.hooks.arrived)
            patch.hooks.arrived(now - patch.listReceived);
        patch.listReceived = now;
        return patch.stage.transferVerdict();
    }

    bool readList(PatchResult& failed) {
        if (request.listed.size == 0 || request.listed.size > content::maxChunkListBytes) {
            failed = ended(PatchOutcome::Whole, "chunk list of no acceptable size");
            return false;
        }
        net::Transfer body =
            stage.downloader.fetch(request.gameBaseUrl + content::chunkListPath(request.listed.hash), onListProgress,
                                   this, static_cast<std::size_t>(request.listed.size), net::TransferKind::Document);
        fetched += body.body.size();
        if (!stage.open()) {
            failed = ended(PatchOutcome::Closed);
            return false;
        }
        if (!body.complete || body.httpStatus != 200) {
            // A reply cut, stalled or too long says 200 too: the transfer's
            // own reason tells what went wrong.
            failed = ended(PatchOutcome::Whole,
                           "chunk list: " + (!body.complete ? "transfer error: " + body.error
                                                            : "HTTP " + std::to_string(body.httpStatus)));
            return false;
        }
        if (body.body.size() != request.listed.size ||
            base::hashBuffer(body.body.data(), body.body.size()) != request.listed.hash ||
            (request.listed.blake2b &&
             base::cryptoHashBuffer(body.body.data(), body.body.size()) != *request.listed.blake2b)) {
            failed = ended(PatchOutcome::Whole, "chunk list: not the listed size or hash");
            return false;
        }
        content::ChunkListRead read = content::readChunkList(body.body.data(), body.body.size());
        if (read.error != content::ChunkListError::None) {
            failed = ended(PatchOutcome::Whole, "chunk list: " + std::string(content::describe(read.error)));
            return false;
        }
        list = std::move(read.list);
        have.assign(list.count(), false);
        return true;
    }

    // An assembly an earlier attempt left: each listed chunk it holds in its
    // place is kept. false when the window closed.
    bool takeAssembled() {
        std::uint64_t size = assembly.size().value_or(0);
        ForwardReader reader(assembly, size);
        for (std::size_t i = 0; i < list.count() && list.start(i + 1) <= size; ++i) {
            if (i % 4096 == 0 && !stage.open())
                return false;
            auto piece = reader.at(list.start(i), list.size(i));
            if (!piece || piece->second != list.size(i))
                break;
            if (base::hashBuffer(piece->first, piece->second) == list.hashes[i]) {
                have[i] = true;
                reused += list.size(i);
            }
        }
        return true;
    }

    void indexByHash() {
        byHash.resize(list.count());
        for (std::size_t i = 0; i < byHash.size(); ++i)
            byHash[i] = static_cast<std::uint32_t>(i);
        std::sort(byHash.begin(), byHash.end(), [&](std::uint32_t a, std::uint32_t b) {
            return list.hashes[a] != list.hashes[b] ? list.hashes[a] < list.hashes[b] : a < b;
        });
    }

    // The listed chunks with this hash: a range of byHash.
    std::pair<std::vector<std::uint32_t>::const_iterator, std::vector<std::uint32_t>::const_iterator> chunksOf(
        std::uint64_t hash) const {
        return std::equal_range(byHash.begin(), byHash.end(), hash, Order{list});
    }
    struct Order {
        const content::ChunkList& list;
        bool operator()(std::uint32_t index, std::uint64_t hash) const { return list.hashes[index] < hash; }
        bool operator()(std::uint64_t hash, std::uint32_t index) const { return hash < list.hashes[index]; }
    };

    // Bytes of the content with this hash: written wherever the list has
    // them and the assembly lacks them. The first listed index with the hash
    // and size, if any.
    std::optional<std::size_t> place(std::uint64_t hash, const std::uint8_t* data, std::size_t size, bool& ok) {
        std::optional<std::size_t> first;
        auto [from, to] = chunksOf(hash);
        for (auto at = from; at != to; ++at) {
            std::size_t i = *at;
            if (list.size(i) != size)
                continue;
            if (!first)
                first = i;
            if (have[i])
                continue;
            if (!write(list.start(i), data, size)) {
                ok = false;
                return first;
            }
            have[i] = true;
            reused += size;
        }
        return first;
    }

    // Chunks that follow one another in the assembly are written together:
    // one system call for many of them (each costs dearly under Wine).
    bool write(std::uint64_t at, const std::uint8_t* data, std::size_t size) {
        if (!staged.empty() && (at != stagedAt + staged.size() || staged.size() + size > readPiece) && !flush())
            return false;
        if (staged.empty())
            stagedAt = at;
        staged.insert(staged.end(), data, data + size);
        return true;
    }

    bool flush() {
        if (staged.empty())
            return true;
        if ((position != stagedAt && !assembly.seek(stagedAt)) || !assembly.write(staged.data(), staged.size()))
            return false;
        position = stagedAt + staged.size();
        staged.clear();
        return true;
    }

    // Reads the copy installed once, cut as the publisher cut: where a
    // chunk of it is listed, the next listed chunk is tried next in one
    // hash, and only where that fails is the copy cut again.
    Scan scanCopy(bool fresh) {
        platform::File copy = platform::File::openRead(request.target);
        std::optional<std::uint64_t> copySize = copy ? copy.size() : std::nullopt;
        if (!copySize)
            return Scan::Done;  // nothing to take from: every chunk is fetched
        ForwardReader reader(copy, *copySize);
        const std::uint64_t judgeFrom = std::max(judgeAfter, *copySize / 16);
        std::uint64_t at = 0, matched = 0, nextCheck = 0;
        std::size_t followed = 0;  // the list's chunks up to the furthest found
        std::optional<std::size_t> follow;
        bool ok = true;
        while (at < *copySize) {
            if (at >= nextCheck) {
                if (!stage.open())
                    return Scan::Closed;
                if (fresh && at >= judgeFrom) {
                    std::optional<double> cost = projectedCost(followed);
                    judged = at;
                    if (matched < at / 16)
                        return Scan::Hopeless;
                    if (cost && tooCostly(*cost))
                        return Scan::Costly;
                }
                nextCheck = at + (8u << 20);
            }
            auto piece = reader.at(at, list.limits.largest);
            if (!piece || piece->second == 0)
                return flush() ? Scan::Done : Scan::Failed;  // what was read is used; the rest is fetched
            auto [data, size] = *piece;
            if (follow && *follow < list.count() && list.size(*follow) <= size &&
                base::hashBuffer(data, list.size(*follow)) == list.hashes[*follow]) {
                std::size_t length = list.size(*follow);
                place(list.hashes[*follow], data, length, ok);
                follow = *follow + 1;
                followed = std::max(followed, *follow);
                matched += length;
                at += length;
            } else {
                base::Chunker chunker(list.limits);
                std::size_t length = chunker.findEnd(data, size).value_or(size);
                follow = place(base::hashBuffer(data, length), data, length, ok);
                if (follow) {
                    matched += length;
                    follow = *follow + 1;
                    followed = std::max(followed, *follow);
                }
                at += length;
            }
            if (!ok)
                return Scan::Failed;
        }
        return flush() ? Scan::Done : Scan::Failed;
    }

    // Each chunk still missing, once, however often the list has it.
    void planFetches() {
        for (std::size_t k = 0; k < byHash.size(); ++k) {
            std::uint32_t i = byHash[k];
            if (have[i])
                continue;
            bool again = !missing.empty() && list.hashes[missing.back().index] == list.hashes[i] &&
                         list.size(missing.back().index) == list.size(i);
            if (!again) {
                missing.push_back({i});
                toFetch += list.compressed[i];
            }
        }
        // In content order: the store serves them in any order, but the
        // assembly is then written front to back.
        std::sort(missing.begin(), missing.end(), [](const Missing& a, const Missing& b) { return a.index < b.index; });
    }

    struct Missing {
        std::uint32_t index;
        int retries = 0;
        std::int64_t wakeAt = 0;
    };

    // One chunk's transfer: its .kzc held whole (a few dozen kilobytes).
    struct Slot : net::BodySink {
        Patch* patch = nullptr;
        int tag = 0;
        std::optional<Missing> chunk;
        base::ByteBuffer body;
        std::uint64_t most = 0;
        std::int64_t received = 0;
        bool overlong = false;

        bool begin(const net::Reply& reply) override {
            body.clear();
            if (reply.start != 0 || (reply.length >= 0 && static_cast<std::uint64_t>(reply.length) > most)) {
                overlong = true;
                return false;
            }
            return true;
        }
        bool write(const std::uint8_t* data, std::size_t size) override {
            if (body.size() + size > most) {
                overlong = true;
                return false;
            }
            body.insert(body.end(), data, data + size);
            return true;
        }
    };

    static net::TransferVerdict onChunkProgress(void* client, std::int64_t, std::int64_t now) {
        Slot& slot = *static_cast<Slot*>(client);
        Patch& patch = *slot.patch;
        std::int64_t more = now - slot.received;
        slot.received = now;
        if (more > 0) {
            patch.fetched += static_cast<std::uint64_t>(more);
            patch.flight->arrived(more, platform::monotonicNanoseconds());
            if (patch.hooks.arrived)
                patch.hooks.arrived(more);
        }
        return patch.stage.transferVerdict();
    }

    bool fetchMissing(PatchResult& failed) {
        if (missing.empty())
            return true;
        const std::size_t transfers = std::max<std::size_t>(stage.settings.transfersAtOnce, 1);
        const std::size_t streams = std::max(stage.settings.streamsAtOnce, transfers);
        FlightWidth width(transfers, streams, stage.downloader.limits().minimumBytesPerSecond);
        flight = &width;
        std::vector<Slot> slots(streams);
        for (std::size_t i = 0; i < slots.size(); ++i) {
            slots[i].patch = this;
            slots[i].tag = static_cast<int>(i);
        }
        net::Downloader::Group group(stage.downloader, transfers + 1);
        std::deque<Missing> queue(missing.begin(), missing.end());
        std::vector<Missing>().swap(missing);
        std::size_t inFlight = 0;
        for (;;) {
            if (!stage.open()) {
                failed = ended(PatchOutcome::Closed);
                return false;
            }
            const std::int64_t now = platform::monotonicNanoseconds();
            const std::size_t allowed = width.width(group.multiplexing(), now);
            for (Slot& slot : slots) {
                if (inFlight >= allowed || queue.empty())
                    break;
                if (slot.chunk || queue.front().wakeAt > now)
                    continue;
                slot.chunk = queue.front();
                queue.pop_front();
                const std::size_t i = slot.chunk->index;
                slot.most = list.compressed[i];
                slot.received = 0;
                slot.overlong = false;
                slot.body.clear();
                if (!group.start(slot.tag, request.gameBaseUrl + content::chunkPath(list.hashes[i]), {}, slot,
                                 onChunkProgress, &slot, net::BodySize::Small)) {
                    failed = whole("a chunk's transfer could not start");
                    return false;
                }
                ++inFlight;
            }
            if (inFlight == 0 && queue.empty())
                return true;
            for (auto& [tag, result] : group.run(pollMilliseconds)) {
                Slot& slot = slots[static_cast<std::size_t>(tag)];
                --inFlight;
                Missing chunk = *slot.chunk;
                slot.chunk.reset();
                if (result.end == net::StreamEnd::Aborted) {
                    failed = ended(PatchOutcome::Closed);
                    return false;
                }
                std::string why;
                switch (settle(slot, chunk, result, why)) {
                case Settled::Placed: break;
                case Settled::Again: queue.push_back(chunk); break;
                case Settled::Whole: failed = whole(why); return false;
                case Settled::Trouble: failed = trouble(); return false;
                }
                slot.body.clear();
            }
        }
    }

    enum class Settled { Placed, Again, Whole, Trouble };

    // Why a chunk's transfer gave nothing: one cut or stalled says 200 too,
    // so the reply's status counts only for a reply that arrived whole.
    static std::string reasonOf(const net::StreamResult& result) {
        return result.end == net::StreamEnd::Complete ? "HTTP " + std::to_string(result.httpStatus)
                                                      : "transfer error: " + result.error;
    }

    Settled settle(Slot& slot, Missing& chunk, const net::StreamResult& result, std::string& why) {
        const std::size_t i = chunk.index;
        const std::string name = "chunk " + content::chunkPath(list.hashes[i]);
        const long status = result.httpStatus;
        bool passing = result.end == net::StreamEnd::Transient ||
                       (result.end == net::StreamEnd::Complete && (status == 408 || status == 429 || status >= 500));
        if (passing) {
            if (chunk.retries >= stage.settings.retry.retries) {
                why = name + ": " + reasonOf(result);
                return Settled::Whole;
            }
            ++chunk.retries;
            std::chrono::milliseconds pause =
                retryPause(stage.settings.retry, chunk.retries, result.retryAfterSeconds, unit(random));
            chunk.wakeAt = platform::monotonicNanoseconds() + pause.count() * 1'000'000;
            return Settled::Again;
        }
        if (slot.overlong || result.end == net::StreamEnd::Refused) {
            why = name + ": longer than listed";
            return Settled::Whole;
        }
        if (result.end != net::StreamEnd::Complete || status < 200 || status >= 300) {
            why = name + ": " + reasonOf(result);
            return Settled::Whole;
        }
        // Another chunk's bytes, or none that decode to this one: the store
        // cannot be trusted for this file.
        base::Decompressed content = base::decompressBuffer(slot.body.data(), slot.body.size());
        if (!content || content.bytes.size() != list.size(i) ||
            base::hashBuffer(content.bytes.data(), content.bytes.size()) != list.hashes[i]) {
            why = name + ": not the listed chunk";
            return Settled::Whole;
        }
        bool ok = true;
        const std::uint64_t before = reused;
        place(list.hashes[i], content.bytes.data(), content.bytes.size(), ok);
        reused = before;  // fetched, not reused
        return ok ? Settled::Placed : Settled::Trouble;
    }

    // The assembly must now be the listed content, byte for byte.
    PatchResult verifyAndPlace() {
        if (!flush() || !assembly.seek(0))
            return trouble();
        base::ContentHasher hasher;
        std::optional<base::CryptoHasher> cryptoHasher;
        std::optional<base::TreeHasher> treeHasher;
        if (request.blake2bTree)
            treeHasher.emplace(base::TreeHasher::defaultThreads());  // its leaves on several cores
        else if (request.blake2b)
            cryptoHasher.emplace();
        // Read in pieces that stay in the processor's cache while hashed.
        std::vector<std::uint8_t> piece(1u << 20);
        for (std::uint64_t at = 0; at < list.contentSize;) {
            if (at % (64u << 20) == 0 && !stage.open())
                return ended(PatchOutcome::Closed);
            std::optional<std::size_t> got = assembly.read(
                piece.data(), static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), list.contentSize - at)));
            if (!got || *got == 0)
                return trouble();
            hasher.update(piece.data(), *got);
            if (cryptoHasher)
                cryptoHasher->update(piece.data(), *got);
            if (treeHasher)
                treeHasher->update(piece.data(), *got);
            at += *got;
        }
        if (hasher.digest() != request.hash)
            return whole("the assembled content does not have the listed hash");
        // Chunks are named by XXH3 alone: one chosen to match it is caught here.
        if ((cryptoHasher && cryptoHasher->digest() != *request.blake2b) ||
            (treeHasher && treeHasher->digest() != *request.blake2bTree))
            return whole("the assembled content does not have the listed cryptographic hash");
        std::string why;
        if (!platform::placeFile(assembly, assemblyName, request.placeAt.empty() ? request.target : request.placeAt,
                                 request.durability, &why))
            return ended(PatchOutcome::Failed, "cannot take its place (in use, or something else in the way): " + why);
        return ended(PatchOutcome::Installed);
    }

    StageContext& stage;
    const PatchRequest& request;
    const PatchHooks& hooks;
    const fs::path assemblyName;
    content::ChunkList list;
    std::vector<bool> have;             // per listed chunk: in its place in the assembly
    std::vector<std::uint32_t> byHash;  // listed chunks ordered by hash
    std::vector<Missing> missing;
    platform::File assembly;
    std::uint64_t position = 0;  // the assembly's, as last left
    base::ByteBuffer staged;     // to be written at stagedAt
    std::uint64_t stagedAt = 0;
    std::uint64_t fetched = 0, toFetch = 0, reused = 0;
    std::uint64_t judged = 0;  // bytes of the copy read when its patch was last judged
    std::int64_t listReceived = 0;
    FlightWidth* flight = nullptr;
    std::mt19937 random;
    std::uniform_real_distribution<double> unit{0.0, 1.0};
};

}  // namespace

PatchResult patchFile(StageContext& stage, const PatchRequest& request, const PatchHooks& hooks) {
    return Patch(stage, request, hooks).run();
}

fs::path assemblyPath(const fs::path& target, std::uint64_t hash) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%016llx.kzpatch", static_cast<unsigned long long>(hash));
    fs::path path = target;
    path += suffix;
    return path;
}

}  // namespace update
