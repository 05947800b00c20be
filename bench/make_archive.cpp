// Writes a game archive and its releases to a folder, for bench/delta_bench.py:
// the archive of bench/game_archive.h (the one chunk_reuse measures, for the
// same size) and each kind of release change as a file of its own.
//   make_archive MIB FOLDER [PERCENT]...
// In FOLDER:
//   base.pak                 the archive a player holds
//   changed.pak              1% of its records rewritten in place
//   inserted.pak             1% more records, at random places
//   deleted.pak              1% of its records gone
//   shifted.pak              one byte inserted at the front
//   base.pak.zst             base.pak compressed as one zstd frame (level 3)
//   changed.pak.zst          changed.pak likewise
//   changed-PERCENT.pak      each record rewritten with the chance PERCENT/100
// Prints "records N" once done.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <zstd.h>

#include "bench/game_archive.h"

namespace {

using game_archive::Record;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "make_archive: %s\n", what.c_str());
    std::exit(1);
}

class Output {
public:
    explicit Output(const std::string& where) : path(where), file(std::fopen(where.c_str(), "wb")) {
        if (!file)
            fail("cannot write " + path);
    }
    ~Output() {
        if (std::fclose(file) != 0)
            fail("cannot write " + path);
    }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    void write(const void* data, std::size_t size) {
        if (std::fwrite(data, 1, size, file) != size)
            fail("cannot write " + path);
    }

private:
    std::string path;
    std::FILE* file;
};

void writeRecords(const std::string& path, const std::vector<Record>& records) {
    Output out(path);
    for (const Record& r : records)
        out.write(r.data(), r.size());
}

// The records as one zstd frame that declares its content size, the way a
// whole-file compressor would ship the archive.
void writeCompressed(const std::string& path, const std::vector<Record>& records) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    std::size_t total = 0;
    for (const Record& r : records)
        total += r.size();
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 3);
    ZSTD_CCtx_setPledgedSrcSize(context, total);
    Output out(path);
    std::vector<char> buffer(ZSTD_CStreamOutSize());
    auto pump = [&](const Record* r, ZSTD_EndDirective mode) {
        ZSTD_inBuffer in{r ? r->data() : nullptr, r ? r->size() : 0, 0};
        std::size_t left;
        do {
            ZSTD_outBuffer chunk{buffer.data(), buffer.size(), 0};
            left = ZSTD_compressStream2(context, &chunk, &in, mode);
            if (ZSTD_isError(left))
                fail(std::string("zstd: ") + ZSTD_getErrorName(left));
            out.write(buffer.data(), chunk.pos);
        } while (mode == ZSTD_e_end ? left != 0 : in.pos < in.size);
    };
    for (const Record& r : records)
        pump(&r, ZSTD_e_continue);
    pump(nullptr, ZSTD_e_end);
    ZSTD_freeCCtx(context);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        fail("usage: make_archive MIB FOLDER [PERCENT]...");
    const std::size_t mib = std::strtoul(argv[1], nullptr, 10);
    const std::string folder = argv[2];
    if (mib == 0)
        fail("MIB takes a whole number of at least 1");

    // The draws in chunk_reuse's order, so that both measure the same releases.
    std::mt19937_64 random(2026);
    const std::vector<Record> base = game_archive::makeRecords(mib, random);
    const std::size_t onePercent = game_archive::onePercent(base);
    writeRecords(folder + "/base.pak", base);
    writeCompressed(folder + "/base.pak.zst", base);
    {
        std::vector<Record> changed = base;
        game_archive::changeInPlace(changed, onePercent, random);
        writeRecords(folder + "/changed.pak", changed);
        writeCompressed(folder + "/changed.pak.zst", changed);
    }
    {
        std::vector<Record> inserted = base;
        game_archive::insertRecords(inserted, onePercent, random);
        writeRecords(folder + "/inserted.pak", inserted);
    }
    {
        std::vector<Record> deleted = base;
        game_archive::deleteRecords(deleted, onePercent, random);
        writeRecords(folder + "/deleted.pak", deleted);
    }
    {
        Output shifted(folder + "/shifted.pak");
        const std::uint8_t front = 0x5a;
        shifted.write(&front, 1);
        for (const Record& r : base)
            shifted.write(r.data(), r.size());
    }
    for (int i = 3; i < argc; ++i) {
        const unsigned long percent = std::strtoul(argv[i], nullptr, 10);
        if (percent == 0 || percent > 100)
            fail(std::string("PERCENT takes 1 to 100, not ") + argv[i]);
        // A generator of its own: the releases above do not depend on which shares are asked for.
        std::mt19937_64 own(2026 + percent);
        std::vector<Record> changed = base;
        game_archive::changeShare(changed, static_cast<double>(percent) / 100.0, own);
        writeRecords(folder + "/changed-" + std::to_string(percent) + ".pak", changed);
    }
    std::printf("records %zu\n", base.size());
}
