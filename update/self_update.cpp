#include "update/self_update.h"

#include <system_error>

#include "platform/file.h"
#include "platform/process.h"
#include "base/crypto.h"
#include "base/hash.h"
#include "base/text.h"
#include "content/manifest.h"
#include "update/status_text.h"
#include "update/stage_context.h"

namespace update {

std::filesystem::path oldLauncherPath(const std::filesystem::path& executable) {
    // path::stem/extension: the extension starts at the last dot unless that
    // dot opens the name.
    std::filesystem::path name = executable.stem();
    name += "_old";
    name += executable.extension();
    return executable.parent_path() / name;
}

void removeOldLauncher(const std::filesystem::path& executable) {
    std::error_code ignored;
    std::filesystem::remove(oldLauncherPath(executable), ignored);
}

namespace {

// The release document and the launcher manifest, side by side: the release
// costs no round trip of its own. Whether the manifest may be read. What one
// mirror offers that is refused is asked of the next.
bool fetchSigned(StageContext& stage, net::Transfer& manifestBody) {
    TransferBar bar{stage, 0.0f, 100.0f};
    for (;;) {
        std::vector<net::Transfer> fetched =
            stage.fetchAll({{stage.settings.launcherBaseUrl + content::releaseDocumentName,
                             content::maxReleaseDocumentBytes, nullptr, nullptr},
                            {stage.settings.launcherBaseUrl + "manifest.json", content::maxManifestBytes,
                             TransferBar::onProgress, &bar}});
        const std::size_t mirror = stage.mirrors.current();
        if (!stage.open())
            return false;
        // A document that did not arrive is no refusal: the server could not be
        // reached, or not for long enough. All the same, nothing it would name
        // can be trusted this run.
        if (didNotArrive(fetched[0])) {
            stage.release.refuse();
            stage.report.log("Release: the release document did not arrive ({})", transferFault(fetched[0]));
            stage.report.setStatusText(notArrivedText(fetched[0], statusText::launcherCheckFailed));
            return false;
        }
        std::string why;
        content::ReleaseVerdict verdict = stage.release.admit(fetched[0].body, unixSecondsNow(), why);
        if (verdict == content::ReleaseVerdict::Trusted && didNotArrive(fetched[1])) {
            // The release stands; only this launcher's check waits for a next start.
            stage.report.log("Release: version {} verified; the launcher manifest did not arrive ({})",
                             stage.release.version(), transferFault(fetched[1]));
            stage.report.setStatusText(notArrivedText(fetched[1], statusText::launcherCheckFailed));
            return false;
        }
        if (verdict == content::ReleaseVerdict::Trusted &&
            !stage.release.matches(content::ReleaseFile::LauncherManifest, fetched[1].body)) {
            stage.release.refuse();
            why = "the launcher manifest is not the one the release names";
        }
        if (stage.release.refused()) {
            if (stage.mirrors.fallBack(mirror, why)) {
                stage.release.reconsider();
                continue;
            }
            reportRefusal(stage, why);
            return false;
        }
        stage.report.log("Release: version {} verified", stage.release.version());
        manifestBody = std::move(fetched[1]);
        return true;
    }
}

}  // namespace

void checkLauncherUpdate(StageContext& stage) {
    stage.report.setStatus(statusText::checkingLauncher);
    if (!stage.open())
        return;
    net::Transfer manifestBody;
    if (stage.release.signing()) {
        if (!fetchSigned(stage, manifestBody))
            return;
    } else {
        stage.report.log("Release: not signed (this launcher is built without root keys)");
        manifestBody = stage.fetch(stage.settings.launcherBaseUrl + "manifest.json", content::maxManifestBytes,
                                   net::TransferKind::Document);
    }
    if (!stage.open())
        return;
    std::optional<content::LauncherManifest> manifest = content::readLauncherManifest(manifestBody.body);
    // Nothing signed holds an unsigned manifest to anything: one that cannot
    // be read is the only fault a mirror's copy can be seen to have.
    while (!stage.release.signing() && (!manifest || !manifest->version || !manifest->downloadUrl) &&
           stage.mirrors.fallBack(stage.mirrors.current(), "the launcher manifest cannot be read")) {
        manifestBody = stage.fetch(stage.settings.launcherBaseUrl + "manifest.json", content::maxManifestBytes,
                                   net::TransferKind::Document);
        if (!stage.open())
            return;
        manifest = content::readLauncherManifest(manifestBody.body);
    }
    if (!manifest || !manifest->version || !manifest->downloadUrl) {
        stage.report.setStatusText(notArrivedText(manifestBody, statusText::launcherCheckFailed));
        return;
    }
    if (*manifest->version == stage.settings.launcherVersion) {
        stage.report.markLauncherReady();
        return;
    }
    // A published build whose label differs from the version built into it
    // would otherwise replace itself on every start: being that build counts
    // as current.
    if (manifest->hash) {
        std::optional<std::uint64_t> own = platform::hashFile(stage.settings.executable);
        if (own && *own == *manifest->hash) {
            stage.report.markLauncherReady();
            return;
        }
    }
    installLauncherUpdate(stage, *manifest->downloadUrl, manifest->hash, manifest->blake2b, manifest->size);
}

std::optional<std::uint64_t> launcherReadLimit(std::optional<std::uint64_t> listedSize) {
    if (!listedSize)
        return maxLauncherBytes;
    if (*listedSize > maxLauncherBytes)
        return std::nullopt;
    return *listedSize;
}

namespace {

// Enough of the program's start for its headers (isProgramForThisSystem).
constexpr std::size_t programHeadBytes = 64u << 10;

// The new launcher as it arrives: written to its temporary beside the
// running one as a game file is, hashed on the way, never held whole; no
// further than `cap` bytes.
class LauncherSink final : public net::BodySink {
public:
    LauncherSink(const std::filesystem::path& temporary_, std::uint64_t cap_) : temporary(temporary_), cap(cap_) {}
    ~LauncherSink() override { discard(); }

    bool begin(const net::Reply& reply) override {
        if (reply.start != 0 || (reply.length >= 0 && static_cast<std::uint64_t>(reply.length) > cap))
            return false;  // longer than the launcher listed: not it, and not read
        file = platform::File::createTemporary(temporary, platform::FileKind::Program, &why);
        diskTrouble = !file;
        return !diskTrouble;
    }
    bool write(const std::uint8_t* data, std::size_t size) override {
        if (size > cap - received)
            return false;
        if (head.size() < programHeadBytes)
            head.insert(head.end(), data, data + std::min(size, programHeadBytes - head.size()));
        hasher.update(data, size);
        cryptoHasher.update(data, size);
        received += size;
        if (!file.write(data, size)) {
            diskTrouble = true;
            why = file.error();
            return false;
        }
        return true;
    }

    // Whether the bytes are the launcher named: its size (when listed), both hashes and a program's headers.
    bool verified(std::optional<std::uint64_t> size, std::uint64_t hash,
                  const std::optional<base::CryptoHash>& blake2b) const {
        return file && (!size || received == *size) && hasher.digest() == hash &&
               (!blake2b || cryptoHasher.digest() == *blake2b) && platform::isProgramForThisSystem(head);
    }
    // Puts the bytes at target, synced; false (nothing at target changed) when not.
    bool place(const std::filesystem::path& target) {
        bool placed = platform::placeFile(file, temporary, target, platform::Durability::Synced, &why);
        file = platform::File();
        return placed;
    }
    void discard() {
        if (!file)
            return;
        file.close();
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
    }

    bool diskTrouble = false;  // the temporary could not be made or written
    std::string why;

private:
    const std::filesystem::path temporary;
    const std::uint64_t cap;
    platform::File file;
    std::uint64_t received = 0;
    base::ByteBuffer head;
    base::ContentHasher hasher;
    base::CryptoHasher cryptoHasher;
};

}  // namespace

void installLauncherUpdate(StageContext& stage, const std::string& downloadUrl,
                           std::optional<std::uint64_t> expectedHash, std::optional<base::CryptoHash> expectedBlake2b,
                           std::optional<std::uint64_t> listedSize) {
    stage.report.setStatus(statusText::downloadingLauncher);
    // Nothing could pass the verification: spare the download. A signed
    // release names its launcher by a hash that binds it.
    const std::optional<std::uint64_t> limit = launcherReadLimit(listedSize);
    if (!expectedHash || (stage.release.signing() && !expectedBlake2b) || !limit) {
        stage.report.setStatusText(statusText::launcherNotVerified);
        return;
    }
    const std::filesystem::path& executable = stage.settings.executable;
    std::optional<LauncherSink> sink;
    TransferBar bar{stage, 0.0f, 100.0f};
    for (;;) {
        const std::size_t mirror = stage.mirrors.current();
        sink.emplace(platform::temporaryFor(executable), *limit);
        net::StreamResult result = stage.downloader.stream(stage.mirrors.locate(downloadUrl), net::ResumeFrom{}, *sink,
                                                           TransferBar::onProgress, &bar);
        if (!stage.open())
            return;  // the sink removes its temporary
        if (sink->diskTrouble) {
            stage.report.log("Launcher update: cannot be written: {}", base::printable(sink->why));
            stage.report.setStatusText(statusText::launcherNotInstalled);
            return;
        }
        // The hash shows only that the server meant these bytes; they must also
        // be something this system can start before the working launcher goes.
        if (result.end == net::StreamEnd::Complete && result.httpStatus >= 200 && result.httpStatus < 300 &&
            sink->verified(listedSize, *expectedHash, expectedBlake2b))
            break;
        // A download URL below the launcher's base is the mirror's to serve.
        if (!stage.mirrors.covers(downloadUrl) ||
            !stage.mirrors.fallBack(mirror, "the launcher update did not arrive as listed")) {
            stage.report.setStatusText(statusText::launcherNotVerified);
            return;
        }
    }

    std::filesystem::path old = oldLauncherPath(executable);
    if (!platform::renameReplacing(executable, old)) {
        stage.report.setStatusText(statusText::launcherNotInstalled);
        return;
    }
    // Without the way back the launcher's own name would hold nothing, or a
    // launcher that cannot start.
    if (!sink->place(executable) || !tryStartProcess(executable.filename(), stage.settings.launcherArguments).started) {
        if (!sink->why.empty())
            stage.report.log("Launcher update: cannot take its place: {}", base::printable(sink->why));
        platform::renameReplacing(old, executable);
        stage.report.setStatusText(statusText::launcherNotInstalled);
        return;
    }
    stage.closeWindow();
}

}  // namespace update
