// Game manifests from a hostile server: reading never fails badly, agrees
// with the same rules applied to a whole document tree, and every path the
// rules accept stays below the install folder. Of "keep", the reader takes
// what the tree's rules take, no more than its bound, and no pattern that
// leaves the install folder; matching any path ends.
#include <filesystem>

#include "base/text.h"
#include "fuzz_input.h"
#include "support/tree_manifest.h"
#include "content/manifest.h"
#include "content/path_glob.h"
#include "update/install_layout.h"

namespace {

bool staysBelowInstallFolder(const std::filesystem::path& installed) {
    if (installed.has_root_name() || installed.has_root_directory())
        return false;
    auto element = installed.begin();
    if (element == installed.end() || *element != "DataNew" || ++element == installed.end())
        return false;
    for (; element != installed.end(); ++element) {
        if (element->empty() || *element == "." || *element == "..")
            return false;
    }
    return true;
}

// Absolute, a drive or stream, or a "." or ".." element.
bool leavesInstallFolder(std::string_view pattern) {
    if (pattern.empty() || pattern.front() == '/' || pattern.front() == '\\' || pattern.find(':') != pattern.npos)
        return true;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= pattern.size(); ++i) {
        if (i < pattern.size() && pattern[i] != '/' && pattern[i] != '\\')
            continue;
        const std::string_view element = pattern.substr(start, i - start);
        if (element == "." || element == "..")
            return true;
        start = i + 1;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const base::ByteBuffer body = fuzzInput(data, size);
    auto entries = content::readGameManifest(body);
    auto tree = readGameManifestAsTree(body);
    FUZZ_CHECK(entries.has_value() == tree.has_value());
    if (!entries)
        return 0;
    FUZZ_CHECK(readGameManifestAsEntries(body) == tree);
    FUZZ_CHECK(readKeepAsEntries(body) == readKeepAsTree(body));
    const content::KeepList& keep = entries->keep();
    FUZZ_CHECK(keep.taken().size() <= content::maxKeepPatterns);
    FUZZ_CHECK(keep.refused().size() <= content::maxKeepPatterns);
    for (const std::string& pattern : keep.taken()) {
        FUZZ_CHECK(content::keepPatternProblem(pattern).empty());
        FUZZ_CHECK(!leavesInstallFolder(pattern));
        // Each taken pattern read as a path, and the whole input: answers, whatever it holds.
        (void)keep.keeps(base::toWide(pattern));
    }
    (void)keep.keeps(
        base::toWide(std::string_view(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 4096))));
    const std::string base = "https://content.test/kzpnew/game/";
    for (const content::GameFileEntry& entry : *entries) {
        if (!entry.path)
            continue;
        std::wstring path = base::toWide(*entry.path);
        if (!content::isSafeEntryPath(path))
            continue;
        FUZZ_CHECK(staysBelowInstallFolder(update::installedPath(path)));
        std::string url = content::gameFileUrl(base, path);
        FUZZ_CHECK(url.starts_with(base + "data/") && url.ends_with(".kzp"));
        // Nothing in the appended part may end the path or start a query.
        FUZZ_CHECK(url.find_first_of("?#", base.size()) == std::string::npos);
    }
    return 0;
}
