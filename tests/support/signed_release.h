#pragma once
// A studio's keys and releases made in a test: the root, a release key, and
// release documents signed as the publisher signs them.
#include <string>
#include <vector>

#include "base/crypto.h"
#include "content/release.h"

struct TestStudio {
    base::SecretKey root = base::newSecretKey();
    base::SecretKey releaseKey = base::newSecretKey();
    std::int64_t farFuture = 4102444800;  // 2100-01-01

    TrustedRoot trustedRoot() const { return TrustedRoot{1, {base::publicKeyOf(root)}}; }

    SignedPart keys(std::uint64_t version = 1, std::int64_t expires = 0, std::uint64_t rootVersion = 1,
                    const base::SecretKey* by = nullptr, std::vector<base::PublicKey> listed = {}) const {
        if (listed.empty())
            listed = {base::publicKeyOf(releaseKey)};
        SignedPart part{writeKeysText({rootVersion, version, expires ? expires : farFuture, listed}), {}};
        addSignature(part, by ? *by : root);
        return part;
    }

    // A release naming these bytes as its manifests (and news, when given).
    static ReleaseText text(std::uint64_t version, std::int64_t expires, const std::string& launcherManifest,
                            const std::string& gameManifest, const std::string* news = nullptr) {
        ReleaseText release{version, expires, {}};
        auto signedFile = [](const std::string& bytes) {
            return SignedFile{bytes.size(), base::cryptoHashBuffer(bytes.data(), bytes.size())};
        };
        release.files[static_cast<std::size_t>(ReleaseFile::LauncherManifest)] = signedFile(launcherManifest);
        release.files[static_cast<std::size_t>(ReleaseFile::GameManifest)] = signedFile(gameManifest);
        if (news)
            release.files[static_cast<std::size_t>(ReleaseFile::LauncherData)] = signedFile(*news);
        return release;
    }

    std::string document(const ReleaseText& release, SignedPart keysPart, std::vector<SignedPart> roots = {},
                         const base::SecretKey* by = nullptr) const {
        SignedPart releasePart{writeReleaseText(release), {}};
        addSignature(releasePart, by ? *by : releaseKey);
        return writeReleaseDocument({std::move(roots), std::move(keysPart), std::move(releasePart)});
    }
    std::string document(const ReleaseText& release) const { return document(release, keys()); }
};

inline base::ByteBuffer bytesOf(const std::string& text) {
    return base::ByteBuffer(text.begin(), text.end());
}
