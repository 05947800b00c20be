// publisher verify: a published game folder read the way the launcher reads it.
#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "base/decompress.h"
#include "base/hash.h"
#include "tools/publish_files.h"
#include "tools/publish_parallel.h"
#include "tools/publisher.h"
#include "update/manifest.h"

namespace fs = std::filesystem;

namespace publisher {

namespace {

// What is wrong with one listed file; empty when nothing.
std::string checkFile(const fs::path& out, const GameFileEntry& entry) {
    std::string path(*entry.path);
    std::string error;
    std::optional<ByteBuffer> kzp = readWhole(dataPath(out, path), maxCompressedSize, error);
    if (!kzp)
        return error;
    if (kzp->size() != static_cast<std::uint64_t>(std::max(entry.size, 0)))
        return fmt::format("the .kzp is {} bytes, the manifest says {}", kzp->size(), entry.size);
    Decompressed content = decompressBuffer(kzp->data(), kzp->size());
    if (!content)
        return fmt::format("the .kzp does not decompress: {}", describe(content.error));
    std::uint64_t hash = hashBuffer(content.bytes.data(), content.bytes.size());
    if (hash != *entry.hash)
        return fmt::format("the content's hash is {}, the manifest says {}", hash, *entry.hash);
    return {};
}

}  // namespace

bool verifyGame(const fs::path& out, Console& console) {
    std::string error;
    fs::path manifest = out / "manifest.json";
    std::optional<ByteBuffer> body = readWhole(manifest, maxManifestBytes, error);
    std::optional<GameManifest> entries = body ? readGameManifest(*body) : std::nullopt;
    if (body && !entries)
        error = fmt::format("{} is not a game manifest (an object with a \"files\" array)", shown(manifest));
    if (!entries) {
        console.err << "error: " << error << '\n' << std::flush;
        return false;
    }

    // Entries the launcher would skip or install twice are problems of the
    // manifest itself; the rest are checked file by file.
    std::vector<std::string> problems(entries->size());
    std::vector<std::size_t> files;
    std::set<std::wstring> seen;
    for (std::size_t i = 0; i < entries->size(); ++i) {
        const GameFileEntry entry = (*entries)[i];
        std::string& problem = problems[i];
        if (!entry.path)
            problem = fmt::format("entry {}: no \"path\" string", i + 1);
        else if (!isSafeEntryPath(toWide(*entry.path)))
            problem = "a path the launcher refuses";
        else if (!entry.hash)
            problem = "no \"hash\" integer";
        else if (!seen.insert(listedForm(toWide(*entry.path))).second)
            problem = "listed twice (the launcher takes the first entry of a name)";
        else
            files.push_back(i);
    }
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    runParallel(files.size(), threads, [&](std::size_t index, unsigned) {
        problems[files[index]] = checkFile(out, (*entries)[files[index]]);
        return true;
    });

    std::size_t bad = 0;
    for (std::size_t i = 0; i < entries->size(); ++i) {
        if (problems[i].empty())
            continue;
        ++bad;
        const GameFileEntry entry = (*entries)[i];
        if (entry.path)
            console.err << "error: " << shownText(*entry.path) << ": " << problems[i] << '\n';
        else
            console.err << "error: " << problems[i] << '\n';
    }
    console.err << std::flush;
    if (bad > 0) {
        console.err << fmt::format("error: {} of {} listed files have problems\n", bad, entries->size()) << std::flush;
        return false;
    }
    console.out << fmt::format("verified {} files: every one is as listed\n", entries->size()) << std::flush;
    return true;
}

}  // namespace publisher
