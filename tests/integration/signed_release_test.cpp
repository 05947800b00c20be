// Signed releases against the local HTTPS content server: what a server, CDN
// or bucket in an attacker's hands can offer, and that none of it changes a
// byte on disk.
#include <filesystem>
#include <map>
#include <set>

#include "base/hash.h"
#include "base/tree_hash.h"
#include "support/install_records.h"
#include "support/signed_release.h"
#include "support/update_fixture.h"
#include "update/game/place_journal.h"
#include "update/status_text.h"

namespace fs = std::filesystem;

namespace {

// Holds the three texts as publish() wrote them to the server. release() signs from these copies,
// not from the server tree, so a test that edits a manifest has to change both, or the release
// would cover a text the server does not serve.
struct Published {
    std::string launcherManifest;
    std::string gameManifest;
    std::string news;
};

// Gives each test a studio with its own keys and a launcher that trusts that studio's root.
// Publishing takes two steps: publish() writes the files and manifests, then sign() puts a release
// document beside them. Between the two a test can make the server disagree with what is signed.
class SignedReleases : public UpdateFixture {
protected:
    TestStudio studio;

    void SetUp() override {
        UpdateFixture::SetUp();
        // Comes after the base SetUp so that the studio's root is the one in force. A test that
        // wants an installation made without signatures sets root back to empty itself.
        root = studio.trustedRoot();
    }

    // The two hashes are taken over the plain content, while size is the length of the compressed
    // frame that is transferred. Passing blake2b lists a digest of other bytes beside the XXH3 of
    // this content, which is how a test builds an entry whose two hashes disagree.
    static std::string entry(const std::string& path, const std::string& content, const std::string& compressed,
                             std::optional<base::CryptoHash> blake2b = {}) {
        base::CryptoHash hash = blake2b ? *blake2b : base::cryptoHashBuffer(content.data(), content.size());
        return "{\"path\": " + jsonString(path) +
               ", \"hash\": " + std::to_string(base::hashBuffer(content.data(), content.size())) + ", \"blake2b\": \"" +
               base::toHex(hash) + "\", \"size\": " + std::to_string(compressed.size()) + "}";
    }

    // A game build on the server as the publisher writes it, with manifests
    // carrying cryptographic hashes; not yet signed.
    Published publish(const std::map<std::string, std::string>& files, const std::string& launcherVersion = version,
                      const std::string& launcherExe = "") {
        // Files from an earlier publish() stay in the tree; only paths named again are
        // overwritten, and the manifest lists this call's files alone. The comma is left out only
        // while the text still ends in the opening bracket, that is, before the first entry.
        std::string json = "{\"files\": [";
        for (const auto& [path, content] : files) {
            std::string compressed = zstdFrame(content);
            tree.write("kzpnew/game/data/" + path + ".kzp", compressed);
            json += (json.back() == '[' ? "" : ", ") + entry(path, content, compressed);
        }
        Published published;
        // The manifest ends in exactly these two characters. The tree hash test counts on that
        // when it inserts one more entry two characters before the end.
        published.gameManifest = json + "]}";
        tree.write("kzpnew/game/manifest.json", published.gameManifest);
        // launcherExe only feeds the two hashes; nothing is written at the download address. With
        // the default it is empty and the hashes are those of zero bytes, so a test that wants the
        // launcher fetched must put an executable there itself.
        published.launcherManifest =
            "{\"version\": " + jsonString(launcherVersion) +
            ", \"hash\": " + std::to_string(base::hashBuffer(launcherExe.data(), launcherExe.size())) +
            ", \"blake2b\": \"" + base::toHex(base::cryptoHashBuffer(launcherExe.data(), launcherExe.size())) +
            "\", \"downloadUrl\": " + jsonString(server.url("kzpnew/launcher/Launcher_new")) + "}";
        tree.write("kzpnew/launcher/manifest.json", published.launcherManifest);
        published.news = R"({"news": []})";
        tree.write("kzpnew/launcher/data.json", published.news);
        return published;
    }
    // An expiry of 0 stands for the studio's far future, so a test about expiry has to pass a real
    // time, such as now minus 60 seconds.
    content::ReleaseText release(const Published& p, std::uint64_t number, std::int64_t expires = 0) const {
        return TestStudio::text(number, expires ? expires : studio.farFuture, p.launcherManifest, p.gameManifest,
                                &p.news);
    }
    // Only puts the document in place. The signatures are made in studio.document(), so one signed
    // earlier can be kept as text and served again later, as the rollback and mirror tests do.
    void sign(const std::string& document) { tree.write("kzpnew/launcher/release.json", document); }

    // Every file of the installation and what it holds, apart from the
    // launcher's memory of when it last read each (the install state).
    std::map<std::string, std::string> onDisk() const {
        // Keyed by path relative to the installation with the whole content as value, so comparing
        // two of these maps shows an added, a removed and a changed file alike. Empty directories
        // do not appear.
        std::map<std::string, std::string> found;
        for (const auto& item : fs::recursive_directory_iterator(install.path()))
            if (item.is_regular_file() && item.path().filename() != update::installStateFileName)
                found[fs::relative(item.path(), install.path()).string()] = readText(item.path());
        return found;
    }
};

}  // namespace

TEST_F(SignedReleases, ASignedReleaseInstallsAndIsRemembered) {
    Published p = publish({{"VelLauncher.exe", "starter"}, {"a.dat", std::string(3 << 20, 'a')}});
    sign(studio.document(release(p, 1)));
    std::atomic<int> newsRuns{0};
    // The callback is handed a stage during the pass; counting its calls shows that it ran exactly
    // once, neither skipped nor repeated.
    Outcome result = run([&](update::StageContext&) { ++newsRuns; });
    EXPECT_EQ(newsRuns.load(), 1);
    EXPECT_EQ(result.status, L"Done!");
    EXPECT_TRUE(result.gameReady);
    EXPECT_TRUE(result.launcherReady);
    EXPECT_EQ(installed("VelLauncher.exe"), "starter");
    EXPECT_EQ(installed("a.dat"), std::string(3 << 20, 'a'));
    // Reads back what the launcher keeps between starts. The refusal of an older release in the
    // next test rests on this remembered version.
    auto state = content::readReleaseState(bytesOf(readText(install / "ReleaseState.json")));
    ASSERT_TRUE(state);
    EXPECT_EQ(state->releaseVersion, 1u);
    EXPECT_TRUE(state->gameComplete);
    EXPECT_NE(logText().find("Release: version 1 verified"), std::string::npos);
}

// One installation goes through all the cases and must come out of each unchanged. Since the
// snapshot is taken once, a case that did alter a file would make the later ones fail too; look at
// the first failure.
TEST_F(SignedReleases, EveryAttackIsRefusedWithItsMessageAndChangesNothing) {
    // The player holds release 2 of a complete game (its starter installed
    // and then lost, so a new one would be fetched).
    Published v1 = publish({{"VelLauncher.exe", "starter"}, {"a.dat", "alpha"}});
    const std::string release1 = studio.document(release(v1, 1));
    Published v2 = publish({{"VelLauncher.exe", "starter"}, {"a.dat", "alpha 2"}});
    // These keys are version 2, and the pass below makes the launcher remember them. That is what
    // turns the later case with keys of version 1 into one with keys older than seen.
    const std::string release2 = studio.document(release(v2, 2), studio.keys(2));
    sign(release2);
    ASSERT_EQ(run().status, L"Done!");
    // The removal must come before the snapshot, or the snapshot would list the starter and no
    // comparison below could hold. With the starter gone, a pass that accepted the server's offer
    // would have a file to fetch, so the check for no game requests means something.
    fs::remove(install / "DataNew" / "VelLauncher.exe");
    const auto before = onDisk();

    const base::SecretKey stranger = base::newSecretKey();
    const std::string evil = "MZ evil program";
    // Takes the last signature in the document: 8 is the length of the searched text, and 128 hex
    // digits are the 64 bytes of one signature.
    std::string goodSignature = release2.substr(release2.rfind("\"sig\": \"") + 8, 128);
    // The change to the server is a function, not done while the table is built, because each must
    // run after the loop has put a good release 2 back.
    struct Case {
        const char* name;
        std::function<void()> attack;
        const wchar_t* status;
    };
    const Case cases[] = {
        {"the starter replaced, its XXH3 updated",
         [&] {
             // publish() recomputes the whole manifest, so both hashes of the starter match the
             // replaced file. Only the release document, still that of release 2, does not cover
             // the new manifest.
             publish({{"VelLauncher.exe", evil}, {"a.dat", "alpha 2"}});
         },
         update::statusText::releaseNotVerified},
        {"the launcher manifest naming another executable",
         [&] {
             tree.write("kzpnew/launcher/Launcher_new", evil);
             // The manifest's hash does match the executable placed at the address it names, so
             // the hash alone would let it through. The loop also checks that the executable is
             // not even requested.
             tree.writeLauncherManifest("v-evil", base::hashBuffer(evil.data(), evil.size()),
                                        server.url("kzpnew/launcher/Launcher_new"));
         },
         update::statusText::releaseNotVerified},
        {"a rollback to an older signed release",
         [&] {
             // Files, manifests and document all belong to release 1 and agree with one another.
             // What gives the rollback away is the number, 1 against the remembered 2.
             publish({{"VelLauncher.exe", "starter"}, {"a.dat", "alpha"}}), sign(release1);
         },
         update::statusText::releaseOlder},
        {"an expired release",
         [&] { sign(studio.document(release(v2, 3, update::unixSecondsNow() - 60), studio.keys(2))); },
         update::statusText::releaseExpired},
        {"a new game manifest under the old release document",
         [&] {
             // The loop has just signed release 2, and this case leaves that document alone, so
             // the signed text and the served manifest differ by one file's content.
             publish({{"VelLauncher.exe", "starter"}, {"a.dat", "alpha 3"}});
         },
         update::statusText::releaseNotVerified},
        {"signed by a key root did not sign",
         [&] { sign(studio.document(release(v2, 3), studio.keys(2), {}, &stranger)); },
         update::statusText::releaseNotVerified},
        {"signed by a revoked release key (its keys older than seen)",
         [&] { sign(studio.document(release(v2, 3), studio.keys(1))); }, update::statusText::releaseNotVerified},
        {"a release document without end",
         [&] { server.override("/kzpnew/launcher/release.json", Behaviour::endless(std::string(65536, '['))); },
         update::statusText::releaseNotVerified},
        {"a truncated signature",
         [&] {
             // Leaves 100 of the 128 digits and the rest of the document untouched, so the length
             // of the signature is all that is wrong.
             std::string cut = release2;
             sign(cut.replace(cut.find(goodSignature), 128, goodSignature.substr(0, 100)));
         },
         update::statusText::releaseNotVerified},
        {"no release at all", [&] { fs::remove(serverRoot / "kzpnew/launcher/release.json"); },
         update::statusText::releaseNotVerified},
        {"keys of a root this launcher cannot reach, named so by its own root",
         [&] { sign(studio.document(release(v2, 3), studio.keys(3, 0, 2))); }, update::statusText::launcherTooOld},
        {"keys claiming a root this launcher cannot reach, signed by a stranger",
         [&] { sign(studio.document(release(v2, 3), studio.keys(3, 0, 2, &stranger))); },
         update::statusText::releaseNotVerified},
        {"unsigned keys claiming root 99",
         [&] {
             // Goes with the two cases above: a claim to need a newer root leads to the message
             // that the launcher is too old only when the launcher's own root signed it. Signed by
             // a stranger or by nobody, the same claim is just not verified, so outsiders cannot
             // make players believe that their launcher is outdated.
             content::SignedPart keys = studio.keys(3, 0, 99);
             keys.signatures.clear();
             sign(studio.document(release(v2, 3), keys));
         },
         update::statusText::releaseNotVerified},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the previous case in full: publish() rewrites files and both manifests, sign()
        // brings back a changed or deleted document, and clearing the overrides ends the endless
        // reply. This has to come before the next change, or it would wipe that out.
        publish({{"VelLauncher.exe", "starter"}, {"a.dat", "alpha 2"}});
        sign(release2);
        server.clearOverrides();
        c.attack();
        // Cleared last before the run, so the request checks below see this pass alone.
        server.clearRequests();
        Outcome result = run();
        EXPECT_EQ(result.status, c.status);
        // Complete once, but its starter is gone: Play would start nothing
        // (OfflinePlayIsOfferedOnlyWhenTheStarterIsThere: with it, Play stays).
        EXPECT_FALSE(result.gameReady);
        const auto after = onDisk();
        EXPECT_TRUE(after == before);
        // The comparison above already decides the case; this loop names the path that was added
        // or changed. A file that vanished is caught only by the comparison.
        for (const auto& [path, content] : after)
            EXPECT_TRUE(before.count(path) && before.at(path) == content) << path;
        EXPECT_TRUE(gameFileRequests().empty());
        for (const std::string& request : server.requests())
            EXPECT_EQ(request.find("Launcher_new"), std::string::npos);
    }
    // What the server could push into buffers before the launcher stopped reading.
    EXPECT_LT(server.sent("/kzpnew/launcher/release.json"), 16u * content::maxReleaseDocumentBytes);
}

// The manifest is properly signed, so the refusal has to come from checking each file's content.
// One file of 5 bytes and one of 2 MiB are used, and both must fail.
TEST_F(SignedReleases, AFileThatMatchesItsXxh3ButNotItsCryptographicHashIsNotInstalled) {
    Published p = publish({{"a.dat", "alpha"}, {"b.dat", std::string(2 << 20, 'b')}});
    // The manifest, as signed, binds other content than the server holds.
    std::string forged = p.gameManifest;
    for (const std::string& content : {std::string("alpha"), std::string(2 << 20, 'b')}) {
        std::string hex = base::toHex(base::cryptoHashBuffer(content.data(), content.size()));
        // Swaps 64 hex digits for 64 others, so the manifest stays well formed. The XXH3 and size
        // fields keep their values and still match what the server sends.
        forged.replace(forged.find(hex), 64, base::toHex(base::cryptoHashBuffer("other", 5)));
    }
    tree.write("kzpnew/game/manifest.json", forged);
    // Without this the release would sign the manifest as first published, and the pass would end
    // at the manifest instead of reaching the files.
    p.gameManifest = forged;
    sign(studio.document(release(p, 1)));
    Outcome result = run();
    EXPECT_EQ(result.status, update::statusText::gameFilesFailed(2));
    EXPECT_FALSE(result.gameReady);
    EXPECT_FALSE(exists("a.dat"));
    EXPECT_FALSE(exists("b.dat"));
    EXPECT_NE(logText().find("cryptographic hash mismatch"), std::string::npos);
}

// The sizes a release signs are exact: no slack as for unsigned content.
TEST_F(SignedReleases, ABodyLongerThanItsSignedSizeIsNotInstalled) {
    const std::string content = "alpha";
    Published p = publish({{"a.dat", content}});
    // The signed size is made one byte less than the frame the server sends. The hashes still fit
    // the content, so only the length can cause the refusal, and the log line checked at the end
    // confirms that it did.
    const std::string size = "\"size\": " + std::to_string(zstdFrame(content).size());
    p.gameManifest.replace(p.gameManifest.find(size), size.size(),
                           "\"size\": " + std::to_string(zstdFrame(content).size() - 1));
    tree.write("kzpnew/game/manifest.json", p.gameManifest);
    sign(studio.document(release(p, 1)));
    EXPECT_EQ(run().status, update::statusText::gameFilesFailed(1));
    EXPECT_FALSE(exists("a.dat"));
    EXPECT_NE(logText().find("Failed: a.dat: longer than its listed size\n"), std::string::npos) << logText();
}

TEST_F(SignedReleases, UnsignedEntriesAreNotInstalledUnderASignedRelease) {
    // Signs a manifest whose entries lack a BLAKE2b. The texts are read back from the server
    // because publishGame() wrote them itself, and the release must cover those very bytes.
    tree.publishGame({{"a.dat", "alpha"}});  // no cryptographic hashes
    Published p;
    p.gameManifest = readText(serverRoot / "kzpnew/game/manifest.json");
    p.launcherManifest = readText(serverRoot / "kzpnew/launcher/manifest.json");
    p.news = "{}";
    tree.write("kzpnew/launcher/data.json", p.news);
    sign(studio.document(release(p, 1)));
    Outcome result = run();
    EXPECT_EQ(result.status, update::statusText::gameFilesFailed(1));
    EXPECT_FALSE(exists("a.dat"));
    // The entry is turned down from the manifest alone, before anything is downloaded for it.
    EXPECT_TRUE(gameFileRequests().empty());
}

TEST_F(SignedReleases, ARootRotatedWithBothSignaturesIsAcceptedAndOneWithoutTheOldIsNot) {
    Published p = publish({{"a.dat", "alpha"}});
    const base::SecretKey newRoot = base::newSecretKey();
    // Builds version 2 of the root, naming the new key. The new key signs in both variants;
    // whether the old root signs as well is the only difference between the two passes.
    auto rotation = [&](bool oldSigns) {
        content::SignedPart part{content::writeRootText({2, {base::publicKeyOf(newRoot)}}), {}};
        if (oldSigns)
            content::addSignature(part, studio.root);
        content::addSignature(part, newRoot);
        return part;
    };
    // The release keys name root 2 and are signed by the new root, so they can be accepted only if
    // the launcher first moves from its own root to version 2 through the rotation handed along.
    sign(studio.document(release(p, 1), studio.keys(1, 0, 2, &newRoot), {rotation(false)}));
    Outcome refused = run();
    EXPECT_EQ(refused.status, update::statusText::releaseNotVerified);
    EXPECT_FALSE(refused.gameReady);  // never complete: nothing to play
    EXPECT_FALSE(exists("a.dat"));

    // The same installation is used again, so this also shows that the refused pass left nothing
    // behind that stands in the way of a proper rotation.
    sign(studio.document(release(p, 1), studio.keys(1, 0, 2, &newRoot), {rotation(true)}));
    Outcome accepted = run();
    EXPECT_EQ(accepted.status, L"Done!");
    EXPECT_EQ(installed("a.dat"), "alpha");
    auto state = content::readReleaseState(bytesOf(readText(install / "ReleaseState.json")));
    ASSERT_TRUE(state && state->root);
    // The new root is kept in the state, so the step from the old one is remembered after the
    // pass.
    EXPECT_EQ(state->root->version, 2u);
}

TEST_F(SignedReleases, AServerOutOfReachIsNoRefusalYetChangesNothing) {
    Published p = publish({{"VelLauncher.exe", "starter"}, {"a.dat", "alpha"}});
    sign(studio.document(release(p, 1)));
    ASSERT_EQ(run().status, L"Done!");
    const auto before = onDisk();
    // A port that a server held a moment ago: nothing answers there now.
    std::optional<ContentServer> gone;
    gone.emplace(serverRoot.path(), pki.server);
    // The address has to be read while the server exists; the reset after it closes the port.
    baseUrl = gone->url();
    gone.reset();
    Outcome result = run();
    // The status speaks of a failed check, not of a release that could not be verified: nothing
    // was offered, so nothing was refused, and the complete game stays playable.
    EXPECT_EQ(result.status, update::statusText::launcherCheckFailed);
    EXPECT_TRUE(result.gameReady);
    EXPECT_TRUE(onDisk() == before);
}

TEST_F(SignedReleases, AGameServerThatNeverAnswersEndsThePassAndWhatWasCompleteStaysPlayable) {
    // Uses the default number of parallel transfers from the settings, since the limit on files
    // tried further down should hold for that number.
    transfersAtOnce = update::UpdateSettings{}.transfersAtOnce;
    // The shipped deadline for a reply's headers (20 s), for each of a
    // file's four attempts, would make this a test of minutes; it is what
    // ends each attempt at any length.
    net::Downloader transfers{bundle, net::TransferTimeouts{5, 2, 1, 120, 1}};
    // Makes 21 files. The starter is the same in each release while the 20 others carry the
    // release number, so going from release 1 to 2 leaves those 20 to fetch.
    auto build = [](int release) {
        std::map<std::string, std::string> files{{"VelLauncher.exe", "starter"}};  // what Play starts
        for (int i = 0; i < 20; ++i)
            files["f" + std::to_string(i) + ".dat"] =
                "file " + std::to_string(i) + " of release " + std::to_string(release);
        return files;
    };
    // Looks at the game folder only, because the pass may write its release state beside it even
    // when no game file arrives.
    auto game = [&] {
        std::map<std::string, std::string> found;
        for (const auto& [path, content] : onDisk())
            if (path.rfind("DataNew", 0) == 0)
                found[path] = content;
        return found;
    };
    // Only the game files go silent. The release document and the manifests are still answered, so
    // the pass gets as far as the downloads before it meets the silence.
    auto silence = [&](const std::map<std::string, std::string>& files) {
        for (const auto& [path, content] : files)
            server.override("/kzpnew/game/data/" + path + ".kzp", Behaviour::of(Behaviour::Kind::Silent));
        server.clearRequests();
    };
    // Counts distinct files, so repeated attempts at one file count once.
    auto filesTried = [&] {
        std::vector<std::string> requests = gameFileRequests();
        return std::set<std::string>(requests.begin(), requests.end()).size();
    };
    struct Case {
        const char* name;
        int release;
        bool playable;
    };
    // The order matters: the run at the end of the first case completes release 1, and that is the
    // complete game the second case updates.
    for (const Case& c : {Case{"a first install", 1, false}, Case{"an update of a complete game", 2, true}}) {
        SCOPED_TRACE(c.name);
        const std::map<std::string, std::string> files = build(c.release);
        sign(studio.document(release(publish(files), static_cast<std::uint64_t>(c.release))));
        const auto before = game();
        silence(files);
        Outcome result = runWith(transfers, {}, {});
        // A game that nothing changed plays, and the window says the update waits.
        EXPECT_EQ(result.status,
                  c.playable ? update::statusText::updateWaiting : update::statusText::gameServerUnreachable);
        EXPECT_EQ(result.gameReady, c.playable);
        EXPECT_TRUE(game() == before);
        // With 21 files the limit is 10, so at most 9 may be tried. Waiting out the deadline for
        // each file in turn would go past that.
        EXPECT_LT(filesTried(), files.size() / 2);
        auto state = content::readReleaseState(bytesOf(readText(install / "ReleaseState.json")));
        ASSERT_TRUE(state);
        // For the update this stays true although release 2 never arrived: the state still vouches
        // for the untouched older game, which is why it can be played.
        EXPECT_EQ(state->gameComplete, c.playable);
        // The next start tries again.
        server.clearOverrides();
        EXPECT_EQ(run().status, L"Done!");
        EXPECT_EQ(installed("f0.dat"), files.at("f0.dat"));
    }
}

TEST_F(SignedReleases, AStateThatCannotBeWrittenIsLogged) {
    Published p = publish({{"a.dat", "alpha"}});
    sign(studio.document(release(p, 1)));
    // A folder with something in it stands where the state file belongs, so it can neither be read
    // nor replaced as a file. The game must install all the same, with both failures in the log.
    fs::create_directories(install / "ReleaseState.json" / "in the way");
    Outcome result = run();
    EXPECT_EQ(result.status, L"Done!");
    EXPECT_NE(logText().find("Release: ReleaseState.json is not a state this launcher wrote"), std::string::npos);
    EXPECT_NE(logText().find("Release: ReleaseState.json could not be written"), std::string::npos);
}

TEST_F(SignedReleases, OnlyOurOwnTemporariesBesideTheLauncherAreSweptAtStart) {
    Published p = publish({{"a.dat", "alpha"}});
    sign(studio.document(release(p, 1)));
    struct Case {
        const char* name;
        bool swept;
    };
    // A name is swept only if it is one of the two known file names, a dot, exactly twelve
    // lowercase hex digits and the ending, with nothing before or after. The cases that stay each
    // break one part: uppercase, 11 digits, 13 digits, a letter beyond f, a longer ending, or
    // another file's name.
    const Case cases[] = {
        {"ReleaseState.json.0123456789ab.kzpart", true},  // a kill while the state was written
        {"Launcher.fedcba987654.kzpart", true},           // a kill while the self-update wrote the launcher
        {"ReleaseState.json.0123456789AB.kzpart", false},
        {"ReleaseState.json.0123456789a.kzpart", false},
        {"ReleaseState.json.0123456789abc.kzpart", false},
        {"ReleaseState.json.0123456789ag.kzpart", false},
        {"ReleaseState.json.0123456789ab.kzpart.keep", false},
        {"xReleaseState.json.0123456789ab.kzpart", false},
        {"Log.txt.0123456789ab.kzpart", false},
        {"Launcher.0123456789ab.kzpartial", false},
        {"DataNew.0123456789ab.kzpart", false},
    };
    for (const Case& c : cases)
        writeText(install / c.name, "left");
    // The name fits the pattern in full, so only its being a folder keeps it from being swept.
    fs::create_directories(install / "Launcher.aaaaaaaaaaaa.kzpart" / "a folder is never ours");
    ASSERT_EQ(run().status, L"Done!");
    for (const Case& c : cases)
        EXPECT_EQ(fs::exists(install / c.name), !c.swept) << c.name;
    EXPECT_TRUE(fs::exists(install / "Launcher.aaaaaaaaaaaa.kzpart" / "a folder is never ours"));
}

TEST_F(SignedReleases, ADocumentThatDidNotArriveIsNoRefusalAndAPassingFaultIsTriedAgain) {
    // The player holds release 1 of a complete game.
    Published p = publish({{"VelLauncher.exe", "starter"}, {"a.dat", "alpha"}});
    sign(studio.document(release(p, 1)));
    ASSERT_EQ(run().status, L"Done!");
    const auto before = onDisk();

    const std::string releaseDocument = "/kzpnew/launcher/release.json";
    const std::string launcherManifest = "/kzpnew/launcher/manifest.json";
    const std::string gameManifest = "/kzpnew/game/manifest.json";
    // A null status marks a fault that passes within the retries, where the pass has to end as if
    // nothing had happened. With four attempts in all, three failures still leave one that
    // succeeds.
    struct Case {
        const char* name;
        std::string path;
        Behaviour fault;
        const wchar_t* status;  // of the stage that fetches it
    };
    const Case cases[] = {
        {"the release document: 503", releaseDocument, Behaviour::answer(503, "busy"),
         update::statusText::launcherCheckFailed},
        {"the release document: cut", releaseDocument, Behaviour::of(Behaviour::Kind::Cut),
         update::statusText::launcherCheckFailed},
        {"the launcher manifest: 503", launcherManifest, Behaviour::answer(503, "busy"),
         update::statusText::launcherCheckFailed},
        {"the launcher manifest: cut", launcherManifest, Behaviour::of(Behaviour::Kind::Cut),
         update::statusText::launcherCheckFailed},
        {"the game manifest: 503", gameManifest, Behaviour::answer(503, "busy"), update::statusText::gameCheckFailed},
        {"the game manifest: cut", gameManifest, Behaviour::of(Behaviour::Kind::Cut),
         update::statusText::gameCheckFailed},
        // Within the retries, a passing fault costs nothing.
        {"the release document: 503 once", releaseDocument, Behaviour::answer(503, "busy").only(1), nullptr},
        {"the launcher manifest: cut twice", launcherManifest, Behaviour::of(Behaviour::Kind::Cut).only(2), nullptr},
        {"the game manifest: 503 three times", gameManifest, Behaviour::answer(503, "busy").only(3), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.clearOverrides();
        server.override(c.path, c.fault);
        server.clearRequests();
        // Taken in the callback because later stages replace the text. A failure of the launcher
        // manifest can be seen only here, as the news and the game carry on after it.
        std::wstring afterLauncherStage;
        Outcome result = run([&](update::StageContext& stage) { afterLauncherStage = stage.report.snapshot().text; });
        EXPECT_TRUE(result.gameReady);  // what was complete stays playable
        EXPECT_TRUE(onDisk() == before);
        // Searches the whole log, so the word may not have appeared in any earlier case or in the
        // first install either.
        EXPECT_EQ(logText().find("Refused"), std::string::npos);
        if (!c.status) {
            EXPECT_EQ(result.status, L"Done!");
            EXPECT_TRUE(result.launcherReady);
            continue;
        }
        // The first attempt and the rule's three retries.
        EXPECT_EQ(server.seen(c.path).size(), 4u);
        if (c.path == releaseDocument)
            EXPECT_EQ(result.status, c.status);  // nothing it names is fetched
        else if (c.path == launcherManifest)
            EXPECT_EQ(afterLauncherStage, c.status);  // the news and the game go on
        else
            EXPECT_EQ(result.status, c.status);
    }
}

TEST_F(SignedReleases, OfflinePlayIsOfferedOnlyWhenTheStarterIsThere) {
    Published p = publish({{"VelLauncher.exe", "starter"}, {"a.dat", "alpha"}});
    sign(studio.document(release(p, 1)));
    const std::string signedRelease = studio.document(release(p, 1));
    // A port that a server held a moment ago: nothing answers there now.
    std::optional<ContentServer> gone;
    gone.emplace(serverRoot.path(), pki.server);
    const std::string unreachable = gone->url();
    gone.reset();
    struct Case {
        const char* name;
        std::function<void()> remove;
        bool refused;  // else the server is out of reach
        bool playable;
    };
    const Case cases[] = {
        {"the game as installed, offline", [] {}, false, true},
        {"the game as installed, a release refused", [] {}, true, true},
        {"the starter deleted, offline", [&] { fs::remove(install / "DataNew" / "VelLauncher.exe"); }, false, false},
        {"the starter deleted, a release refused", [&] { fs::remove(install / "DataNew" / "VelLauncher.exe"); }, true,
         false},
        {"DataNew deleted, offline", [&] { fs::remove_all(install / "DataNew"); }, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty address leads back to the fixture's own server, which the previous case may
        // have left. The good release is then installed again, so each case starts from a complete
        // game whatever the last one deleted.
        baseUrl.clear();
        sign(signedRelease);
        ASSERT_EQ(run().status, L"Done!");
        c.remove();
        if (c.refused)
            sign(studio.document(release(p, 2), studio.keys(), {}, &studio.root));  // not by a release key
        else
            baseUrl = unreachable;
        Outcome result = run();
        EXPECT_EQ(result.status,
                  c.refused ? update::statusText::releaseNotVerified : update::statusText::launcherCheckFailed);
        EXPECT_EQ(result.gameReady, c.playable);
    }
    EXPECT_NE(logText().find("its starter is missing; not playable"), std::string::npos);
}

TEST_F(SignedReleases, AMirrorThatOffersWhatTheReleaseDoesNotSignIsLeftForTheNext) {
    // The player holds release 2; the second mirror serves release 3.
    const std::map<std::string, std::string> files1{{"VelLauncher.exe", "starter"}, {"a.dat", "alpha"}};
    const std::map<std::string, std::string> files2{{"VelLauncher.exe", "starter"}, {"a.dat", "alpha 2"}};
    const std::map<std::string, std::string> files3{{"VelLauncher.exe", "starter"}, {"a.dat", "alpha 3"}};
    // The document is kept as text, so it stays usable after the next publish() overwrites the
    // same files on the server.
    const std::string release1 = studio.document(release(publish(files1), 1));
    const std::string release2 = studio.document(release(publish(files2), 2), studio.keys(2));
    sign(release2);
    ASSERT_EQ(run().status, L"Done!");
    // Keeps a copy of the installation at release 2. Each case ends at release 3, so without the
    // copy only the first would start from the right place.
    TempDir held;
    fs::copy(install.path(), held.path(), fs::copy_options::recursive);
    const std::string release3 = studio.document(release(publish(files3), 3), studio.keys(2));
    const base::SecretKey stranger = base::newSecretKey();

    TempDir firstRoot;
    ContentServer first{firstRoot.path(), pki.server};
    baseUrl = first.url();
    // The first server is the base address and the fixture's server the one mirror after it, hence
    // the "2 of 2" expected in the log.
    mirrors = {{server.url("kzpnew/launcher/"), server.url("kzpnew/game/")}};
    // After the first server: its kept-alive connections close before it stops.
    net::Downloader transfers{bundle, net::TransferTimeouts{5, 2, 1}};
    struct Case {
        const char* name;
        const std::map<std::string, std::string>* files;  // what the first mirror holds
        std::string document;                             // and its release document
        bool tampered = false;                            // a.dat's bytes replaced
    };
    // Building the second case publishes files into the tree as a side effect. That does no harm,
    // since the loop publishes afresh before it copies anything.
    const Case cases[] = {
        {"one release behind what the player holds", &files1, release1},
        {"its release signed by a stranger", &files3,
         studio.document(release(publish(files3), 3), studio.keys(2), {}, &stranger)},
        {"the new release over the old files", &files2, release3},
        {"a file's bytes replaced", &files3, release3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first mirror's tree, made where the publisher writes, then moved.
        publish(*c.files);
        sign(c.document);
        // Done after signing, so manifest and document are truly those of release 3 and only the
        // file is wrong. The new content is as long as the real one, so the plain length does not
        // tell them apart.
        if (c.tampered)
            tree.write("kzpnew/game/data/a.dat.kzp", zstdFrame("alpha 4"));
        fs::remove_all(firstRoot.path());
        fs::copy(serverRoot.path(), firstRoot.path(), fs::copy_options::recursive);
        // Has to follow the copy: from here on the fixture's tree is the good second mirror, while
        // the first keeps what was copied.
        publish(files3);
        sign(release3);
        fs::remove_all(install.path());
        fs::copy(held.path(), install.path(), fs::copy_options::recursive);
        // The log grows from case to case. Searching only from this point keeps an earlier case's
        // success from passing for this one's.
        const std::size_t logFrom = logText().size();

        Outcome result = runWith(transfers, {}, {});
        EXPECT_EQ(result.status, L"Done!");
        EXPECT_EQ(installed("a.dat"), "alpha 3");
        const std::string log = logText().substr(logFrom);
        EXPECT_NE(log.find("now " + server.url("kzpnew/launcher/") + " (2 of 2)"), std::string::npos) << log;
        EXPECT_NE(log.find("Release: version 3 verified"), std::string::npos) << log;
    }
}

// What the check pass said of how it checked, the last time.
static std::string lastCheckLine(const std::string& log) {
    // If the last line has no line break yet, the count becomes larger than what is left and
    // substr takes the rest of the text.
    const std::size_t at = log.rfind("Check: ");
    return at == std::string::npos ? "" : log.substr(at, log.find('\n', at) - at);
}

// Installed by a build that did not sign, the files were never read against
// their BLAKE2b: the first signed start reads them once, and remembers it.
TEST_F(SignedReleases, AFileNeverVerifiedByItsBlake2bIsReadOnceAndRemembered) {
    // An empty root makes the first pass one without signatures, and publishGame() lists no
    // BLAKE2b, so the files are installed with nothing but their XXH3 checked.
    root = {};
    tree.publishGame({{"VelLauncher.exe", "starter"}, {"a.dat", "alpha"}, {"b.dat", "beta"}});
    ASSERT_EQ(run().status, L"Done!");
    recordedLater(install / "InstallState.bin");
    root = studio.trustedRoot();
    Published p = publish({{"VelLauncher.exe", "starter"}, {"a.dat", "alpha"}, {"b.dat", "beta"}});
    sign(studio.document(release(p, 1)));
    server.clearRequests();

    ASSERT_EQ(run().status, L"Done!");
    // Three files are published but two are counted, so the starter is not part of these numbers.
    // The contents are the same as before, so the files are read again but not downloaded.
    EXPECT_EQ(lastCheckLine(logText()), "Check: 0 files current by the install state, 2 read and hashed");
    EXPECT_TRUE(gameFileRequests().empty());
    recordedLater(install / "InstallState.bin");
    ASSERT_EQ(run().status, L"Done!");
    EXPECT_EQ(lastCheckLine(logText()), "Check: 2 files current by the install state, 0 read and hashed");
}

// XXH3 is no proof against chosen bytes: a file that has the listed XXH3 but
// not the listed BLAKE2b is stale, and fetched; so is such content left
// staged beside the file, as if an earlier run had made it ready.
TEST_F(SignedReleases, APlantedFileWithTheListedXxh3ButOtherBytesIsFetched) {
    const std::string real = "the real content", planted = "planted bytes!!";
    const std::uint64_t plantedHash = base::hashBuffer(planted.data(), planted.size());
    const fs::path target = install / "DataNew" / "a.dat";
    const struct {
        const char* name;
        fs::path at;
    } cases[] = {
        {"in the file's place", target},
        {"staged beside it", update::stagedPath(target, plantedHash)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes both the game and the install state, so nothing remembered from the previous
        // case can vouch for a file.
        fs::remove_all(install / "DataNew");
        fs::remove(install / "InstallState.bin");
        Published p = publish({{"VelLauncher.exe", "starter"}});
        // No forged XXH3 at hand: the manifest lists the planted bytes' XXH3
        // beside the real content's BLAKE2b.
        const std::string compressed = zstdFrame(real);
        tree.write("kzpnew/game/data/a.dat.kzp", compressed);
        // This entry carries the XXH3 of the planted bytes, the BLAKE2b of the real content and
        // the size of the real frame. A check by XXH3 alone would take the planted file as current
        // and never ask the server.
        p.gameManifest = "{\"files\": [" + entry("VelLauncher.exe", "starter", zstdFrame("starter")) + ", " +
                         entry("a.dat", planted, compressed, base::cryptoHashBuffer(real.data(), real.size())) + "]}";
        tree.write("kzpnew/game/manifest.json", p.gameManifest);
        sign(studio.document(release(p, 1)));
        fs::create_directories(install / "DataNew");
        writeText(c.at, planted);
        server.clearRequests();

        // What is fetched fails its listed XXH3 in turn: nothing is whole.
        EXPECT_NE(run().status, L"Done!");
        const std::vector<std::string> requests = gameFileRequests();
        EXPECT_NE(std::find(requests.begin(), requests.end(), "a.dat.kzp"), requests.end());
        // A staged file must be gone afterwards. In the file's own place the planted bytes may
        // remain, since the download fails as well and there is nothing to put there instead.
        EXPECT_FALSE(fs::exists(c.at) && c.at != target);
    }
    EXPECT_NE(logText().find("Check: a.dat: the listed XXH3 but not the listed BLAKE2b; fetched again"),
              std::string::npos)
        << logText();
}

// A large file is bound by its tree hash where the manifest lists one: a
// leaf changed anywhere is refused, even with its XXH3 and its whole-file
// BLAKE2b made to match what the server holds.
TEST_F(SignedReleases, ALargeFileWithAChangedLeafIsRefusedByItsTreeHash) {
    const std::size_t leaf = base::treeLeafBytes;
    // Three full leaves and a last one of 5 bytes. The marks written every 4097 bytes make the
    // content vary; with one letter throughout, the full leaves would be equal and could not be
    // told apart.
    std::string good(3 * leaf + 5, 'g');
    for (std::size_t i = 0; i < good.size(); i += 4097)
        good[i] = static_cast<char>(i / 4097);
    struct Case {
        const char* name;
        std::size_t changedAt;  // SIZE_MAX: nothing changed
    };
    // The offsets fall on the edges: the very first byte, the last byte of the second leaf, and
    // the last byte of the file, which is 3 * leaf + 4 because the length is 3 * leaf + 5.
    const Case cases[] = {
        {"as published", SIZE_MAX},
        {"the first leaf changed", 0},
        {"a leaf's last byte changed", 2 * leaf - 1},
        {"the short last leaf changed", 3 * leaf + 4},
    };
    std::uint64_t number = 0;
    std::size_t refusals = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string served = good;
        if (c.changedAt != SIZE_MAX)
            served[c.changedAt] ^= 0x55;
        const std::string compressed = zstdFrame(served);
        // Written by hand because publish() cannot add the tree hash. The entry describes the
        // bytes served, changed or not, so XXH3, BLAKE2b and size all fit them; only the tree hash
        // is that of the good content.
        tree.write("kzpnew/game/data/big.dat.kzp", compressed);
        Published p = publish({{"a.dat", "alpha"}});
        std::string big = entry("big.dat", served, compressed);
        // Goes in before the entry's closing brace, and the entry in turn before the manifest's
        // closing bracket and brace.
        big.insert(big.size() - 1,
                   ", \"blake2bTree\": \"" + base::toHex(base::treeHashBuffer(good.data(), good.size())) + "\"");
        p.gameManifest.insert(p.gameManifest.size() - 2, ", " + big);
        tree.write("kzpnew/game/manifest.json", p.gameManifest);
        // The number rises with each case, so none is taken for an older release than the one
        // remembered from the case before.
        sign(studio.document(release(p, ++number)));
        fs::remove_all(install / "DataNew");
        Outcome result = run();
        if (c.changedAt == SIZE_MAX) {
            EXPECT_EQ(result.status, L"Done!");
            EXPECT_TRUE(installed("big.dat") == good);
        } else {
            EXPECT_EQ(result.status, update::statusText::gameFilesFailed(1));
            EXPECT_FALSE(exists("big.dat"));
            EXPECT_EQ(installed("a.dat"), "alpha");  // the others go on
            const std::string log = logText();
            // The log covers all cases so far, so the expected count rises to 1, 2 and then 3: one
            // mismatch line for each changed file.
            std::size_t found = 0;
            for (std::size_t at = log.find("big.dat: cryptographic hash mismatch"); at != std::string::npos;
                 at = log.find("big.dat: cryptographic hash mismatch", at + 1))
                ++found;
            EXPECT_EQ(found, ++refusals) << log;
        }
    }
}
