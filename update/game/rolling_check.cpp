#include "update/game/rolling_check.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "content/manifest.h"
#include "platform/file.h"
#include "update/game/install_state.h"
#include "update/install_layout.h"

namespace update {

namespace fs = std::filesystem;

namespace {

struct KeySpread {
    std::size_t operator()(const base::Hash128& key) const { return static_cast<std::size_t>(key.low); }
};
using PathsOfKeys = std::unordered_map<base::Hash128, fs::path, KeySpread>;

// The files under "DataNew" whose key (the check pass's: the listed form of
// the path below it) is one of `wanted`, walked as the removal pass walks:
// never into a link. Stops early once every key is found, or when asked to
// give way.
PathsOfKeys findFiles(const std::vector<base::Hash128>& wanted, const std::function<bool()>& giveWay) {
    PathsOfKeys found;
    found.reserve(wanted.size());
    for (const base::Hash128& key : wanted)
        found.emplace(key, fs::path());
    std::size_t left = wanted.size();
    auto visit = [&](const fs::path& folder, const std::wstring& relative, auto& self) -> void {
        for (const platform::FolderEntry& child : platform::folderEntries(folder)) {
            if (left == 0 || giveWay())
                return;
            const std::wstring name = base::wideFromPath(child.name);
            const std::wstring below = relative.empty() ? name : relative + L"\\" + name;
            if (child.realFolder) {
                self(folder / child.name, below, self);
                continue;
            }
            auto at = found.find(InstallState::keyOf(content::listedForm(below)));
            if (at != found.end() && at->second.empty()) {
                at->second = folder / child.name;
                --left;
            }
        }
    };
    std::error_code ec;
    if (fs::is_directory(installFolder, ec))
        visit(fs::path(installFolder), L"", visit);
    return found;
}

// The record of `key` as of a file never read whole: a record last read
// longer ago than the check pass's bound vouches for nothing, so the next
// check reads the file whatever its stamp says. In place: no second copy of
// the records.
void neverRead(InstallState& state, const base::Hash128& key) {
    InstallRecord record = *state.find(key);
    record.lastRead = 0;
    state.record(record);
}

}  // namespace

RollingEnd verifyRolling(InstallState& state, std::int64_t roundStart, const std::function<bool()>& giveWay,
                         const std::function<void(const std::string&)>& log) {
    RollingEnd end;
    if (!state.vouches()) {
        end.why = RollingEnd::Why::NoState;
        return end;
    }
    auto tell = [&](const std::string& line) {
        if (log)
            log(line);
    };
    const std::size_t due = static_cast<std::size_t>(
        std::count_if(state.all().begin(), state.all().end(),
                      [&](const InstallRecord& record) { return record.lastRead < roundStart; }));
    if (due > 0)
        tell(fmt::format("Rolling verification: {} files to read again, those read longest ago first", due));
    std::int64_t lastSave = InstallState::nanosecondsNow();
    auto finish = [&](RollingEnd::Why why) {
        end.why = why;
        if (end.reread > 0 || why == RollingEnd::Why::Changed)
            state.save();
        return end;
    };
    for (;;) {
        // The oldest first; those read since the round began are done.
        std::vector<base::Hash128> batch = state.oldestRead(rollingBatchFiles);
        batch.erase(std::remove_if(batch.begin(), batch.end(),
                                   [&](const base::Hash128& key) {
                                       const InstallRecord* record = state.find(key);
                                       return !record || record->lastRead >= roundStart;
                                   }),
                    batch.end());
        if (batch.empty()) {
            tell(fmt::format("Rolling verification: every file read again ({} this time, {} bytes)", end.reread,
                             end.bytes));
            return finish(RollingEnd::Why::Round);
        }
        const PathsOfKeys paths = findFiles(batch, giveWay);
        for (const base::Hash128& key : batch) {
            if (giveWay())
                return finish(RollingEnd::Why::GaveWay);
            const fs::path& path = paths.at(key);
            const InstallRecord record = *state.find(key);
            bool stopped = false;
            std::optional<std::uint64_t> hash;
            if (!path.empty())
                hash = platform::hashFile(path, nullptr, [&] { return !(stopped = giveWay()); });
            if (stopped)
                return finish(RollingEnd::Why::GaveWay);
            if (!hash || *hash != record.listedHash) {
                tell(path.empty() ? std::string("Rolling verification: a listed file is gone; repairing")
                                  : fmt::format("Rolling verification: {} is not as installed; repairing",
                                                base::printable(base::toUtf8(base::wideFromPath(path)))));
                neverRead(state, key);
                return finish(RollingEnd::Why::Changed);
            }
            const std::int64_t now = InstallState::nanosecondsNow();
            state.markRead(key, now);
            ++end.reread;
            end.bytes += record.size;
            if (now - lastSave >= rollingSaveIntervalNanoseconds) {
                state.save();
                lastSave = now;
            }
        }
    }
}

}  // namespace update
