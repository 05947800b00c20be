// Throughput of the content hash, of whole-buffer decompression and of
// content-defined chunking.
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <zstd.h>

#include "base/chunker.h"
#include "base/crypto.h"
#include "base/decompress.h"
#include "base/hash.h"
#include "base/tree_hash.h"

namespace {

// Alternates runs of 512 bytes: the first counts from 0 to 255 twice, the next is random, and so
// on, so that the content compresses only in part. The fixed seed gives each benchmark the same
// bytes.
std::vector<std::uint8_t> content(std::size_t size) {
    std::mt19937 random(1234);
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = (i / 512) % 2 ? static_cast<std::uint8_t>(random()) : static_cast<std::uint8_t>(i);
    return bytes;
}

void hashThroughput(benchmark::State& state) {
    auto bytes = content(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(base::hashBuffer(bytes.data(), bytes.size()));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(hashThroughput)->Arg(4 << 10)->Arg(64 << 10)->Arg(64 << 20);

// The whole-file cryptographic hash, one stream on one core.
void cryptoHashThroughput(benchmark::State& state) {
    auto bytes = content(256 << 20);
    for (auto _ : state)
        benchmark::DoNotOptimize(base::cryptoHashBuffer(bytes.data(), bytes.size()));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(cryptoHashThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

// The tree hash fed in the launcher's 256 KiB pieces, its leaves on this many
// threads (0: the caller's alone).
void treeHashThroughput(benchmark::State& state) {
    auto bytes = content(256 << 20);
    base::TreeHasher hasher(static_cast<std::size_t>(state.range(0)));
    constexpr std::size_t piece = 256 << 10;
    for (auto _ : state) {
        hasher.reset();
        for (std::size_t at = 0; at < bytes.size(); at += piece)
            hasher.update(bytes.data() + at, piece);
        benchmark::DoNotOptimize(hasher.digest());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(treeHashThroughput)->Arg(0)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void decompressThroughput(benchmark::State& state) {
    auto bytes = content(static_cast<std::size_t>(state.range(0)));
    std::vector<std::uint8_t> frame(ZSTD_compressBound(bytes.size()));
    frame.resize(ZSTD_compress(frame.data(), frame.size(), bytes.data(), bytes.size(), 19));
    for (auto _ : state) {
        base::Decompressed result = base::decompressBuffer(frame.data(), frame.size());
        benchmark::DoNotOptimize(result.bytes.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(decompressThroughput)->Arg(64 << 10)->Arg(16 << 20);

// The cuts of 64 MiB, in pieces as a file is read; the argument is the
// average chunk size asked for (smallest a quarter of it, largest four times).
void chunkThroughput(benchmark::State& state) {
    auto bytes = content(64 << 20);
    const auto average = static_cast<std::uint32_t>(state.range(0));
    constexpr std::size_t piece = 256 << 10;
    std::size_t chunks = 0;
    for (auto _ : state) {
        base::Chunker chunker(base::ChunkLimits{average / 4, average, average * 4});
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            std::size_t fed = 0;
            while (std::optional<std::size_t> end = chunker.findEnd(bytes.data() + at + fed, piece - fed)) {
                fed += *end;
                ++chunks;
            }
        }
    }
    benchmark::DoNotOptimize(chunks);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(chunkThroughput)->Arg(16 << 10)->Arg(64 << 10);

}  // namespace
