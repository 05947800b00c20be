// The downloader against a real HTTPS server on this machine.
#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "net/downloader.h"
#include "support/content.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace {

struct Progress {
    int calls = 0;
    std::int64_t maxTotal = -1;
    std::int64_t abortAfter = -1;  // bytes; -1: never abort
};

int recordProgress(void* client, std::int64_t total, std::int64_t now, std::int64_t, std::int64_t) {
    auto* progress = static_cast<Progress*>(client);
    ++progress->calls;
    progress->maxTotal = std::max(progress->maxTotal, total);
    return progress->abortAfter >= 0 && now >= progress->abortAfter ? 42 : 0;
}

std::string text(const ByteBuffer& body) {
    return std::string(body.begin(), body.end());
}

struct DownloaderTest : testing::Test {
    TempDir root;
    const TestPki& pki = TestPki::get();
    ByteBuffer bundle = pki.bundle();
    ContentServer server{root.path(), pki.server};
    // The shipped speed rule, with a short stall window. After the server:
    // its kept-alive connections close before the server stops.
    Downloader downloader{bundle, TransferTimeouts{5, 2}};
    const std::string file = std::string(100000, 'k') + "end";
    Progress progress;

    void SetUp() override { writeText(root / "file.bin", file); }

    Transfer fetch(const std::string& url, std::size_t maxBytes = 1 << 20, TransferKind kind = TransferKind::File) {
        return downloader.fetch(url, recordProgress, &progress, maxBytes, kind);
    }
};

}  // namespace

TEST_F(DownloaderTest, FetchesAWholeBodyWithProgress) {
    Transfer t = fetch(server.url("file.bin"));
    EXPECT_TRUE(t.complete);
    EXPECT_EQ(t.httpStatus, 200);
    EXPECT_EQ(text(t.body), file);
    EXPECT_GT(progress.calls, 0);
    EXPECT_EQ(progress.maxTotal, static_cast<std::int64_t>(file.size()));
}

TEST_F(DownloaderTest, HttpErrorDeliversItsBody) {
    server.override("/missing", Behaviour::answer(404, "<html>gone</html>"));
    Transfer t = fetch(server.url("missing"));
    EXPECT_EQ(t.httpStatus, 404);
    EXPECT_EQ(text(t.body), "<html>gone</html>");
}

TEST_F(DownloaderTest, FollowsRedirectsToHttpsOnly) {
    server.override("/moved", Behaviour::redirect(server.url("file.bin")));
    EXPECT_EQ(text(fetch(server.url("moved")).body), file);

    ContentServer plain(root.path());
    server.override("/downgrade", Behaviour::redirect(plain.url("file.bin")));
    Transfer t = fetch(server.url("downgrade"));
    EXPECT_FALSE(t.complete);
    EXPECT_TRUE(t.body.empty());
    EXPECT_TRUE(plain.requests().empty());

    EXPECT_FALSE(fetch(plain.url("file.bin")).complete);
    EXPECT_TRUE(plain.requests().empty());
}

TEST_F(DownloaderTest, TrustsNothingButItsBundle) {
    ContentServer foreign(root.path(), pki.foreignServer);
    ContentServer wrongName(root.path(), pki.wrongHost);
    // Even where the system's TLS defaults would trust the foreign root.
    TempDir system;
    writeText(system / "roots.pem", pki.foreignRoot.certPem());
    setenv("SSL_CERT_FILE", (system / "roots.pem").c_str(), 1);
    setenv("SSL_CERT_DIR", system.path().c_str(), 1);
    setenv("CURL_CA_BUNDLE", (system / "roots.pem").c_str(), 1);

    for (const std::string& url : {foreign.url("file.bin"), wrongName.url("file.bin")}) {
        Transfer t = fetch(url);
        EXPECT_FALSE(t.complete) << url;
        EXPECT_TRUE(t.body.empty()) << url;
        EXPECT_EQ(t.httpStatus, 0) << url;
    }
    // A downloader whose bundle did not load trusts no server at all.
    Downloader empty{std::span<const std::uint8_t>()};
    EXPECT_TRUE(empty.fetch(server.url("file.bin"), nullptr, nullptr, 1 << 20, TransferKind::File).body.empty());
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
    unsetenv("CURL_CA_BUNDLE");
}

TEST_F(DownloaderTest, AbortWith42KeepsTheBytesSoFar) {
    server.override("/slow", Behaviour::trickle(5));
    progress.abortAfter = 64;
    auto start = std::chrono::steady_clock::now();
    Transfer t = fetch(server.url("slow"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(t.complete);
    EXPECT_GE(t.body.size(), 64u);
    EXPECT_LT(t.body.size(), 4096u);
    EXPECT_EQ(text(t.body), std::string(t.body.size(), 'x'));
}

TEST_F(DownloaderTest, UnknownLengthReportsTotalZero) {
    server.override("/file.bin", Behaviour::of(Behaviour::Kind::Chunked));
    Transfer t = fetch(server.url("file.bin"));
    EXPECT_TRUE(t.complete);
    EXPECT_EQ(text(t.body), file);
    EXPECT_EQ(progress.maxTotal, 0);
}

TEST_F(DownloaderTest, EmptyAndCutBodies) {
    server.override("/empty", Behaviour::of(Behaviour::Kind::Empty));
    Transfer empty = fetch(server.url("empty"));
    EXPECT_TRUE(empty.complete);
    EXPECT_TRUE(empty.body.empty());

    server.override("/file.bin", Behaviour::of(Behaviour::Kind::Cut));
    Transfer cut = fetch(server.url("file.bin"));
    EXPECT_FALSE(cut.complete);
    EXPECT_EQ(text(cut.body), file.substr(0, file.size() / 2));
}

TEST_F(DownloaderTest, AStalledTransferFailsByTheLowSpeedRule) {
    server.override("/file.bin", Behaviour::of(Behaviour::Kind::Stall));
    auto start = std::chrono::steady_clock::now();
    Transfer t = fetch(server.url("file.bin"));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(t.complete);
    EXPECT_TRUE(t.body.empty());
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 15s);
}

TEST_F(DownloaderTest, ATrickleUnderAKilobyteASecondIsAStall) {
    server.override("/slow", Behaviour::trickle(50));  // 320 bytes a second: 13 s for the whole body
    auto start = std::chrono::steady_clock::now();
    Transfer t = fetch(server.url("slow"));
    EXPECT_FALSE(t.complete);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(DownloaderTest, DocumentsMustArriveWithinTheirTimeLimitFilesNeedNot) {
    writeText(root / "slow", std::string(8000, 's'));
    server.override("/slow", Behaviour::trickle(5));  // above the speed rule, about 3 s in all
    Downloader limited{bundle, TransferTimeouts{5, 2, 1024, 1}};
    Transfer document = limited.fetch(server.url("slow"), nullptr, nullptr, 1 << 20, TransferKind::Document);
    EXPECT_FALSE(document.complete);
    Transfer whole = limited.fetch(server.url("slow"), nullptr, nullptr, 1 << 20, TransferKind::File);
    EXPECT_TRUE(whole.complete);
    EXPECT_EQ(whole.body.size(), 8000u);
}

TEST_F(DownloaderTest, ABodyOverTheCapIsDropped) {
    Transfer t = fetch(server.url("file.bin"), 1000);
    EXPECT_FALSE(t.complete);
    EXPECT_TRUE(t.body.empty());
    server.override("/file.bin", Behaviour::of(Behaviour::Kind::Chunked));  // no length announced
    t = fetch(server.url("file.bin"), 1000);
    EXPECT_FALSE(t.complete);
    EXPECT_TRUE(t.body.empty());
}

TEST_F(DownloaderTest, TransfersReuseOneConnection) {
    for (int i = 0; i < 8; ++i) {
        Transfer t = fetch(server.url("file.bin"));
        ASSERT_TRUE(t.complete);
        ASSERT_EQ(text(t.body), file);
    }
    EXPECT_EQ(server.connections(), 1);

    // A connection the server ends is not taken again.
    server.override("/cut", Behaviour::of(Behaviour::Kind::Cut));
    EXPECT_FALSE(fetch(server.url("cut")).complete);
    Transfer after = fetch(server.url("file.bin"));
    EXPECT_TRUE(after.complete);
    EXPECT_EQ(text(after.body), file);
    EXPECT_EQ(server.connections(), 2);
}
