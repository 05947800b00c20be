/*
 * Builds a signed chain for tests: the root key signs a list of release keys, and a release key
 * signs the text that gives each manifest's size and hash. text() describes the manifests, keys()
 * makes the signed list, and document() signs the release and joins the parts. The optional
 * arguments swap signers, versions, expiry or listed keys, so a test can also make chains that do
 * not hold together.
 */
#pragma once
// A studio's keys and releases made in a test: the root, a release key, and
// release documents signed as the publisher signs them.
#include <string>
#include <vector>

#include "base/crypto.h"
#include "content/release.h"

struct TestStudio {
    // Both keys are new for each instance, so documents from one studio do not chain to another's
    // root.
    base::SecretKey root = base::newSecretKey();
    base::SecretKey releaseKey = base::newSecretKey();
    std::int64_t farFuture = 4102444800;  // 2100-01-01

    content::TrustedRoot trustedRoot() const { return content::TrustedRoot{1, {base::publicKeyOf(root)}}; }

    // Zero for expires means farFuture and an empty list means releaseKey, so neither a literal 0
    // nor an empty list can be asked for here. A non-null by signs instead of the root.
    content::SignedPart keys(std::uint64_t version = 1, std::int64_t expires = 0, std::uint64_t rootVersion = 1,
                             const base::SecretKey* by = nullptr, std::vector<base::PublicKey> listed = {}) const {
        if (listed.empty())
            listed = {base::publicKeyOf(releaseKey)};
        content::SignedPart part{content::writeKeysText({rootVersion, version, expires ? expires : farFuture, listed}),
                                 {}};
        content::addSignature(part, by ? *by : root);
        return part;
    }

    // A release naming these bytes as its manifests (and news, when given).
    static content::ReleaseText text(std::uint64_t version, std::int64_t expires, const std::string& launcherManifest,
                                     const std::string& gameManifest, const std::string* news = nullptr) {
        content::ReleaseText release{version, expires, {}, {}};
        auto signedFile = [](const std::string& bytes) {
            return content::SignedFile{bytes.size(), base::cryptoHashBuffer(bytes.data(), bytes.size())};
        };
        // Size and hash are taken over these exact bytes, so the manifest served must match them
        // byte for byte. Without news, the LauncherData slot keeps its default value.
        release.files[static_cast<std::size_t>(content::ReleaseFile::LauncherManifest)] = signedFile(launcherManifest);
        release.files[static_cast<std::size_t>(content::ReleaseFile::GameManifest)] = signedFile(gameManifest);
        if (news)
            release.files[static_cast<std::size_t>(content::ReleaseFile::LauncherData)] = signedFile(*news);
        return release;
    }

    std::string document(const content::ReleaseText& release, content::SignedPart keysPart,
                         std::vector<content::SignedPart> roots = {}, const base::SecretKey* by = nullptr) const {
        // Signing with by leaves keysPart as it is, so a release can carry a signature from a key
        // that the list does not name.
        content::SignedPart releasePart{writeReleaseText(release), {}};
        content::addSignature(releasePart, by ? *by : releaseKey);
        return content::writeReleaseDocument({std::move(roots), std::move(keysPart), std::move(releasePart)});
    }
    std::string document(const content::ReleaseText& release) const { return document(release, keys()); }
};

inline base::ByteBuffer bytesOf(const std::string& text) {
    return base::ByteBuffer(text.begin(), text.end());
}
