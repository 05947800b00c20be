#include "update/release_guard.h"

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "base/text.h"

#include "platform/file.h"

namespace update {

ReleaseGuard::ReleaseGuard(content::TrustedRoot root_, std::filesystem::path stateFile_,
                           std::function<void(const std::string&)> log_)
    : root(std::move(root_)), stateFile(std::move(stateFile_)), log(std::move(log_)) {
    // Read without keys too: whether the game was complete is remembered
    // either way (what is remembered of releases is used only when signing).
    // None yet, or not readable: nothing was seen. A state file cannot be
    // guarded against whoever may write the installation anyway.
    if (auto read = content::readReleaseState(platform::readFile(stateFile))) {
        state = std::move(*read);
        return;
    }
    std::error_code ec;
    if (log && std::filesystem::exists(std::filesystem::symlink_status(stateFile, ec)))
        log(fmt::format("Release: {} is not a state this launcher wrote; nothing seen before is remembered",
                        base::printable(base::toUtf8(base::wideFromPath(stateFile)))));
}

content::ReleaseVerdict ReleaseGuard::admit(const base::ByteBuffer& document, std::int64_t now, std::string& why) {
    if (verdict)
        return *verdict;
    content::ReleaseCheck check = checkRelease(document, root, state, now);
    why = check.why;
    if (check.verdict == content::ReleaseVerdict::Trusted) {
        release = std::move(check.release);
        remember(check.next);
        verdict = content::ReleaseVerdict::Trusted;
    } else {
        verdict = check.verdict;
    }
    return *verdict;
}

std::optional<std::size_t> ReleaseGuard::readLimit(content::ReleaseFile file, std::size_t otherwise) const {
    if (!signing())
        return otherwise;
    if (!release || refused() || !release->file(file))
        return std::nullopt;
    return static_cast<std::size_t>(std::min<std::uint64_t>(release->file(file)->size, otherwise));
}

bool ReleaseGuard::matches(content::ReleaseFile file, const base::ByteBuffer& bytes) const {
    if (!signing())
        return true;
    if (!release || refused() || !release->file(file))
        return false;
    const content::SignedFile& expected = *release->file(file);
    return bytes.size() == expected.size && base::cryptoHashBuffer(bytes.data(), bytes.size()) == expected.hash;
}

void ReleaseGuard::gameComplete(bool complete) {
    if (state.gameComplete == complete)
        return;
    content::ReleaseState next = state;
    next.gameComplete = complete;
    remember(next);
}

void ReleaseGuard::remember(const content::ReleaseState& next) {
    if (next == state)
        return;
    std::string text = content::writeReleaseState(next);
    // Kept in memory either way: within this run the versions hold even
    // where the file could not be written.
    std::string why;
    if (!platform::replaceFile(stateFile, text.data(), text.size(), platform::Durability::Synced,
                               platform::FileKind::Data, &why) &&
        log)
        log(
            fmt::format("Release: {} could not be written ({}); the next start forgets the versions seen and "
                        "whether the game was complete",
                        base::printable(base::toUtf8(base::wideFromPath(stateFile))),
                        base::printable(why.empty() ? "unknown" : why)));
    state = next;
}

std::int64_t unixSecondsNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace update
