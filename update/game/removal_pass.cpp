#include "update/game/removal_pass.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>

#include "base/text.h"
#include "platform/file.h"
#include "update/install_layout.h"

namespace update {

namespace fs = std::filesystem;

namespace {

struct Removal {
    std::size_t removed = 0;
    std::size_t keptByList = 0;  // entries only `keep` kept, a kept folder counted once
};

// Removes every entry under "DataNew" that is neither listed, nor protected,
// nor kept, and that `also` picks (given its name, its form for `ListedNames`
// and whether it is a real folder); each is logged by name with `why`.
template <typename Pick> Removal removeUnlistedPicked(const ListedNames& listed, const content::KeepList& keep,
                                                      const ProgressReporter& report, std::string_view why,
                                                      const Pick& also) {
    Removal removal;

    // Pre-order: a folder is visited before its contents, and entered only if
    // it is a real folder (not a link) that is still there after its visit.
    struct Folder {
        fs::path path;
        std::wstring relative;  // backslash-joined below "DataNew"; empty for the root
        int depth = 0;
    };
    auto visitFolder = [&](const Folder& folder, auto& self) -> void {
        for (const platform::FolderEntry& child : platform::folderEntries(folder.path)) {
            fs::path path = folder.path / child.name;
            std::wstring name = base::wideFromPath(child.name);
            std::wstring relative = folder.relative.empty() ? name : folder.relative + L"\\" + name;
            int depth = folder.depth + 1;

            const std::wstring key = platform::pathKey(relative);
            bool stays = (depth == 2 && folder.relative == screenshotsFolder) || relative == clientLibraryName ||
                         listed.contains(key) || !also(name, key, child.realFolder);
            // Asked last, of what would go and of each folder: a kept folder
            // is not entered, so nothing below it is removed either.
            if ((!stays || child.realFolder) && keep.matchesItself(relative)) {
                removal.keptByList += stays ? 0 : 1;
                continue;
            }
            std::error_code ignored;
            if (!stays && fs::remove(path, ignored)) {  // a folder only when empty
                ++removal.removed;
                report.log("Removed: {}{}", base::printable(base::toUtf8(relative)), why);
                continue;
            }
            // Never into a link or junction, whose files lie outside the
            // installation. The listing tells, not a call per entry: under
            // Wine each would cost about as much as the listing of the folder.
            if (child.realFolder)
                self(Folder{path, relative, depth}, self);
        }
    };
    std::error_code ec;
    if (fs::is_directory(installFolder, ec))
        visitFolder(Folder{installFolder, L"", 0}, visitFolder);
    return removal;
}

// A name the game update gives what it keeps beside a file: a partial file,
// a patch assembly or verified content staged for the final phase
// (".<content hash>.partial", ".kzpatch", ".staged"), or a temporary.
bool isLeftoverName(std::wstring_view name) {
    constexpr std::size_t hashDigits = 16;
    for (std::wstring_view kind :
         {std::wstring_view(L".partial"), std::wstring_view(L".kzpatch"), std::wstring_view(L".staged")}) {
        if (!name.ends_with(kind))
            continue;
        const std::wstring_view rest = name.substr(0, name.size() - kind.size());
        if (rest.size() < hashDigits + 2 || rest[rest.size() - hashDigits - 1] != L'.')
            return false;
        return std::all_of(rest.end() - hashDigits, rest.end(),
                           [](wchar_t c) { return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f'); });
    }
    return name.ends_with(base::toWide(platform::temporarySuffix));
}

}  // namespace

std::size_t removeUnlisted(const ListedNames& listed, const content::KeepList& keep, const ProgressReporter& report) {
    const Removal removal = removeUnlistedPicked(listed, keep, report, "",
                                                 [](const std::wstring&, const std::wstring&, bool) { return true; });
    report.log("Removal pass: {} unlisted removed, {} kept by the manifest's \"keep\"", removal.removed,
               removal.keptByList);
    return removal.removed;
}

std::size_t removeLeftovers(const ListedNames& listed, const ListedNames& kept, const content::KeepList& keep,
                            const ProgressReporter& report) {
    const Removal removal =
        removeUnlistedPicked(listed, keep, report, " (left by an earlier run, to make room)",
                             [&](const std::wstring& name, const std::wstring& key, bool realFolder) {
                                 return !realFolder && isLeftoverName(name) && !kept.contains(key);
                             });
    report.log("Leftovers: {} removed to make room, {} kept by the manifest's \"keep\"", removal.removed,
               removal.keptByList);
    return removal.removed;
}

void logRefusedKeepPatterns(const content::KeepList& keep, const ProgressReporter& report) {
    for (const content::KeepList::Refused& refused : keep.refused())
        report.log("Ignored: keep pattern \"{}\": {}", base::printable(refused.pattern), refused.why);
    if (keep.refusedCount() > keep.refused().size())
        report.log("Ignored: {} more keep patterns", keep.refusedCount() - keep.refused().size());
}

}  // namespace update
