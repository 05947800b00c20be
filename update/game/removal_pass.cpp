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

// Removes every entry under "DataNew" that is neither listed nor protected
// and that `also` picks (given its name, its form for `ListedNames` and
// whether it is a real folder). How many it removed.
template <typename Pick> std::size_t removeUnlistedPicked(const ListedNames& listed, const Pick& also) {
    std::size_t removed = 0;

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
            bool keep = (depth == 2 && folder.relative == screenshotsFolder) || relative == clientLibraryName ||
                        listed.contains(key) || !also(name, key, child.realFolder);
            std::error_code ignored;
            if (!keep && fs::remove(path, ignored)) {  // a folder only when empty
                ++removed;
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
    return removed;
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

std::size_t removeUnlisted(const ListedNames& listed) {
    return removeUnlistedPicked(listed, [](const std::wstring&, const std::wstring&, bool) { return true; });
}

std::size_t removeLeftovers(const ListedNames& listed, const ListedNames& kept) {
    return removeUnlistedPicked(listed, [&](const std::wstring& name, const std::wstring& key, bool realFolder) {
        return !realFolder && isLeftoverName(name) && !kept.contains(key);
    });
}

}  // namespace update
