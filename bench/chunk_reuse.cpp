// What content-defined chunks of a game archive leave to fetch when a
// release changes it: for each kind of change and each average chunk size,
// the compressed bytes of the chunks the old copy lacks, their number (the
// requests of a chunk store) and the size of a chunk list, beside the whole
// compressed file. The archive is deterministic: records of incompressible
// bytes (like packed textures) and of text-like bytes (like scripts and
// tables), 1-256 KiB each (bench/game_archive.h).
//   chunk_reuse [MIB]   (256 by default)
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include <zstd.h>

#include "base/chunker.h"
#include "base/hash.h"
#include "bench/game_archive.h"

namespace {

using game_archive::Bytes;
using game_archive::join;
using game_archive::Record;

Bytes compressed(const std::uint8_t* data, std::size_t size, ZSTD_CCtx* context) {
    Bytes out(ZSTD_compressBound(size));
    out.resize(ZSTD_compressCCtx(context, out.data(), out.size(), data, size, 3));
    return out;
}

struct Chunk {
    base::Hash128 hash;
    std::uint64_t offset, size;
};

std::vector<Chunk> chunksOf(const Bytes& data, base::ChunkLimits limits) {
    std::vector<Chunk> chunks;
    base::Chunker chunker(limits);
    std::uint64_t start = 0;
    std::size_t at = 0;
    while (std::optional<std::size_t> end = chunker.findEnd(data.data() + at, data.size() - at)) {
        at += *end;
        chunks.push_back({base::hashBuffer128(data.data() + start, at - start), start, at - start});
        start = at;
    }
    if (start < data.size())
        chunks.push_back({base::hashBuffer128(data.data() + start, data.size() - start), start, data.size() - start});
    return chunks;
}

struct Spread {
    std::size_t operator()(const base::Hash128& h) const { return static_cast<std::size_t>(h.low); }
};

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    std::mt19937_64 random(2026);
    const std::vector<Record> base = game_archive::makeRecords(mib, random);
    const std::size_t onePercent = game_archive::onePercent(base);
    std::vector<Record> changed = base, inserted = base, deleted = base;
    game_archive::changeInPlace(changed, onePercent, random);
    game_archive::insertRecords(inserted, onePercent, random);
    game_archive::deleteRecords(deleted, onePercent, random);
    const Bytes old = join(base);
    Bytes shifted = old;
    shifted.insert(shifted.begin(), 0x5a);

    ZSTD_CCtx* context = ZSTD_createCCtx();
    const Bytes oldWhole = compressed(old.data(), old.size(), context);
    struct Case {
        const char* name;
        Bytes before, after;
        std::size_t afterWhole = 0;  // the new release as one compressed file
    };
    std::vector<Case> cases = {
        {"1% of records changed", old, join(changed)},
        {"1% of records inserted", old, join(inserted)},
        {"1% of records deleted", old, join(deleted)},
        {"one byte at the front", old, shifted},
        {"unchanged", old, old},
        {"compressed as a whole", oldWhole,
         [&] {
             Bytes all = join(changed);
             return compressed(all.data(), all.size(), context);
         }()},
    };
    for (Case& c : cases)
        c.afterWhole = compressed(c.after.data(), c.after.size(), context).size();
    std::printf("archive %zu MiB, %zu records; whole .kzp %.1f MiB\n", old.size() >> 20, base.size(),
                static_cast<double>(oldWhole.size()) / (1 << 20));
    std::printf("%-24s %8s %12s %10s %12s %10s %8s\n", "case", "average", "fetched MB", "of .kzp", "chunks new",
                "list MB", "chunks");
    for (std::uint32_t average : {8u << 10, 16u << 10, 32u << 10, 64u << 10}) {
        const base::ChunkLimits limits{average / 4, average, average * 4};
        for (const Case& c : cases) {
            std::unordered_set<base::Hash128, Spread> held;
            for (const Chunk& chunk : chunksOf(c.before, limits))
                held.insert(chunk.hash);
            std::vector<Chunk> wanted = chunksOf(c.after, limits);
            std::unordered_set<base::Hash128, Spread> fetched;
            std::uint64_t bytes = 0;
            for (const Chunk& chunk : wanted) {
                if (held.count(chunk.hash) || !fetched.insert(chunk.hash).second)
                    continue;
                bytes += compressed(c.after.data() + chunk.offset, chunk.size, context).size();
            }
            // A list entry: 16-byte hash, content and compressed sizes.
            const double list = static_cast<double>(wanted.size() * 24) / 1e6;
            std::printf("%-24s %7uK %12.2f %9.2f%% %12zu %10.2f %8zu\n", c.name, average >> 10,
                        static_cast<double>(bytes) / 1e6,
                        100.0 * static_cast<double>(bytes) / static_cast<double>(c.afterWhole), fetched.size(), list,
                        wanted.size());
        }
    }
    ZSTD_freeCCtx(context);
}
