// Mirrors against two local HTTPS content servers: whatever is wrong with the
// first, the run ends from the second, and the log names it.
#include <filesystem>
#include <optional>

#include "support/update_fixture.h"

namespace fs = std::filesystem;

namespace {

const std::string launcherManifestPath = "/kzpnew/launcher/manifest.json";
const std::string gameManifestPath = "/kzpnew/game/manifest.json";
const std::string gameFilePath = "/kzpnew/game/data/a.dat.kzp";

struct Mirrored : UpdateFixture {
    // The first mirror: the same tree, copied, served by a server of its own.
    TempDir firstRoot;
    ContentServer first{firstRoot.path(), pki.server};

    // The shipped limits but for the wait on a reply: a stalled mirror is
    // left after this, and the shipped 20 s would only make the test longer.
    net::TransferTimeouts stalledAfter() const {
        net::TransferTimeouts timeouts;
        timeouts.headerSeconds = 2;
        return timeouts;
    }

    void publishOnBoth() {
        tree.publishGame({{"a.dat", "alpha"}, {"b.dat", "beta"}});
        fs::copy(serverRoot.path(), firstRoot.path(), fs::copy_options::recursive);
    }
    void useMirrors(const std::string& firstBase) {
        baseUrl = firstBase;
        mirrors = {{server.url("kzpnew/launcher/"), server.url("kzpnew/game/")}};
    }
};

}  // namespace

TEST_F(Mirrored, TheRunEndsFromTheSecondMirrorWhateverTheFirstDoes) {
    enum class First { Serves, Refuses, Stalls, Answers503, Tampered };
    struct Case {
        const char* name;
        First first;
        const char* loggedFault;  // in the line that names the second mirror; null: no move
    };
    const Case cases[] = {
        {"first serves", First::Serves, nullptr},
        {"first refuses connections", First::Refuses, "no answer"},
        {"first accepts and never answers", First::Stalls, "no reply within 2 s"},
        {"first answers 503", First::Answers503, "HTTP 503"},
        {"first serves tampered bytes", First::Tampered, "a.dat"},
    };
    publishOnBoth();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(install / "DataNew");
        first.clearOverrides();
        first.clearRequests();
        server.clearRequests();
        const std::size_t logFrom = logText().size();
        // Nothing listens on port 1: a connection there is refused.
        useMirrors(c.first == First::Refuses ? "https://localhost:1/" : first.url());
        switch (c.first) {
        case First::Stalls: first.override(launcherManifestPath, Behaviour::of(Behaviour::Kind::Silent)); break;
        case First::Answers503:
            for (const std::string& path : {launcherManifestPath, gameManifestPath, gameFilePath})
                first.override(path, Behaviour::answer(503, "busy"));
            break;
        case First::Tampered: first.override(gameFilePath, Behaviour::answer(200, zstdFrame("omega"))); break;
        default: break;
        }
        net::Downloader transfers{bundle, stalledAfter()};
        Outcome result = runWith(transfers, {}, {});
        first.clearOverrides();  // a silent request waits for this

        EXPECT_EQ(result.status, L"Done!");
        EXPECT_EQ(installed("a.dat"), "alpha");
        EXPECT_EQ(installed("b.dat"), "beta");
        const std::string log = logText().substr(logFrom);
        const std::string firstName = baseUrl + "kzpnew/launcher/ (1 of 2)";
        EXPECT_NE(log.find("Mirror: " + firstName), std::string::npos) << log;
        if (!c.loggedFault) {
            EXPECT_TRUE(server.requests().empty());
            EXPECT_EQ(log.find("now "), std::string::npos) << log;
            continue;
        }
        const std::string moved = "Mirror: " + baseUrl + "kzpnew/launcher/ failed (";
        const std::size_t at = log.find(moved);
        ASSERT_NE(at, std::string::npos) << log;
        const std::string line = log.substr(at, log.find('\n', at) - at);
        EXPECT_NE(line.find(c.loggedFault), std::string::npos) << line;
        EXPECT_NE(line.find("now " + server.url("kzpnew/launcher/") + " (2 of 2)"), std::string::npos) << line;
        // Once moved, the rest of the run stays on the second.
        EXPECT_EQ(log.find("now ", log.find("now ") + 1), std::string::npos) << log;
        EXPECT_FALSE(gameFileRequests().empty());
    }
}

TEST(Mirrors, AUrlBelowABaseMovesWithTheMirrorAndTheLogNamesNoCredentials) {
    update::UpdateSettings settings{"v", "https://a.test/l/", "https://a.test/l/game/", "Launcher"};
    settings.mirrors = {{"https://user:secret@b.test/x/", "https://b.test/y/"}};
    update::Mirrors mirrors(settings);
    struct Case {
        const char* url;
        const char* first;   // where it is fetched from the first mirror
        const char* second;  // and once the run moved to the second
    };
    const Case cases[] = {
        {"https://a.test/l/manifest.json", "https://a.test/l/manifest.json",
         "https://user:secret@b.test/x/manifest.json"},
        // The longer base holds it: the game's, though the launcher's holds it too.
        {"https://a.test/l/game/data/a.kzp", "https://a.test/l/game/data/a.kzp", "https://b.test/y/data/a.kzp"},
        {"https://elsewhere.test/l/news.webp", "https://elsewhere.test/l/news.webp",
         "https://elsewhere.test/l/news.webp"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mirrors.locate(c.url), c.first) << c.url;
    EXPECT_TRUE(mirrors.fallBack(0, "down"));
    EXPECT_EQ(mirrors.current(), 1u);
    for (const Case& c : cases)
        EXPECT_EQ(mirrors.locate(c.url), c.second) << c.url;
    // A request sent before the move goes again at once, to the second.
    EXPECT_TRUE(mirrors.fallBack(0, "down"));
    EXPECT_EQ(mirrors.current(), 1u);
    // The last mirror's faults are the usual retries'.
    EXPECT_FALSE(mirrors.fallBack(1, "down too"));
    EXPECT_EQ(update::mirrorName("https://user:secret@b.test/x/"), "https://b.test/x/");
    EXPECT_EQ(update::mirrorName("https://b.test/x@y/"), "https://b.test/x@y/");
}
