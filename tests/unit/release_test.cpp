#include <gtest/gtest.h>

#include "support/signed_release.h"
#include "content/release.h"

namespace {

// Expiry is judged against this instant. The table below expects keys that expire exactly at now
// to be refused, so the limit itself already counts as expired.
constexpr std::int64_t now = 1800000000;

struct Signed {
    TestStudio studio;
    std::string launcher = R"({"version": "v1"})";
    std::string game = R"({"files": []})";
    content::ReleaseText release(std::uint64_t version = 3, std::int64_t expires = now + 3600) const {
        return TestStudio::text(version, expires, launcher, game);
    }
    content::ReleaseCheck check(const std::string& document, const content::ReleaseState& state = {}) const {
        return checkRelease(bytesOf(document), studio.trustedRoot(), state, now);
    }
};

// Changes the first occurrence only. A missing pattern fails the test, since the unchanged text
// would otherwise be checked as if it had been altered.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

}  // namespace

TEST(Release, TrustedReleaseIsRememberedAndTheSameOneStaysTrusted) {
    Signed s;
    std::string document = s.studio.document(s.release(3));
    content::ReleaseCheck first = s.check(document);
    ASSERT_EQ(first.verdict, content::ReleaseVerdict::Trusted) << first.why;
    EXPECT_EQ(first.next.releaseVersion, 3u);
    EXPECT_EQ(first.next.keysVersion, 1u);
    EXPECT_FALSE(first.next.root);
    ASSERT_TRUE(first.release.file(content::ReleaseFile::GameManifest));
    EXPECT_EQ(first.release.file(content::ReleaseFile::GameManifest)->size, s.game.size());
    EXPECT_FALSE(first.release.file(content::ReleaseFile::LauncherData));
    // Run again on the same document: nothing new, still trusted.
    EXPECT_EQ(s.check(document, first.next).verdict, content::ReleaseVerdict::Trusted);

    auto state = content::readReleaseState(bytesOf(content::writeReleaseState(first.next)));
    ASSERT_TRUE(state);
    EXPECT_TRUE(*state == first.next);
}

TEST(Release, RefusesEachAttackWithItsVerdict) {
    Signed s;
    const TestStudio& studio = s.studio;
    content::ReleaseState seen;  // a launcher that trusted release 3 under keys 2
    seen.keysVersion = 2;
    seen.releaseVersion = 3;
    seen.releaseDigest = base::cryptoHashBuffer("other", 5);
    const std::string good = studio.document(s.release(4), studio.keys(2));
    const base::SecretKey stranger = base::newSecretKey();
    auto withoutSignatures = [](content::SignedPart part) {
        part.signatures.clear();
        return part;
    };
    // A root text of `version` listing the stranger, signed by him (and by our root).
    auto rootBy = [&](std::uint64_t version, bool oursSigns) {
        content::SignedPart part{content::writeRootText({version, {base::publicKeyOf(stranger)}}), {}};
        if (oursSigns)
            content::addSignature(part, studio.root);
        content::addSignature(part, stranger);
        return part;
    };
    auto strangerRoot = [&](std::uint64_t version) { return rootBy(version, false); };
    auto rootedRoot = [&](std::uint64_t version) { return rootBy(version, true); };

    struct Case {
        const char* name;
        std::string document;
        content::ReleaseVerdict verdict;
    };
    const Case cases[] = {
        {"rollback to an older signed release", studio.document(s.release(2), studio.keys(2)),
         content::ReleaseVerdict::Older},
        {"the same version with other content", studio.document(s.release(3), studio.keys(2)),
         content::ReleaseVerdict::Unverified},
        {"an expired release", studio.document(s.release(4, now - 1), studio.keys(2)),
         content::ReleaseVerdict::Expired},
        {"expired release keys", studio.document(s.release(4), studio.keys(2, now)), content::ReleaseVerdict::Expired},
        {"signed by a key root did not sign", studio.document(s.release(4), studio.keys(2), {}, &stranger),
         content::ReleaseVerdict::Unverified},
        {"a revoked release key (keys older than seen)", studio.document(s.release(4), studio.keys(1)),
         content::ReleaseVerdict::Unverified},
        {"release keys signed by another than root", studio.document(s.release(4), studio.keys(2, 0, 1, &stranger)),
         content::ReleaseVerdict::Unverified},
        {"keys that list a stranger, signed by him",
         studio.document(s.release(4), studio.keys(2, 0, 1, &stranger, {base::publicKeyOf(stranger)}), {}, &stranger),
         content::ReleaseVerdict::Unverified},
        {"a release text changed after signing", replaced(good, R"(\"version\":4)", R"(\"version\":9)"),
         content::ReleaseVerdict::Unverified},
        {"a truncated signature", replaced(good, "\"sig\": \"", "\"sig\": \"0"), content::ReleaseVerdict::Unverified},
        {"keys of a root version not reached, signed by the root reached",
         studio.document(s.release(4), studio.keys(2, 0, 2)), content::ReleaseVerdict::NewKeys},
        // Only a key this launcher reaches may send players for a new launcher.
        {"keys claiming a root not reached, unsigned",
         studio.document(s.release(4), withoutSignatures(studio.keys(2, 0, 99))),
         content::ReleaseVerdict::UnreachedRoot},
        {"keys claiming a root not reached, signed by a stranger",
         studio.document(s.release(4), studio.keys(2, 0, 99, &stranger)), content::ReleaseVerdict::UnreachedRoot},
        {"a root past a gap, signed by a stranger alone",
         studio.document(s.release(4), studio.keys(2, 0, 3, &stranger), {strangerRoot(3)}),
         content::ReleaseVerdict::UnreachedRoot},
        {"a root past a gap, signed by the root reached",
         studio.document(s.release(4), studio.keys(2, 0, 3, &stranger), {rootedRoot(3)}),
         content::ReleaseVerdict::NewKeys},
        {"not a document", "{\"roots\": []}", content::ReleaseVerdict::Unverified},
        {"longer than any release", std::string(content::maxReleaseDocumentBytes + 1, ' '),
         content::ReleaseVerdict::Unverified},
        {"deeply nested", std::string(500000, '[') + std::string(500000, ']'), content::ReleaseVerdict::Unverified},
    };
    EXPECT_EQ(s.check(good, seen).verdict, content::ReleaseVerdict::Trusted) << s.check(good, seen).why;
    for (const Case& c : cases) {
        content::ReleaseCheck check = s.check(c.document, seen);
        EXPECT_EQ(check.verdict, c.verdict) << c.name << ": " << check.why;
        EXPECT_FALSE(check.why.empty()) << c.name;
    }
}

TEST(Release, RootRotatesOnlyWithTheOldAndTheNewKeysSignature) {
    Signed s;
    TestStudio& studio = s.studio;
    const base::SecretKey newRoot = base::newSecretKey();
    auto rootPart = [&](std::vector<const base::SecretKey*> by) {
        content::SignedPart part{content::writeRootText({2, {base::publicKeyOf(newRoot)}}), {}};
        for (const base::SecretKey* key : by)
            content::addSignature(part, *key);
        return part;
    };
    const content::SignedPart keysByNewRoot = studio.keys(1, 0, 2, &newRoot);

    content::ReleaseCheck rotated =
        s.check(studio.document(s.release(), keysByNewRoot, {rootPart({&studio.root, &newRoot})}));
    ASSERT_EQ(rotated.verdict, content::ReleaseVerdict::Trusted) << rotated.why;
    ASSERT_TRUE(rotated.next.root);
    EXPECT_EQ(rotated.next.root->version, 2u);

    EXPECT_EQ(s.check(studio.document(s.release(), keysByNewRoot, {rootPart({&newRoot})})).verdict,
              content::ReleaseVerdict::Unverified);
    EXPECT_EQ(s.check(studio.document(s.release(), keysByNewRoot, {rootPart({&studio.root})})).verdict,
              content::ReleaseVerdict::Unverified);
    // Once the new root is trusted, the old one signs nothing more.
    EXPECT_EQ(s.check(studio.document(s.release(4), studio.keys(1)), rotated.next).verdict,
              content::ReleaseVerdict::Unverified);
    // And the new root still holds when the chain is no longer sent.
    EXPECT_EQ(s.check(studio.document(s.release(4), keysByNewRoot), rotated.next).verdict,
              content::ReleaseVerdict::Trusted);
}

TEST(Release, TheSameVersionSignedAgainWithTheSameFilesIsTheSameRelease) {
    Signed s;
    const TestStudio& studio = s.studio;
    // Seen: release 3 of these files, valid for an hour.
    content::ReleaseCheck seen = s.check(studio.document(s.release(3, now + 3600)));
    ASSERT_EQ(seen.verdict, content::ReleaseVerdict::Trusted) << seen.why;
    Signed other = s;
    other.game = R"({"files": [{"path": "a.dat"}]})";

    struct Case {
        const char* name;
        std::string document;
        content::ReleaseVerdict verdict;
        std::int64_t expires;  // what the launcher holds the release to, when trusted
    };
    const Case cases[] = {
        {"signed again, later expiry (a second publishing machine)", studio.document(s.release(3, now + 7200)),
         content::ReleaseVerdict::Trusted, now + 7200},
        {"signed again, earlier expiry: the later one stands", studio.document(s.release(3, now + 60)),
         content::ReleaseVerdict::Trusted, now + 3600},
        {"signed again before, expired since: the later expiry stands", studio.document(s.release(3, now - 60)),
         content::ReleaseVerdict::Trusted, now + 3600},
        {"signed again under newer keys", studio.document(s.release(3, now + 7200), studio.keys(2)),
         content::ReleaseVerdict::Trusted, now + 7200},
        {"the same version with other files", studio.document(other.release(3, now + 7200)),
         content::ReleaseVerdict::Unverified, 0},
    };
    for (const Case& c : cases) {
        content::ReleaseCheck check = s.check(c.document, seen.next);
        EXPECT_EQ(check.verdict, c.verdict) << c.name << ": " << check.why;
        if (check.verdict != content::ReleaseVerdict::Trusted)
            continue;
        EXPECT_EQ(check.release.expires, c.expires) << c.name;
        EXPECT_EQ(check.next.releaseExpires, c.expires) << c.name;
        // Remembered across runs.
        auto state = content::readReleaseState(bytesOf(content::writeReleaseState(check.next)));
        ASSERT_TRUE(state);
        EXPECT_TRUE(*state == check.next) << c.name;
    }

    // A state written before the files were remembered names only the whole
    // text: another copy of the version cannot be told apart from other files.
    content::ReleaseState older = seen.next;
    older.filesDigest.reset();
    older.releaseExpires = 0;
    auto read = content::readReleaseState(bytesOf(R"({"keys": 1, "release": 3, "digest": ")" +
                                                  base::toHex(older.releaseDigest) + R"(", "gameComplete": true})"));
    ASSERT_TRUE(read);
    EXPECT_TRUE(*read == (content::ReleaseState{older.root, 1, 3, older.releaseDigest, true, std::nullopt, 0}));
    EXPECT_EQ(s.check(studio.document(s.release(3, now + 7200)), older).verdict, content::ReleaseVerdict::Unverified);
    content::ReleaseCheck same = s.check(studio.document(s.release(3, now + 3600)), older);
    ASSERT_EQ(same.verdict, content::ReleaseVerdict::Trusted) << same.why;
    EXPECT_TRUE(same.next.filesDigest);  // learnt from the copy seen before
}
