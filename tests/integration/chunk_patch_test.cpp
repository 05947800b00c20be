// Large files patched from the copy installed: only the chunks it lacks are
// fetched; whatever keeps a patch from giving the listed content sends the
// player to the whole file, never to a wrong one.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>

#include <zstd.h>

#include "base/chunker.h"
#include "base/crypto.h"
#include "base/hash.h"
#include "base/tree_hash.h"
#include "support/update_fixture.h"
#include "content/chunk_list.h"
#include "update/game/chunk_patch.h"
#include "update/status_text.h"

namespace fs = std::filesystem;

namespace {

// Like an archive: records of noise and of text, 1-64 KiB each.
std::vector<std::string> records(std::size_t count, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) {
        std::string record(1024 + random() % (63 * 1024), '\0');
        if (i % 2) {
            for (std::size_t at = 0; at < record.size(); at += 8) {
                std::uint64_t word = random();
                std::memcpy(record.data() + at, &word, std::min<std::size_t>(8, record.size() - at));
            }
        } else {
            static const char* words[] = {"harbor ", "quest=", "npc_", "0.25 ", "\n", "item:", "{", "}"};
            std::size_t at = 0;
            while (at < record.size())
                for (const char* c = words[random() % 8]; *c && at < record.size(); ++c)
                    record[at++] = *c;
        }
        out.push_back(std::move(record));
    }
    return out;
}

std::string join(const std::vector<std::string>& parts) {
    std::string all;
    for (const std::string& part : parts)
        all += part;
    return all;
}

// A file as the publisher lays it out in chunks.
struct Chunked {
    std::string list;                            // the .kzl
    std::map<std::uint64_t, std::string> store;  // chunk hash: .kzc
    content::ChunkList chunks;
};

Chunked cut(const std::string& content, base::ChunkLimits limits = content::gameChunkLimits) {
    Chunked out;
    out.chunks.limits = limits;
    base::Chunker chunker(limits);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(content.data());
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t length = chunker.findEnd(bytes + start, content.size() - start).value_or(content.size() - start);
        std::string piece = content.substr(start, length);
        std::uint64_t hash = base::hashBuffer(piece.data(), piece.size());
        out.store[hash] = zstdFrame(piece);
        out.chunks.add(hash, static_cast<std::uint32_t>(length), static_cast<std::uint32_t>(out.store[hash].size()));
        start += length;
    }
    base::ByteBuffer plain = content::encodeChunkList(out.chunks);
    out.list = zstdFrame(std::string(plain.begin(), plain.end()));
    return out;
}

std::string entryWithChunks(const std::string& path, const std::string& content, const std::string& list) {
    std::string entry = ContentTree::entryJson(path, base::hashBuffer(content.data(), content.size()),
                                               static_cast<std::int64_t>(zstdFrame(content).size()));
    entry.pop_back();  // the closing brace
    return entry + ", \"chunks\": {\"size\": " + std::to_string(list.size()) +
           ", \"hash\": " + std::to_string(base::hashBuffer(list.data(), list.size())) + "}}";
}

}  // namespace

struct ChunkPatch : UpdateFixture {
    const std::vector<std::string> base = records(64, 11);  // about 2 MiB
    const std::string old = join(base);

    void SetUp() override {
        UpdateFixture::SetUp();
        transfersAtOnce = 4;  // as shipped: chunks travel side by side
    }

    // Publishes `content` as big.pak, whole and in chunks; `list` replaces
    // its .kzl (listed with its own size and hash) when given.
    Chunked publish(const std::string& content, std::optional<std::string> list = std::nullopt,
                    const std::string& name = "big.pak") {
        Chunked chunked = cut(content);
        if (list)
            chunked.list = *list;
        tree.write("kzpnew/game/data/" + name + ".kzp", zstdFrame(content));
        tree.write("kzpnew/game/" + content::chunkListPath(base::hashBuffer(chunked.list.data(), chunked.list.size())),
                   chunked.list);
        for (const auto& [hash, file] : chunked.store)
            tree.write("kzpnew/game/" + content::chunkPath(hash), file);
        tree.writeGameManifest("{\"files\": [" + entryWithChunks(name, content, chunked.list) + "]}");
        return chunked;
    }

    // Publishes each file as the publisher would: whole, and in chunks cut
    // with the limits of its size class from the threshold on.
    std::vector<Chunked> publishAll(const std::vector<std::pair<std::string, std::string>>& files) {
        std::vector<Chunked> out;
        std::string entries;
        for (const auto& [name, content] : files) {
            tree.write("kzpnew/game/data/" + name + ".kzp", zstdFrame(content));
            entries += entries.empty() ? "" : ", ";
            if (content.size() < content::chunkedFrom) {
                entries += ContentTree::entryJson(name, base::hashBuffer(content.data(), content.size()),
                                                  static_cast<std::int64_t>(zstdFrame(content).size()));
                out.emplace_back();
                continue;
            }
            Chunked chunked = cut(content, content::chunkingFor(content.size()));
            tree.write(
                "kzpnew/game/" + content::chunkListPath(base::hashBuffer(chunked.list.data(), chunked.list.size())),
                chunked.list);
            for (const auto& [hash, file] : chunked.store)
                tree.write("kzpnew/game/" + content::chunkPath(hash), file);
            entries += entryWithChunks(name, content, chunked.list);
            out.push_back(std::move(chunked));
        }
        tree.writeGameManifest("{\"files\": [" + entries + "]}");
        return out;
    }

    void installOld(const std::string& copy = {}) {
        writeText(install / "DataNew" / "big.pak", copy.empty() ? old : copy);
    }

    std::size_t requestsFor(std::string_view suffix) const {
        auto all = server.requests();
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const std::string& r) {
            return r.size() >= suffix.size() && r.compare(r.size() - suffix.size(), suffix.size(), suffix) == 0;
        }));
    }

    void expectInstalled(const std::string& content) {
        EXPECT_EQ(installed("big.pak"), content);
        EXPECT_FALSE(fs::exists(
            update::assemblyPath(install / "DataNew" / "big.pak", base::hashBuffer(content.data(), content.size()))));
        EXPECT_TRUE(temporariesUnder(install / "DataNew").empty());
    }
};

TEST_F(ChunkPatch, OnlyTheChunksTheCopyLacksAreFetched) {
    std::vector<std::string> changed = base, inserted = base, deleted = base;
    changed[40] = records(1, 99)[0].substr(0, changed[40].size());
    inserted.insert(inserted.begin() + 33, records(2, 98)[1]);
    deleted.erase(deleted.begin() + 45);
    struct Case {
        const char* name;
        std::string content;
        std::size_t mostChunks;
    };
    const Case cases[] = {
        {"a record changed in place", join(changed), 8},
        {"a record inserted", join(inserted), 8},
        {"a record deleted", join(deleted), 3},
        {"a byte at the front", "\x5a" + old, 2},
        // The copy is damaged in places: what matches is still kept.
        {"the copy installed is an older release", old, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(install / "DataNew");
        std::string copy = old;
        if (c.content == old)
            copy.replace(1'000'000, 5, "xxxxx");  // damaged: chunks around it are fetched
        installOld(copy);
        Chunked chunked = publish(c.content);
        server.clearRequests();
        Outcome outcome = run();
        EXPECT_EQ(outcome.status, L"Done!");
        // The bars count what was fetched, not the file's listed size.
        EXPECT_NEAR(outcome.progress, 100.0f, 0.5f);
        expectInstalled(c.content);
        EXPECT_EQ(requestsFor(".kzp"), 0u);
        EXPECT_EQ(requestsFor(".kzl"), 1u);
        const std::size_t fetched = requestsFor(".kzc");
        EXPECT_LE(fetched, c.content == old ? 2u : c.mostChunks);
        EXPECT_LT(fetched, chunked.chunks.count() / 10);
    }
    EXPECT_NE(logText().find("Patched: big.pak: "), std::string::npos);
}

// Every way the chunk data can fail still ends in the listed content, from
// the whole file, and nothing of the failed patch stays behind.
TEST_F(ChunkPatch, WhatCannotGiveTheListedContentFallsBackToTheWholeFile) {
    std::vector<std::string> changed = base;
    changed[30] = records(1, 97)[0].substr(0, changed[30].size());
    const std::string content = join(changed);
    const Chunked good = cut(content);
    auto plainList = [&](const std::function<void(base::ByteBuffer&)>& edit) {
        base::ByteBuffer plain = content::encodeChunkList(good.chunks);
        edit(plain);
        return zstdFrame(std::string(plain.begin(), plain.end()));
    };
    content::ChunkList overlong = good.chunks;
    overlong.add(1, 100, 100);
    std::string overlongFrame = zstdFrame([&] {
        base::ByteBuffer plain = content::encodeChunkList(overlong);
        return std::string(plain.begin(), plain.end());
    }());
    const std::uint64_t aChangedChunk = [&] {
        for (std::size_t i = 0; i < good.chunks.count(); ++i)
            if (good.chunks.start(i) > join({base.begin(), base.begin() + 30}).size())
                return good.chunks.hashes[i];
        return good.chunks.hashes[0];
    }();
    const std::string listPath =
        "/kzpnew/game/" + content::chunkListPath(base::hashBuffer(good.list.data(), good.list.size()));
    const std::string chunkUrlPath = "/kzpnew/game/" + content::chunkPath(aChangedChunk);
    const std::string otherChunk = good.store.begin()->second;
    struct Case {
        const char* name;
        std::optional<std::string> list;  // served as the list, listed by its own size and hash
        std::function<void()> serve;      // server faults
        std::string why = {};             // the start of the reason logged, where it matters
    };
    const Case cases[] = {
        {"the list is missing", std::nullopt, [&] { server.override(listPath, Behaviour::answer(404, "gone")); }},
        {"the list is cut short", std::nullopt, [&] { server.override(listPath, Behaviour::of(Behaviour::Kind::Cut)); },
         "chunk list: transfer error: "},
        {"the list is longer than listed", std::nullopt,
         [&] { server.override(listPath, Behaviour::answer(200, good.list + "more")); },
         "chunk list: transfer error: longer than its limit of " + std::to_string(good.list.size()) + " bytes"},
        {"the list is not the one listed", std::nullopt,
         [&] { server.override(listPath, Behaviour::answer(200, good.list.substr(0, good.list.size() - 1) + "!")); }},
        {"the list's sizes do not add up", plainList([](base::ByteBuffer& b) { b[8 + 12] ^= 1; }), {}},
        {"the list is cut inside a column", plainList([](base::ByteBuffer& b) { b.resize(b.size() - 3); }), {}},
        {"the list has bytes after its columns", plainList([](base::ByteBuffer& b) { b.push_back(0); }), {}},
        {"the list names more chunks than the file holds", overlongFrame, {}},
        {"the list is no zstd frame", std::string("KZCHUNK1 plain"), {}},
        {"the store answers with another chunk", std::nullopt,
         [&] { server.override(chunkUrlPath, Behaviour::answer(200, otherChunk)); }},
        {"the store has lost a chunk", std::nullopt,
         [&] { server.override(chunkUrlPath, Behaviour::answer(404, "gone")); }},
        {"a chunk is longer than listed", std::nullopt,
         [&] { server.override(chunkUrlPath, Behaviour::answer(200, std::string(70000, 'x'))); }},
        {"a chunk is cut mid-body every time", std::nullopt,
         [&] { server.override(chunkUrlPath, Behaviour::of(Behaviour::Kind::Cut)); },
         "chunk " + content::chunkPath(aChangedChunk) + ": transfer error: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(install / "DataNew");
        server.clearOverrides();
        installOld();
        publish(content, c.list);
        if (c.serve)
            c.serve();
        server.clearRequests();
        EXPECT_EQ(run().status, L"Done!");
        expectInstalled(content);
        EXPECT_EQ(requestsFor("big.pak.kzp"), 1u);
        EXPECT_NE(logText().find("Whole: big.pak: " + c.why), std::string::npos) << logText();
    }
}

TEST_F(ChunkPatch, ACopyOfAnyShapeGivesTheListedContent) {
    std::vector<std::string> changed = base;
    changed[50] = records(1, 96)[0].substr(0, changed[50].size());
    const std::string content = join(changed);
    struct Case {
        const char* name;
        std::function<void()> place;
        bool whole;  // the whole file is fetched
    };
    const Case cases[] = {
        {"shorter", [&] { installOld(old.substr(0, old.size() - base.back().size())); }, false},
        {"longer", [&] { installOld(old + old.substr(0, 500'000)); }, false},
        {"empty", [&] { installOld(" "); }, true},
        {"a folder", [&] { fs::create_directories(install / "DataNew" / "big.pak" / "inside"); }, true},
        {"nothing alike", [&] { installOld(join(records(64, 1234))); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(install / "DataNew");
        c.place();
        publish(content);
        server.clearRequests();
        Outcome outcome = run();
        if (std::string(c.name) == "a folder") {
            // As today: a folder in the way is not removed for a file.
            EXPECT_NE(outcome.status, L"Done!");
            EXPECT_TRUE(fs::is_directory(install / "DataNew" / "big.pak" / "inside"));
            continue;
        }
        EXPECT_EQ(outcome.status, L"Done!");
        expectInstalled(content);
        EXPECT_EQ(requestsFor("big.pak.kzp"), c.whole ? 1u : 0u);
    }
}

// A patch stopped part-way keeps what it assembled; the next run fetches
// only what is still missing.
TEST_F(ChunkPatch, AStoppedPatchIsTakenUpWhereItStopped) {
    // Larger than the others: enough chunks change to be fetched side by
    // side, and still few enough to patch.
    std::vector<std::string> before = records(256, 5), changed = before;
    for (std::size_t i : {40, 100, 160, 220})
        changed[i] = records(1, 30 + i)[0].substr(0, changed[i].size());
    const std::string content = join(changed);
    const std::string copy = join(before);
    installOld(copy);
    Chunked chunked = publish(content);
    // The last of the chunks to fetch stalls: the others are fetched first.
    const Chunked held = cut(copy);
    std::uint64_t lastChunk = 0;
    for (std::uint64_t hash : chunked.chunks.hashes)
        if (!held.store.count(hash))
            lastChunk = hash;
    const std::string lastPath = "/kzpnew/game/" + content::chunkPath(lastChunk);
    server.override(lastPath, Behaviour::of(Behaviour::Kind::Stall));
    std::atomic<bool>& window = open;
    Outcome first = run({}, [&](update::Updater&) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (requestsFor(lastPath) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        window = false;
    });
    (void)first;
    const std::size_t firstRequests = requestsFor(".kzc");
    const fs::path assembly =
        update::assemblyPath(install / "DataNew" / "big.pak", base::hashBuffer(content.data(), content.size()));
    ASSERT_TRUE(fs::exists(assembly));
    EXPECT_EQ(installed("big.pak"), copy);

    open = true;
    server.clearOverrides();
    server.clearRequests();
    EXPECT_EQ(run().status, L"Done!");
    expectInstalled(content);
    EXPECT_LE(requestsFor(".kzc"), 4u);  // at most those still in flight when it stopped
    EXPECT_GE(requestsFor(".kzc"), 1u);
    EXPECT_GE(firstRequests, 8u);
}

// The new content is assembled beside the old copy: both must fit.
TEST_F(ChunkPatch, TheNewContentNeedsRoomBesideTheOldCopy) {
    std::vector<std::string> changed = base;
    changed[20] = records(1, 95)[0].substr(0, changed[20].size());
    const std::string content = join(changed);
    const std::uint64_t whole = zstdFrame(content).size();
    ASSERT_GT(content.size(), whole);
    installOld();
    publish(content);
    // Room for the whole file beside the copy, as the first check counts
    // it, but not for the new content beside it.
    const std::uint64_t free = 2 * whole + (content.size() - whole) / 2;
    freeSpace = [free](const fs::path&) { return free; };
    Outcome outcome = run();
    EXPECT_EQ(outcome.status.rfind(L"Not enough disk space: ", 0), 0u) << base::toUtf8(outcome.status);
    EXPECT_EQ(installed("big.pak"), old);
    EXPECT_EQ(requestsFor(".kzc"), 0u);
    EXPECT_EQ(requestsFor(".kzp"), 0u);
}

// A patch stopped before its assembly took the file's place: the next start
// counts that assembly as the content it already holds, as the patch does.
TEST_F(ChunkPatch, AnAssemblyKeptForResumingCountsAsOnDiskAlready) {
    std::vector<std::string> changed = base;
    changed[20] = records(1, 93)[0].substr(0, changed[20].size());
    const std::string content = join(changed);
    installOld();
    publish(content);
    writeText(update::assemblyPath(install / "DataNew" / "big.pak", base::hashBuffer(content.data(), content.size())),
              content);
    // Room for the compressed file beside the copy only if the assembly is
    // not counted as more to come.
    const std::uint64_t free = old.size() + zstdFrame(content).size() - content.size() / 2;
    freeSpace = [free](const fs::path&) { return free; };
    EXPECT_EQ(run().status, L"Done!") << logText();
    expectInstalled(content);
    EXPECT_EQ(requestsFor(".kzc"), 0u);
    EXPECT_EQ(requestsFor(".kzp"), 0u);
}

// A copy reached through a link to a folder outside the installation is
// neither patched there nor replaced.
TEST_F(ChunkPatch, NothingIsWrittenThroughALinkedFolder) {
    TempDir outside;
    writeText(outside / "big.pak", old);
    fs::create_directories(install / "DataNew");
    fs::create_directory_symlink(outside.path(), install / "DataNew" / "sub");
    std::vector<std::string> changed = base;
    changed[10] = records(1, 94)[0].substr(0, changed[10].size());
    publish(join(changed), std::nullopt, "sub/big.pak");
    EXPECT_EQ(run().status, L"1 game file could not be updated.");
    EXPECT_EQ(readText(outside / "big.pak"), old);
    EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
    EXPECT_EQ(requestsFor(".kzc"), 0u);
}

// A large copy that is no older release of the file, or one that changed
// throughout, is given up for the whole file before it is read through.
TEST_F(ChunkPatch, ACopyFarFromTheNewContentIsGivenUpEarly) {
    // Just past the first judgement, at 32 MiB.
    const std::vector<std::string> large = records(1100, 3);
    // The whole file these end in is large for a sanitized build, whose
    // content thread can hold a transfer up longer than the fixture's
    // two-second stall rule allows.
    net::Downloader patient{bundle, net::TransferTimeouts{5, 60, 1}};
    std::vector<std::string> throughout = large;
    for (std::size_t i = 0; i < throughout.size(); i += 4)
        throughout[i] = records(1, 1000 + i)[0].substr(0, throughout[i].size());
    struct Case {
        const char* name;
        std::string content;
        const char* why;
    };
    const Case cases[] = {
        {"nothing alike", join(records(1100, 4)),
         "Whole: big.pak: too little of the copy installed is in the new content"},
        {"changed throughout", join(throughout),
         "Whole: big.pak: the changed share is too large, judged from the copy's first"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(install / "DataNew");
        installOld(join(large));
        publish(c.content);
        server.clearRequests();
        EXPECT_EQ(runWith(patient, {}, {}).status, L"Done!");
        expectInstalled(c.content);
        EXPECT_EQ(requestsFor("big.pak.kzp"), 1u);
        EXPECT_EQ(requestsFor(".kzc"), 0u);
        EXPECT_NE(logText().find(c.why), std::string::npos);
    }
}

TEST_F(ChunkPatch, WhatTheCryptographicHashesRefuseIsNeverPlaced) {
    std::vector<std::string> changed = base;
    changed[10] = records(1, 5)[0];
    const std::string content = join(changed);
    auto withBlake2b = [&](const std::string& list, const base::CryptoHash& fileHash,
                           const base::CryptoHash& listHash) {
        std::string entry = entryWithChunks("big.pak", content, list);
        entry.insert(entry.size() - 2, ", \"blake2b\": \"" + base::toHex(listHash) + "\"");  // inside "chunks"
        entry.insert(entry.size() - 1, ", \"blake2b\": \"" + base::toHex(fileHash) + "\"");
        tree.writeGameManifest("{\"files\": [" + entry + "]}");
    };
    const base::CryptoHash contentHash = base::cryptoHashBuffer(content.data(), content.size());
    const base::CryptoHash other = base::cryptoHashBuffer("other", 5);

    // A list that is not the one the cryptographic hash names: the whole file.
    installOld();
    Chunked chunked = publish(content);
    withBlake2b(chunked.list, contentHash, other);
    EXPECT_EQ(run().status, L"Done!");
    expectInstalled(content);
    EXPECT_EQ(requestsFor("big.pak.kzp"), 1u);
    EXPECT_NE(logText().find("chunk list: not the listed size or hash"), std::string::npos);

    // Chunks that give the listed XXH3 but not the listed cryptographic hash
    // (as chunks made to collide would): not placed, and the whole file,
    // which is not the listed content either, is refused too.
    fs::remove_all(install / "DataNew");
    installOld();
    chunked = publish(content);
    withBlake2b(chunked.list, other, base::cryptoHashBuffer(chunked.list.data(), chunked.list.size()));
    EXPECT_EQ(run().status, update::statusText::gameFilesFailed(1));
    EXPECT_EQ(installed("big.pak"), old);
    EXPECT_NE(logText().find("the assembled content does not have the listed cryptographic hash"), std::string::npos);
    EXPECT_FALSE(fs::exists(
        update::assemblyPath(install / "DataNew" / "big.pak", base::hashBuffer(content.data(), content.size()))));

    // With a tree hash listed, that is what binds the assembly: the right
    // tree patches; a wrong one is refused though the whole-file hash holds.
    const base::CryptoHash listBlake2b = base::cryptoHashBuffer(chunked.list.data(), chunked.list.size());
    struct TreeCase {
        const char* name;
        base::CryptoHash tree;
        bool placed;
    };
    const TreeCase trees[] = {
        {"the content's tree", base::treeHashBuffer(content.data(), content.size()), true},
        {"another tree", base::treeHashBuffer("other", 5), false},
    };
    for (const TreeCase& c : trees) {
        SCOPED_TRACE(c.name);
        fs::remove_all(install / "DataNew");
        installOld();
        chunked = publish(content);
        std::string entry = entryWithChunks("big.pak", content, chunked.list);
        entry.insert(entry.size() - 2, ", \"blake2b\": \"" + base::toHex(listBlake2b) + "\"");
        entry.insert(entry.size() - 1, ", \"blake2b\": \"" + base::toHex(contentHash) + "\", \"blake2bTree\": \"" +
                                           base::toHex(c.tree) + "\"");
        tree.writeGameManifest("{\"files\": [" + entry + "]}");
        server.clearRequests();
        if (c.placed) {
            EXPECT_EQ(run().status, L"Done!");
            expectInstalled(content);
            EXPECT_EQ(requestsFor("big.pak.kzp"), 0u);
        } else {
            EXPECT_EQ(run().status, update::statusText::gameFilesFailed(1));
            EXPECT_EQ(installed("big.pak"), old);
        }
    }
}

// Files of a megabyte or two, each changed in one record: their patches run
// together, the lists side by side and then the chunks of all of them in
// one flight, as many at once as the flight allows (four over HTTP/1.1).
// One after another, no more than a file's own few chunks would travel at
// once.
struct ManySmallPatches : ChunkPatch, testing::WithParamInterface<bool> {};

TEST_P(ManySmallPatches, TravelTogether) {
    const bool gatherLists = GetParam();
    std::vector<std::pair<std::string, std::string>> before, after;
    for (std::size_t i = 0; i < 6; ++i) {
        std::vector<std::string> parts = records(40, 200 + i);  // about 1.3 MiB
        const std::string name = "asset" + std::to_string(i) + ".pak";
        before.emplace_back(name, join(parts));
        parts[20].replace(100, 64, std::string(64, '#'));
        after.emplace_back(name, join(parts));
        writeText(install / "DataNew" / name, before.back().second);
    }
    ASSERT_GE(after[0].second.size(), content::chunkedFrom);
    const std::vector<Chunked> lists = publishAll(after);
    std::size_t mostOfOneFile = 0;
    for (std::size_t i = 0; i < after.size(); ++i) {
        const Chunked held = cut(before[i].second, content::chunkingFor(after[i].second.size()));
        std::size_t lacked = 0;
        for (const auto& [hash, file] : lists[i].store) {
            if (held.store.count(hash))
                continue;
            ++lacked;
            if (!gatherLists)
                server.override("/kzpnew/game/" + content::chunkPath(hash), Behaviour::gather(4));
        }
        mostOfOneFile = std::max(mostOfOneFile, lacked);
        if (gatherLists) {
            const std::string& list = lists[i].list;
            server.override("/kzpnew/game/" + content::chunkListPath(base::hashBuffer(list.data(), list.size())),
                            Behaviour::gather(4));
        }
    }
    ASSERT_LT(mostOfOneFile, 4u);  // so that only chunks of several files make four at once
    EXPECT_EQ(run().status, L"Done!") << logText();
    for (const auto& [name, content] : after)
        EXPECT_EQ(installed(name), content);
    EXPECT_EQ(requestsFor(".kzp"), 0u);
    EXPECT_EQ(server.mostTogether(), 4);
}

INSTANTIATE_TEST_SUITE_P(ListsAndChunks, ManySmallPatches, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& given) { return given.param ? "Lists" : "Chunks"; });

// A file that grows across the threshold between releases is patched from
// the copy installed whole; one that shrinks below it is fetched whole.
TEST_F(ChunkPatch, AFileGrowingAcrossTheThresholdIsPatched) {
    const std::string small = join(records(40, 400)).substr(0, content::chunkedFrom - 2048);
    const std::string large = small + join(records(1, 401)).substr(0, 4096);
    ASSERT_GE(large.size(), content::chunkedFrom);
    struct Case {
        const char* what;
        std::string copy, content;
        bool patched;
    };
    const Case cases[] = {
        {"growing across it", small, large, true},
        {"shrinking below it", large, small, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(install / "DataNew");
        installOld(c.copy);
        publishAll({{"big.pak", c.content}});
        server.clearRequests();
        EXPECT_EQ(run().status, L"Done!");
        expectInstalled(c.content);
        EXPECT_EQ(requestsFor("big.pak.kzp"), c.patched ? 0u : 1u);
        EXPECT_EQ(requestsFor(".kzl"), c.patched ? 1u : 0u);
    }
    EXPECT_NE(logText().find("Patched: big.pak: "), std::string::npos);
}
