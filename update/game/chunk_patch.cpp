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

constexpr std::size_t stagedInFlight = 256u << 10;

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
// assembly file. Its list and chunks travel in a flight shared with other
// patches (Flight); its result, once it has one, is final.
class Patch {
public:
    Patch(StageContext& stage_, const PatchRequest& request_, const PatchHooks& hooks_)
        : stage(stage_),
          request(request_),
          hooks(hooks_),
          assemblyName(assemblyPath(request.target, request.hash)),
          random(static_cast<std::uint32_t>(platform::monotonicNanoseconds())) {}

    std::optional<PatchResult> result;

    // Whether its list is worth asking for; if not, the result says why.
    bool listAcceptable() {
        if (request.listed.size == 0 || request.listed.size > content::maxChunkListBytes) {
            result = ended(PatchOutcome::Whole, "chunk list of no acceptable size");
            return false;
        }
        return true;
    }

    enum class Ready { Fetch, Over, Deferred };

    // Once its list has arrived: room for the new content, the assembly,
    // what the copy installed and an earlier attempt hold of it, and the
    // chunks still to fetch. Deferred (when `mayDefer`): no room for it
    // yet; it is tried again once the patches before it are done.
    Ready prepare(bool mayDefer) {
        if (hooks.started)
            hooks.started();
        if (!stage.open())
            return over(ended(PatchOutcome::Closed));
        std::uint64_t onDisk = 0;
        assembly = platform::File::openOwn(assemblyName);
        if (assembly)
            onDisk = assembly.size().value_or(0);
        if (hooks.roomFor && !hooks.roomFor(list.contentSize, onDisk)) {
            if (mayDefer) {
                assembly.close();
                return Ready::Deferred;
            }
            return over(ended(PatchOutcome::NoRoom, "no space"));
        }
        if (!assembly) {
            assembly = platform::File::create(assemblyName, request.kind);
            if (!assembly)
                return over(whole("cannot make the file it is assembled in"));
        } else if (!takeAssembled()) {
            return over(ended(PatchOutcome::Closed));
        }
        if (!assembly.truncate(list.contentSize))
            return over(trouble());
        position = list.contentSize;
        indexByHash();
        const bool fresh = reused == 0;
        if (reused < list.contentSize) {
            switch (scanCopy(fresh)) {
            case Scan::Done: break;
            case Scan::Closed: return over(ended(PatchOutcome::Closed));
            case Scan::Hopeless: return over(whole("too little of the copy installed is in the new content"));
            case Scan::Costly:
                return over(whole("the changed share is too large, judged from the copy's first " +
                                  std::to_string(judged >> 20) + " MiB"));
            case Scan::Failed: return over(trouble());
            }
        }
        // What the scan staged is written: the buffer would stay this
        // patch's while the flight runs, beside those of the others.
        base::ByteBuffer().swap(staged);
        planFetches();
        if (hooks.planned)
            hooks.planned(fetched + toFetch);
        if (tooCostly(static_cast<double>(toFetch + missing.size() * stage.settings.chunkRequestBytes)))
            return over(whole("the changed share is too large"));
        return missing.empty() ? over(verifyAndPlace()) : Ready::Fetch;
    }

    // Once every chunk it missed has arrived.
    void finish() { result = verifyAndPlace(); }
    // The window closed: what was assembled is kept for the next attempt.
    void close() { result = ended(PatchOutcome::Closed); }
    void giveUp(std::string why) { result = whole(std::move(why)); }
    void fail() { result = trouble(); }

    std::string listUrl() const { return request.gameBaseUrl + content::chunkListPath(request.listed.hash); }
    std::uint64_t listBytes() const { return request.listed.size; }
    std::string chunkUrl(std::uint32_t i) const { return request.gameBaseUrl + content::chunkPath(list.hashes[i]); }
    std::uint64_t chunkBytes(std::uint32_t i) const { return list.compressed[i]; }
    std::string chunkName(std::uint32_t i) const { return "chunk " + content::chunkPath(list.hashes[i]); }

    // The chunks still to fetch, each once, in content order.
    std::vector<std::uint32_t> missingChunks() {
        std::vector<std::uint32_t> out;
        out.reserve(missing.size());
        for (const Missing& chunk : missing)
            out.push_back(chunk.index);
        std::vector<Missing>().swap(missing);
        return out;
    }

    // Bytes that arrived for it (its list's or a chunk's).
    void arrived(std::int64_t more) {
        fetched += static_cast<std::uint64_t>(more);
        if (hooks.arrived)
            hooks.arrived(more);
    }

    // The list as it arrived; false (and the result says why) when it is
    // not the one listed.
    bool takeList(const base::ByteBuffer& body) {
        if (body.size() != request.listed.size || base::hashBuffer(body.data(), body.size()) != request.listed.hash ||
            (request.listed.blake2b && base::cryptoHashBuffer(body.data(), body.size()) != *request.listed.blake2b)) {
            result = ended(PatchOutcome::Whole, "chunk list: not the listed size or hash");
            return false;
        }
        content::ChunkListRead read = content::readChunkList(body.data(), body.size());
        if (read.error != content::ChunkListError::None) {
            result = ended(PatchOutcome::Whole, "chunk list: " + std::string(content::describe(read.error)));
            return false;
        }
        list = std::move(read.list);
        have.assign(list.count(), false);
        return true;
    }

    // A chunk's .kzc as it arrived; false (and the result says why) when
    // the store cannot be trusted for this file or the assembly cannot be
    // written.
    bool takeChunk(std::uint32_t i, const base::ByteBuffer& body) {
        // Another chunk's bytes, or none that decode to this one.
        base::Decompressed content = base::decompressBuffer(body.data(), body.size());
        if (!content || content.bytes.size() != list.size(i) ||
            base::hashBuffer(content.bytes.data(), content.bytes.size()) != list.hashes[i]) {
            giveUp(chunkName(i) + ": not the listed chunk");
            return false;
        }
        bool ok = true;
        const std::uint64_t before = reused;
        place(list.hashes[i], content.bytes.data(), content.bytes.size(), ok);
        reused = before;  // fetched, not reused
        // Chunks that arrive in order are written together, but no more of
        // them are held than this while many patches share the flight.
        if (ok && staged.size() >= stagedInFlight)
            ok = flush();
        if (!ok)
            fail();
        return ok;
    }

    // Its reply or transfer failed for good: the whole file instead.
    void refused(std::string why) { giveUp(std::move(why)); }

    // A draw in [0, 1) for the retry rule's jitter.
    double jitter() { return unit(random); }

private:
    Ready over(PatchResult outcome) {
        result = std::move(outcome);
        return Ready::Over;
    }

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
    };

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
    std::mt19937 random;
    std::uniform_real_distribution<double> unit{0.0, 1.0};
};

// The lists, then the chunks, of the patches of a batch: transfers of
// small bodies, as many at once as FlightWidth lets travel, whatever file
// each is for. A patch whose transfer fails for good is given up alone;
// what it still had queued is dropped and the others go on.
class Flight {
public:
    Flight(StageContext& stage_)
        : stage(stage_),
          transfers(std::max<std::size_t>(stage.settings.transfersAtOnce, 1)),
          streams(std::max(stage.settings.streamsAtOnce, transfers)),
          width(transfers, streams, stage.downloader.limits().minimumBytesPerSecond),
          slots(streams),
          group(stage.downloader, transfers + 1) {
        for (std::size_t i = 0; i < slots.size(); ++i) {
            slots[i].flight = this;
            slots[i].tag = static_cast<int>(i);
        }
    }

    // Something a patch wants: its list, or one of its chunks.
    struct Wanted {
        Patch* patch = nullptr;
        std::optional<std::uint32_t> chunk;  // none: the list
        int retries = 0;
        std::int64_t wakeAt = 0;
    };

    // Fetches everything queued and hands each body to its patch; false
    // when the window closed (every patch without a result is then closed).
    bool run(std::deque<Wanted> queue) {
        std::size_t inFlight = 0;
        for (;;) {
            if (!stage.open())
                return false;
            const std::int64_t now = platform::monotonicNanoseconds();
            const std::size_t allowed = width.width(group.multiplexing(), now);
            for (Slot& slot : slots) {
                while (!queue.empty() && queue.front().patch->result)
                    queue.pop_front();  // given up
                if (inFlight >= allowed || queue.empty())
                    break;
                if (slot.wanted || queue.front().wakeAt > now)
                    continue;
                slot.wanted = queue.front();
                queue.pop_front();
                const Wanted& wanted = *slot.wanted;
                slot.most = wanted.chunk ? wanted.patch->chunkBytes(*wanted.chunk) : wanted.patch->listBytes();
                slot.received = 0;
                slot.overlong = false;
                slot.body.clear();
                const std::string url = wanted.chunk ? wanted.patch->chunkUrl(*wanted.chunk) : wanted.patch->listUrl();
                if (!group.start(slot.tag, url, {}, slot, onProgress, &slot, net::BodySize::Small)) {
                    wanted.patch->refused(wanted.chunk ? "a chunk's transfer could not start"
                                                       : "chunk list: its transfer could not start");
                    slot.wanted.reset();
                    continue;
                }
                ++inFlight;
            }
            if (inFlight == 0 && queue.empty())
                return true;
            for (auto& [tag, result] : group.run(pollMilliseconds)) {
                Slot& slot = slots[static_cast<std::size_t>(tag)];
                --inFlight;
                Wanted wanted = *slot.wanted;
                slot.wanted.reset();
                if (result.end == net::StreamEnd::Aborted)
                    return false;
                if (!wanted.patch->result && settle(slot, wanted, result))
                    queue.push_back(wanted);
                slot.body.clear();
            }
        }
    }

private:
    // One transfer: its body held whole (a chunk's few dozen kilobytes, or
    // a list).
    struct Slot : net::BodySink {
        Flight* flight = nullptr;
        int tag = 0;
        std::optional<Wanted> wanted;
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

    static net::TransferVerdict onProgress(void* client, std::int64_t, std::int64_t now) {
        Slot& slot = *static_cast<Slot*>(client);
        Flight& flight = *slot.flight;
        std::int64_t more = now - slot.received;
        slot.received = now;
        if (more > 0 && slot.wanted) {
            flight.width.arrived(more, platform::monotonicNanoseconds());
            slot.wanted->patch->arrived(more);
        }
        return flight.stage.transferVerdict();
    }

    // Why a transfer gave nothing: one cut or stalled says 200 too, so the
    // reply's status counts only for a reply that arrived whole.
    static std::string reasonOf(const net::StreamResult& result) {
        return result.end == net::StreamEnd::Complete ? "HTTP " + std::to_string(result.httpStatus)
                                                      : "transfer error: " + result.error;
    }

    // Hands an ended transfer to its patch; true when it is to be asked for
    // again (later, as the retry rule says).
    bool settle(Slot& slot, Wanted& wanted, const net::StreamResult& result) {
        Patch& patch = *wanted.patch;
        const std::string name = wanted.chunk ? patch.chunkName(*wanted.chunk) : std::string("chunk list");
        const long status = result.httpStatus;
        bool passing = result.end == net::StreamEnd::Transient ||
                       (result.end == net::StreamEnd::Complete && (status == 408 || status == 429 || status >= 500));
        if (passing) {
            if (wanted.retries >= stage.settings.retry.retries) {
                patch.refused(name + ": " + reasonOf(result));
                return false;
            }
            ++wanted.retries;
            std::chrono::milliseconds pause =
                retryPause(stage.settings.retry, wanted.retries, result.retryAfterSeconds, patch.jitter());
            wanted.wakeAt = platform::monotonicNanoseconds() + pause.count() * 1'000'000;
            return true;
        }
        if (slot.overlong || result.end == net::StreamEnd::Refused) {
            patch.refused(wanted.chunk ? name + ": longer than listed"
                                       : name + ": transfer error: longer than its limit of " +
                                             std::to_string(slot.most) + " bytes");
            return false;
        }
        if (result.end != net::StreamEnd::Complete || status < 200 || status >= 300) {
            patch.refused(name + ": " + reasonOf(result));
            return false;
        }
        if (wanted.chunk)
            patch.takeChunk(*wanted.chunk, slot.body);
        else
            patch.takeList(slot.body);
        return false;
    }

    StageContext& stage;
    const std::size_t transfers, streams;
    FlightWidth width;
    std::vector<Slot> slots;
    // After the slots: what it still runs, ended as it goes, reports to them.
    net::Downloader::Group group;
};

}  // namespace

std::vector<PatchResult> patchFiles(StageContext& stage, const std::vector<PatchRequest>& requests,
                                    const std::vector<PatchHooks>& hooks) {
    std::vector<std::unique_ptr<Patch>> patches;
    Flight flight(stage);
    std::deque<Flight::Wanted> lists;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        patches.push_back(std::make_unique<Patch>(stage, requests[i], hooks[i]));
        if (patches.back()->listAcceptable())
            lists.push_back({patches.back().get(), std::nullopt, 0, 0});
    }
    bool open = flight.run(std::move(lists));
    std::deque<Flight::Wanted> chunks;
    // In the order asked: the room for each is judged with those before it
    // that hold room counted. One that finds none while others do waits,
    // with those after it, for the next batch; the first finds none alone.
    bool holding = false;
    for (std::size_t i = 0; open && i < patches.size(); ++i) {
        Patch& patch = *patches[i];
        if (patch.result)
            continue;
        const Patch::Ready ready = patch.prepare(holding);
        holding = true;
        if (ready == Patch::Ready::Deferred) {
            for (std::size_t j = i; j < patches.size(); ++j) {
                if (!patches[j]->result)
                    patches[j]->result = PatchResult{PatchOutcome::Deferred, {}, 0, 0};
            }
            break;
        }
        if (ready == Patch::Ready::Fetch) {
            for (std::uint32_t chunk : patch.missingChunks())
                chunks.push_back({&patch, chunk, 0, 0});
        }
        open = !patch.result || patch.result->outcome != PatchOutcome::Closed;
    }
    open = open && flight.run(std::move(chunks));
    for (auto& patch : patches) {
        if (!patch->result) {
            if (open)
                patch->finish();
            else
                patch->close();
        }
    }
    std::vector<PatchResult> results;
    for (auto& patch : patches)
        results.push_back(std::move(*patch->result));
    return results;
}

PatchResult patchFile(StageContext& stage, const PatchRequest& request, const PatchHooks& hooks) {
    return patchFiles(stage, {request}, {hooks}).front();
}

fs::path assemblyPath(const fs::path& target, std::uint64_t hash) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%016llx.kzpatch", static_cast<unsigned long long>(hash));
    fs::path path = target;
    path += suffix;
    return path;
}

}  // namespace update
