// Game manifests from a hostile server: reading never fails badly, agrees
// with the same rules applied to a whole document tree, and every path the
// rules accept stays below the install folder.
#include <filesystem>

#include "base/text.h"
#include "fuzz_input.h"
#include "support/tree_manifest.h"
#include "content/manifest.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const base::ByteBuffer body = fuzzInput(data, size);
    auto entries = content::readGameManifest(body);
    auto tree = readGameManifestAsTree(body);
    FUZZ_CHECK(entries.has_value() == tree.has_value());
    if (!entries)
        return 0;
    FUZZ_CHECK(readGameManifestAsEntries(body) == tree);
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
