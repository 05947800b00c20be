// The downloader against a real HTTPS server on this machine.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "net/downloader.h"
#include "server/paced_server.h"
#include "support/content.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace {

// Carries figures between a test and the progress callback. The fixture holds one and passes its
// address as the opaque client pointer on every call made through its own fetch; the stream tests
// hand it over themselves. The callback writes calls and maxTotal, and the test sets abortAfter
// before the transfer starts. Nothing resets it between two transfers of one test, so the figures
// add up unless the test assigns a new Progress.
struct Progress {
    int calls = 0;
    // Starts below zero so that a reported total of 0, meaning no length was announced, differs
    // from a callback that never ran.
    std::int64_t maxTotal = -1;
    std::int64_t abortAfter = -1;  // bytes; -1: never abort
};

// Passed as a plain function pointer, so its state comes in through client, which must point to a
// live Progress. The limit is inclusive: with abortAfter at 64, a now of 63 goes on and 64 stops.
// An abortAfter of 0 would stop at the first call.
net::TransferVerdict recordProgress(void* client, std::int64_t total, std::int64_t now) {
    auto* progress = static_cast<Progress*>(client);
    ++progress->calls;
    progress->maxTotal = std::max(progress->maxTotal, total);
    return progress->abortAfter >= 0 && now >= progress->abortAfter ? net::TransferVerdict::Stop
                                                                    : net::TransferVerdict::GoOn;
}

std::string text(const base::ByteBuffer& body) {
    return std::string(body.begin(), body.end());
}

struct DownloaderTest : testing::Test {
    // Members are built in this order and torn down in reverse. The server takes root's path and
    // the downloader takes the bundle, so both must be declared above their users.
    TempDir root;
    const TestPki& pki = TestPki::get();
    // Kept as a member because some tests build a second downloader from it with other timeouts.
    base::ByteBuffer bundle = pki.bundle();
    ContentServer server{root.path(), pki.server};
    // The shipped speed rule, with a short stall window. After the server:
    // its kept-alive connections close before the server stops.
    net::Downloader downloader{bundle, net::TransferTimeouts{5, 2}};
    // 100003 bytes, well under the default cap of fetch. The odd length makes the halves and
    // remainders checked below exact: half is 50001 bytes, and the rest from 60000 is 40003.
    const std::string file = std::string(100000, 'k') + "end";
    Progress progress;

    void SetUp() override { writeText(root / "file.bin", file); }

    // Every call shares the fixture's progress. The default cap is 1 MiB, so only a test that
    // passes a smaller one runs into it.
    net::Transfer fetch(const std::string& url, std::size_t maxBytes = 1 << 20,
                        net::TransferKind kind = net::TransferKind::File) {
        return downloader.fetch(url, recordProgress, &progress, maxBytes, kind);
    }
};

}  // namespace

TEST_F(DownloaderTest, FetchesAWholeBodyWithProgress) {
    net::Transfer t = fetch(server.url("file.bin"));
    EXPECT_TRUE(t.complete);
    EXPECT_EQ(t.httpStatus, 200);
    EXPECT_EQ(text(t.body), file);
    EXPECT_GT(progress.calls, 0);
    // The announced length reaches the callback as the total; compare the chunked reply further
    // down, which gives 0.
    EXPECT_EQ(progress.maxTotal, static_cast<std::int64_t>(file.size()));
}

// A plain fetch hands over the error page as the body, so callers must look at httpStatus. A
// stream, by contrast, keeps such a page from its sink.
TEST_F(DownloaderTest, HttpErrorDeliversItsBody) {
    server.override("/missing", Behaviour::answer(404, "<html>gone</html>"));
    net::Transfer t = fetch(server.url("missing"));
    EXPECT_EQ(t.httpStatus, 404);
    EXPECT_EQ(text(t.body), "<html>gone</html>");
}

TEST_F(DownloaderTest, FollowsRedirectsToHttpsOnly) {
    server.override("/moved", Behaviour::redirect(server.url("file.bin")));
    EXPECT_EQ(text(fetch(server.url("moved")).body), file);

    // Built without a certificate, so it speaks plain HTTP. It serves the same directory, so a
    // followed downgrade would succeed and return the file.
    ContentServer plain(root.path());
    server.override("/downgrade", Behaviour::redirect(plain.url("file.bin")));
    net::Transfer t = fetch(server.url("downgrade"));
    EXPECT_FALSE(t.complete);
    EXPECT_TRUE(t.body.empty());
    // An empty request list shows that the redirect was turned down before anything was asked of
    // the plain server, not after its answer came.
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
    // The environment belongs to the whole process. The checks below are EXPECTs, which do not
    // return early, so the unsetenv calls at the end are reached even when one fails and later
    // tests do not inherit these values.
    setenv("SSL_CERT_FILE", (system / "roots.pem").c_str(), 1);
    setenv("SSL_CERT_DIR", system.path().c_str(), 1);
    setenv("CURL_CA_BUNDLE", (system / "roots.pem").c_str(), 1);

    for (const std::string& url : {foreign.url("file.bin"), wrongName.url("file.bin")}) {
        net::Transfer t = fetch(url);
        EXPECT_FALSE(t.complete) << url;
        EXPECT_TRUE(t.body.empty()) << url;
        // Status 0 means the transfer failed before any HTTP reply, as a refused handshake does.
        EXPECT_EQ(t.httpStatus, 0) << url;
    }
    // A downloader whose bundle did not load trusts no server at all.
    net::Downloader empty{std::span<const std::uint8_t>()};
    EXPECT_TRUE(empty.fetch(server.url("file.bin"), nullptr, nullptr, 1 << 20, net::TransferKind::File).body.empty());
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
    unsetenv("CURL_CA_BUNDLE");
}

// A stop from the callback ends the transfer as incomplete but leaves the received bytes in the
// body, unlike the cap, which drops them.
TEST_F(DownloaderTest, AbortWith42KeepsTheBytesSoFar) {
    server.override("/slow", Behaviour::trickle(5));
    progress.abortAfter = 64;
    auto start = std::chrono::steady_clock::now();
    net::Transfer t = fetch(server.url("slow"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(t.complete);
    EXPECT_GE(t.body.size(), 64u);
    // The upper bound shows the transfer stopped early: the whole trickled body takes about 13 s
    // at 320 bytes a second, some 4 KiB.
    EXPECT_LT(t.body.size(), 4096u);
    // The expected text is built from the body's own length, because where exactly the stop falls
    // depends on how the bytes arrive.
    EXPECT_EQ(text(t.body), std::string(t.body.size(), 'x'));
}

TEST_F(DownloaderTest, UnknownLengthReportsTotalZero) {
    server.override("/file.bin", Behaviour::of(Behaviour::Kind::Chunked));
    net::Transfer t = fetch(server.url("file.bin"));
    EXPECT_TRUE(t.complete);
    EXPECT_EQ(text(t.body), file);
    // Exactly 0, not the initial -1: the callback did run, and was told of no length at any call.
    EXPECT_EQ(progress.maxTotal, 0);
}

TEST_F(DownloaderTest, EmptyAndCutBodies) {
    server.override("/empty", Behaviour::of(Behaviour::Kind::Empty));
    net::Transfer empty = fetch(server.url("empty"));
    // An empty body can be a full success, so callers must judge by complete and not by the size.
    EXPECT_TRUE(empty.complete);
    EXPECT_TRUE(empty.body.empty());

    server.override("/file.bin", Behaviour::of(Behaviour::Kind::Cut));
    net::Transfer cut = fetch(server.url("file.bin"));
    EXPECT_FALSE(cut.complete);
    // The server ends after half the file, 100003 / 2 = 50001 bytes, and those bytes are kept
    // although the transfer failed.
    EXPECT_EQ(text(cut.body), file.substr(0, file.size() / 2));
}

TEST_F(DownloaderTest, AStalledTransferFailsByTheLowSpeedRule) {
    server.override("/file.bin", Behaviour::of(Behaviour::Kind::Stall));
    auto start = std::chrono::steady_clock::now();
    net::Transfer t = fetch(server.url("file.bin"));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(t.complete);
    EXPECT_TRUE(t.body.empty());
    // The fixture's stall window is 2 s, so an earlier failure would have some other cause. The
    // upper bound only rules out a transfer that hangs on.
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 15s);
}

TEST_F(DownloaderTest, ATrickleUnderAKilobyteASecondIsAStall) {
    server.override("/slow", Behaviour::trickle(50));  // 320 bytes a second: 13 s for the whole body
    auto start = std::chrono::steady_clock::now();
    net::Transfer t = fetch(server.url("slow"));
    EXPECT_FALSE(t.complete);
    // The bound must stay under the 13 s the whole body needs; otherwise a transfer that simply
    // ran to its end would pass this check.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(DownloaderTest, DocumentsMustArriveWithinTheirTimeLimitFilesNeedNot) {
    // Gives the trickle 8000 bytes to send. At a step of 5 instead of 50 it runs ten times as
    // fast, 3200 bytes a second, so it takes 2.5 s.
    writeText(root / "slow", std::string(8000, 's'));
    server.override("/slow", Behaviour::trickle(5));  // above the speed rule, about 3 s in all
    // The last figure is the time limit for documents, one second. The 2.5 s transfer exceeds it
    // as a Document, while the same transfer as a File is held to the speed rule alone and
    // completes.
    net::Downloader limited{bundle, net::TransferTimeouts{5, 2, 1024, 1}};
    net::Transfer document = limited.fetch(server.url("slow"), nullptr, nullptr, 1 << 20, net::TransferKind::Document);
    EXPECT_FALSE(document.complete);
    net::Transfer whole = limited.fetch(server.url("slow"), nullptr, nullptr, 1 << 20, net::TransferKind::File);
    EXPECT_TRUE(whole.complete);
    EXPECT_EQ(whole.body.size(), 8000u);
}

TEST_F(DownloaderTest, ABodyOverTheCapIsDropped) {
    // Here the reply announces 100003 bytes against a cap of 1000, so the length alone gives it
    // away. The chunked round below announces none, so the cap has to be enforced on the bytes as
    // they come.
    net::Transfer t = fetch(server.url("file.bin"), 1000);
    EXPECT_FALSE(t.complete);
    EXPECT_TRUE(t.body.empty());
    server.override("/file.bin", Behaviour::of(Behaviour::Kind::Chunked));  // no length announced
    t = fetch(server.url("file.bin"), 1000);
    EXPECT_FALSE(t.complete);
    EXPECT_TRUE(t.body.empty());
}

TEST_F(DownloaderTest, TransfersReuseOneConnection) {
    // ASSERT rather than EXPECT in this loop: after a failed transfer the connection count below
    // would mean nothing.
    for (int i = 0; i < 8; ++i) {
        net::Transfer t = fetch(server.url("file.bin"));
        ASSERT_TRUE(t.complete);
        ASSERT_EQ(text(t.body), file);
    }
    EXPECT_EQ(server.connections(), 1);

    // A connection the server ends is not taken again.
    server.override("/cut", Behaviour::of(Behaviour::Kind::Cut));
    EXPECT_FALSE(fetch(server.url("cut")).complete);
    net::Transfer after = fetch(server.url("file.bin"));
    EXPECT_TRUE(after.complete);
    EXPECT_EQ(text(after.body), file);
    // The count runs over the whole test. The eight fetches and the cut one share the first
    // connection, and the fetch after the cut opens the second.
    EXPECT_EQ(server.connections(), 2);
}

namespace {

// Records what a stream delivers; refuses after `refuseAfter` bytes.
struct Recorder : net::BodySink {
    // One entry per begin call, so its size tells whether the sink heard of a reply at all.
    std::vector<net::Reply> replies;
    std::string body;
    std::size_t refuseAfter = SIZE_MAX;
    bool begin(const net::Reply& reply) override {
        replies.push_back(reply);
        return true;
    }
    // Appends before it checks, so the piece that crosses the limit is still in body. Reaching the
    // limit exactly is accepted: with 1000, a total of 1000 goes on and 1001 refuses.
    bool write(const std::uint8_t* data, std::size_t size) override {
        body.append(reinterpret_cast<const char*>(data), size);
        return body.size() <= refuseAfter;
    }
};

}  // namespace

TEST_F(DownloaderTest, StreamsABodyAndResumesItWithAGuardedRange) {
    Recorder whole;
    net::StreamResult first = downloader.stream(server.url("file.bin"), {}, whole, recordProgress, &progress);
    EXPECT_EQ(first.end, net::StreamEnd::Complete);
    EXPECT_EQ(first.httpStatus, 200);
    EXPECT_EQ(whole.body, file);
    ASSERT_EQ(whole.replies.size(), 1u);
    EXPECT_EQ(whole.replies[0].start, 0);
    EXPECT_EQ(whole.replies[0].validator, ContentServer::etagOf(file));

    Recorder rest;
    // Without this reset the total left by the first stream would satisfy the maxTotal check
    // below, whatever the resumed one reported.
    progress = Progress();
    net::StreamResult resumed =
        downloader.stream(server.url("file.bin"), {60000, whole.replies[0].validator}, rest, recordProgress, &progress);
    EXPECT_EQ(resumed.end, net::StreamEnd::Complete);
    EXPECT_EQ(resumed.httpStatus, 206);
    // Only the missing 40003 bytes reach the sink; the caller joins them to the 60000 it already
    // has.
    EXPECT_EQ(rest.body, file.substr(60000));
    ASSERT_EQ(rest.replies.size(), 1u);
    EXPECT_EQ(rest.replies[0].start, 60000);
    EXPECT_EQ(progress.maxTotal, static_cast<std::int64_t>(file.size()));  // the whole file's figures
    auto seen = server.seen("/file.bin");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].range, "bytes=60000-");
    EXPECT_EQ(seen[1].ifRange, ContentServer::etagOf(file));

    Recorder stale;  // another validator: the whole file again
    EXPECT_EQ(downloader.stream(server.url("file.bin"), {60000, "\"other\""}, stale, nullptr, nullptr).httpStatus, 200);
    EXPECT_EQ(stale.body, file);
    // The request asked for 60000 but the reply starts at 0. A sink must place the bytes by the
    // reply's start and not by the offset it asked for, or it would append a whole file to a part.
    EXPECT_EQ(stale.replies.at(0).start, 0);
}

// A large stream whose sink has no room is handed nothing, and the group's
// other large stream runs on to its end meanwhile; with room again, the
// first gets its whole body.
TEST_F(DownloaderTest, ALargeStreamWhoseSinkHasNoRoomHoldsUpNoOther) {
    // 4 MiB in a pattern that repeats every 251 bytes, each value once per period. As 251 is
    // prime, a lost or swapped block of a power-of-two size shifts the pattern and shows in the
    // comparison.
    std::string big(4u << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 131) % 251);
    writeText(root / "big.bin", big);
    struct Held : Recorder {
        bool open = false;
        std::function<void()> wake;
        // Returning 0 is a promise to call wakeWhenRoom later, so the callback is stored before
        // the answer is given. Once open, there is no limit.
        std::size_t room(const std::function<void()>& wakeWhenRoom) override {
            if (open)
                return SIZE_MAX;
            wake = wakeWhenRoom;
            return 0;
        }
    } held;
    Recorder other;
    // One request first: the test server's library sets itself up on its
    // first one, out of the thread sanitizer's sight.
    ASSERT_TRUE(fetch(server.url("file.bin")).complete);
    // Declared after both sinks, so it is destroyed before them, also when an ASSERT below leaves
    // the test early.
    net::Downloader::Group group(downloader, 4);
    ASSERT_TRUE(group.start(1, server.url("big.bin"), {}, held, nullptr, nullptr, net::BodySize::Large));
    ASSERT_TRUE(group.start(2, server.url("big.bin"), {}, other, nullptr, nullptr, net::BodySize::Large));
    std::map<int, net::StreamResult> ended;
    // The held stream is opened once the other has ended and the held one
    // has been asked for room: on a busy machine its first bytes may come
    // only after the other's last.
    while (ended.size() < 2) {
        // Each round returns only the streams that ended in it, as tag and result, so the map
        // gathers them over several rounds.
        for (auto& [tag, result] : group.run(1000))
            ended[tag] = result;
        // An empty wake means the held sink has not been asked for room yet, and calling it would
        // throw. The check on open makes this happen once.
        if (ended.count(2) > 0 && !held.open && held.wake) {
            EXPECT_EQ(held.body.size(), 0u);
            // Open first, then wake: if the wake leads to a new question for room, the answer must
            // no longer be 0.
            held.open = true;
            held.wake();
        }
    }
    EXPECT_EQ(ended[2].end, net::StreamEnd::Complete);
    EXPECT_EQ(other.body, big);
    EXPECT_EQ(ended[1].end, net::StreamEnd::Complete);
    EXPECT_EQ(held.body, big);
}

// Runs one table of endings. An HTTP error counts as Complete, since the exchange itself finished;
// a cut or stalled transfer is Transient, an untrusted certificate Permanent, and a sink that
// returns false gives Refused.
TEST_F(DownloaderTest, StreamsEndInWaysTheCallerCanTellApart) {
    ContentServer foreign(root.path(), pki.foreignServer);
    Behaviour busy = Behaviour::answer(503, "<html>busy</html>");
    busy.retryAfter = "7";
    Behaviour dated = Behaviour::answer(429, "<html>slow down</html>");
    dated.retryAfter = "Fri, 31 Dec 1999 23:59:59 GMT";  // in the past: no wait
    server.override("/busy", busy);
    server.override("/dated", dated);
    server.override("/missing", Behaviour::answer(404, "<html>gone</html>"));
    server.override("/empty", Behaviour::of(Behaviour::Kind::Empty));
    server.override("/cut", Behaviour::of(Behaviour::Kind::Cut));
    server.override("/stall", Behaviour::of(Behaviour::Kind::Stall));
    struct Case {
        std::string url;
        std::size_t refuseAfter;
        net::StreamEnd end;
        long status;
        // Seconds to wait; -1 when the reply named no time, which differs from 0 for a time
        // already past.
        std::int64_t retryAfter;
        std::size_t begun;  // replies the sink heard of
    };
    // The stalled reply has status 200 yet its sink hears of nothing, while the empty one is begun
    // once. Headers alone therefore do not begin a sink.
    const Case cases[] = {
        {server.url("busy"), SIZE_MAX, net::StreamEnd::Complete, 503, 7, 0},
        {server.url("dated"), SIZE_MAX, net::StreamEnd::Complete, 429, 0, 0},
        {server.url("missing"), SIZE_MAX, net::StreamEnd::Complete, 404, -1, 0},
        {server.url("empty"), SIZE_MAX, net::StreamEnd::Complete, 200, -1, 1},
        {server.url("file.bin"), 1000, net::StreamEnd::Refused, 200, -1, 1},
        {server.url("cut"), SIZE_MAX, net::StreamEnd::Transient, 200, -1, 1},
        {server.url("stall"), SIZE_MAX, net::StreamEnd::Transient, 200, -1, 0},
        {foreign.url("file.bin"), SIZE_MAX, net::StreamEnd::Permanent, 0, -1, 0},
    };
    for (const Case& c : cases) {
        Recorder sink;
        sink.refuseAfter = c.refuseAfter;
        net::StreamResult result = downloader.stream(c.url, {}, sink, nullptr, nullptr);
        EXPECT_EQ(result.end, c.end) << c.url;
        EXPECT_EQ(result.httpStatus, c.status) << c.url;
        EXPECT_EQ(result.retryAfterSeconds, c.retryAfter) << c.url;
        EXPECT_EQ(sink.replies.size(), c.begun) << c.url;
        if (c.status != 200) {
            EXPECT_TRUE(sink.body.empty()) << c.url;  // an error page is no content
        }
    }
}

// A date has a resolution of one second, so a file could change again within the second it names.
// It counts as a validator only when the reply's Date is later: 10:00:00 passes against 10:00:01
// but not against 10:00:00. A weak ETag rules out the date as well, even one an hour old.
TEST_F(DownloaderTest, OnlyAStrongValidatorGuardsARange) {
    const std::string modified = "Mon, 14 Dec 2026 10:00:00 GMT";
    struct Case {
        const char* name;
        std::string etag;  // none when empty
        std::string lastModified;
        std::string date;
        std::string validator;  // what a resumed request may send as If-Range
    };
    const Case cases[] = {
        {"a strong ETag", "\"v1\"", modified, "", "\"v1\""},
        {"a weak ETag: no date either", "W/\"v1\"", modified, "Mon, 14 Dec 2026 11:00:00 GMT", ""},
        {"a date a second older than the reply", "", modified, "Mon, 14 Dec 2026 10:00:01 GMT", modified},
        {"a date of the reply's own second", "", modified, modified, ""},
        {"a date without the reply's", "", modified, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Behaviour whole = Behaviour::of(Behaviour::Kind::Whole);
        whole.etag = c.etag;
        // Leaves the header out when the table has no ETag, so that the choice falls to the dates.
        whole.sendEtag = !c.etag.empty();
        whole.lastModified = c.lastModified;
        whole.date = c.date;
        server.override("/file.bin", whole);
        Recorder sink;
        EXPECT_EQ(downloader.stream(server.url("file.bin"), {}, sink, nullptr, nullptr).end, net::StreamEnd::Complete);
        ASSERT_EQ(sink.replies.size(), 1u);
        EXPECT_EQ(sink.replies[0].validator, c.validator);
    }
}

TEST_F(DownloaderTest, ReplyHeadersMustArriveWithinTheirOwnDeadline) {
    // Headers a byte every 5 ms: whole after some 10 s, well inside the
    // stall window, but past their deadline of one second.
    std::string headers = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n";
    // Starts at 36 bytes and grows by 53 a line, so 38 lines give 2050 bytes, or about 10 s at 5
    // ms each.
    while (headers.size() < 2000)
        headers += "X-Padding: " + std::string(40, 'p') + "\r\n";
    PacedServer slow(pki.server, headers + "\r\nhello", 1, 5ms);
    net::TransferTimeouts timeouts;
    // Only this limit is changed; the others keep their defaults, so that the header deadline is
    // the one to strike.
    timeouts.headerSeconds = 1;
    net::Downloader patient{bundle, timeouts};
    Recorder sink;
    net::StreamResult result = patient.stream(slow.url("file.bin"), {}, sink, nullptr, nullptr);
    EXPECT_EQ(result.end, net::StreamEnd::Transient);  // tried again, like any transfer cut short
    // Transient alone would also fit a stall, so the message is checked to tell which limit ended
    // the transfer.
    EXPECT_NE(result.error.find("no reply headers within 1 s"), std::string::npos) << result.error;
    EXPECT_TRUE(sink.replies.empty());
    // In one second about 200 of the 2050 header bytes go out, so the client must have left before
    // the headers were whole.
    EXPECT_LT(slow.sent(), headers.size());
}
