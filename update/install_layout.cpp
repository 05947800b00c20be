#include "update/install_layout.h"

#include <algorithm>

#include "base/text.h"
#include "content/manifest.h"

namespace update {

std::filesystem::path installedPath(std::wstring_view path) {
    std::wstring portable(path);
    std::replace(portable.begin(), portable.end(), L'\\', L'/');
    return (std::filesystem::path(installFolder) / base::nativePath(portable)).make_preferred();
}

ResolvedEntry resolveEntry(std::string_view gameBaseUrl, std::string_view listed) {
    ResolvedEntry resolved;
    resolved.listed = listed;
    const std::wstring path = base::toWide(listed);
    resolved.key = content::listedForm(path);
    resolved.safe = content::isSafeEntryPath(path);
    if (!resolved.safe)
        return resolved;
    resolved.local = installedPath(path);
    resolved.url = content::gameFileUrl(gameBaseUrl, path);
    resolved.starter = path == starterFileName;
    // On Windows a name ending in ".exe" is what makes a file a program; the
    // Linux build marks such files executable so that Play can start them.
    resolved.program = path.ends_with(L".exe") || path.ends_with(L".EXE");
    return resolved;
}

}  // namespace update
