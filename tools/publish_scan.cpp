/*
 * Turns a source folder into a sorted list of files to publish and a sorted list of one-line
 * reasons why others cannot go. scanSource builds a Walker, whose constructor does the whole
 * recursive walk and leaves its result in `scan`. Each entry passes the exclusions, then the name
 * check, then the checks on links, type, size and path. An entry that fails adds a problem and is
 * skipped while the walk goes on, so one run reports many problems. Only when the files are
 * gathered and sorted can findCollisions compare them with one another.
 */
#include "tools/publish_scan.h"

#include <algorithm>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "base/text.h"
#include "base/decompress.h"
#include "tools/publish_files.h"
#include "platform/file.h"
#include "content/manifest.h"
#include "content/path_glob.h"

namespace fs = std::filesystem;

namespace publisher {

namespace {

bool isSeparator(wchar_t c) {
    return c == L'/' || c == L'\\';
}

std::string display(const std::vector<std::string>& elements) {
    std::string joined;
    for (const std::string& element : elements)
        joined += (joined.empty() ? "" : "/") + element;
    return joined;
}

// Why Windows, or the launcher, cannot hold this one name; empty when it can.
std::string nameProblem(const fs::path& name, std::string& utf8) {
    // `utf8` is filled before any return, because the caller matches exclusions and words its
    // problem line with it even when the name is refused. A name that does not survive the trip to
    // UTF-8 and back would be published under another name than it has on disk.
    std::wstring wide = base::wideFromPath(name);
    utf8 = base::toUtf8(wide);
    if (base::nativePath(base::toWide(utf8)) != name)
        return "the name is not valid Unicode text";
    if (wide.find(L'\\') != std::wstring::npos)
        return "a backslash inside a name: the launcher takes it for a folder separator";
    for (wchar_t c : wide) {
        if (c < 0x20)
            return "Windows cannot hold a control character in a name";
        // The cast to char loses nothing: only the ASCII characters of this set reach it.
        if (std::wstring_view(L"<>:\"|?*").find(c) != std::wstring_view::npos)
            return fmt::format("Windows cannot hold the character '{}' in a name", static_cast<char>(c));
    }
    // back() needs a name that is not empty, which a directory entry's filename gives.
    if (wide.back() == L'.' || wide.back() == L' ')
        return "Windows cannot hold a name ending in a dot or a space";
    if (!content::isSafeEntryPath(wide))
        return "Windows reserves this name (a device name): the launcher refuses it";
    return {};
}

class Walker {
public:
    Walker(const fs::path& folder, const std::vector<std::string>& excludes) : source(folder) {
        for (const std::string& pattern : excludes) {
            std::wstring wide = base::toWide(pattern);
            bool anchored = std::any_of(wide.begin(), wide.end(), isSeparator);
            (anchored ? wholePatterns : namePatterns).push_back(wide);
        }
        std::error_code ec;
        // Links are resolved in the source itself too, since visit compares resolved link targets
        // with this path.
        root = fs::canonical(source, ec);
        if (ec) {
            // The empty element list makes the problem name the source folder itself.
            problem({}, "cannot be read: " + ec.message());
            return;
        }
        // The root is its own first ancestor, so a link inside that leads back to the source
        // folder is caught as a loop.
        walk(source, {}, {root});
    }

    SourceScan scan;

private:
    fs::path source;
    fs::path root;                            // canonical
    std::vector<std::wstring> namePatterns;   // against each name
    std::vector<std::wstring> wholePatterns;  // against the path from the source

    // Needs at least one element, as it takes the last one for the name; walk calls it after
    // adding the child's.
    bool excluded(const std::vector<std::string>& elements) const {
        std::wstring name = base::toWide(elements.back());
        std::wstring whole = base::toWide(display(elements));
        return std::any_of(namePatterns.begin(), namePatterns.end(),
                           [&](const std::wstring& p) { return content::globMatches(p, name); }) ||
               std::any_of(wholePatterns.begin(), wholePatterns.end(),
                           [&](const std::wstring& p) { return content::globMatches(p, whole); });
    }

    void problem(const std::vector<std::string>& elements, std::string_view why) {
        std::string shown = elements.empty() ? base::toUtf8(base::wideFromPath(source)) : display(elements);
        scan.problems.push_back(fmt::format("{}: {}", shownText(shown), why));
    }

    void walk(const fs::path& folder, const std::vector<std::string>& elements, std::vector<fs::path> ancestors) {
        // The children are gathered before any is visited. A folder whose listing breaks off
        // halfway thus gives one problem and no files, and no folder stays open while the walk
        // goes deeper.
        std::vector<fs::directory_entry> children;
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            children.push_back(*it);
        if (ec) {
            problem(elements, "cannot be read: " + ec.message());
            return;
        }
        for (const fs::directory_entry& child : children) {
            std::vector<std::string> path = elements;
            std::string name;
            std::string why = nameProblem(child.path().filename(), name);
            path.push_back(name);
            // Exclusion comes before the name's problem is reported, so a pattern can silence a
            // name that Windows cannot hold. An excluded folder is not entered, which is how
            // everything below it is left out.
            if (excluded(path))
                continue;
            if (!why.empty()) {
                problem(path, why);
                continue;
            }
            visit(child, path, ancestors);
        }
    }

    void visit(const fs::directory_entry& child, const std::vector<std::string>& path,
               const std::vector<fs::path>& ancestors) {
        std::error_code ec;
        // symlink_status looks at the link and not at its target; with status() the branch for
        // links below would not be taken.
        fs::file_status status = child.symlink_status(ec);
        fs::path canonical;
        if (fs::is_symlink(status)) {
            canonical = fs::canonical(child.path(), ec);
            if (ec) {
                problem(path, "a symbolic link to nothing (or a loop of links)");
                return;
            }
            // Without this test a link could publish files from anywhere on the publisher's disk.
            if (!liesWithin(canonical, root)) {
                problem(path, fmt::format("a symbolic link to {}, outside the source folder",
                                          shownText(base::toUtf8(base::wideFromPath(canonical)))));
                return;
            }
            // From here on the target's type decides, so a link to a folder is walked and a link
            // to a file is published under the link's own path.
            status = fs::status(canonical, ec);
        }
        if (fs::is_directory(status)) {
            if (canonical.empty())
                canonical = fs::canonical(child.path(), ec);
            // Only folders on the way down to this one count. With `a/b` linking to `a`, the
            // ancestors hold the source and `a`, so `b` is refused; without this the walk would
            // descend for ever. A link to a sibling folder is no loop, and its files are listed
            // under both paths.
            if (std::find(ancestors.begin(), ancestors.end(), canonical) != ancestors.end()) {
                problem(path, "a symbolic link loop: it leads back to a folder that holds it");
                return;
            }
            std::vector<fs::path> below = ancestors;
            below.push_back(canonical);
            walk(child.path(), path, std::move(below));
            return;
        }
        if (!fs::is_regular_file(status)) {
            problem(path, "not a regular file (a pipe, socket or device)");
            return;
        }
        SourceFile file;
        file.file = child.path();
        file.size = fs::file_size(file.file, ec);
        // The time is read only when the size was, so that `ec` still holds the first error for
        // the test below.
        if (!ec)
            file.modified = fs::last_write_time(file.file, ec).time_since_epoch().count();
        if (ec) {
            problem(path, "cannot be read: " + ec.message());
            return;
        }
        // A file of exactly maxContentSize bytes is refused too.
        if (file.size >= base::maxContentSize) {
            problem(path, fmt::format("{} bytes: the launcher installs files below {} bytes (2 GiB) only", file.size,
                                      base::maxContentSize));
            return;
        }
        // The elements `maps` and `a.dat` become `maps\a.dat`, the manifest's form, while problem
        // lines join them with `/`.
        for (const std::string& element : path)
            file.path += (file.path.empty() ? "" : "\\") + element;
        if (!content::isSafeEntryPath(base::toWide(file.path))) {  // the launcher's own rule has the last word
            problem(path, "the launcher refuses this path");
            return;
        }
        scan.files.push_back(std::move(file));
    }
};

// Names Windows holds as one: on the players' disks (the paths as listed),
// and on the server, where a file "a" becomes "a.kzp" and may meet a folder.
void findCollisions(SourceScan& scan) {
    struct Node {
        std::string shown;
        bool folder = false;
        std::string file;  // the first file that needs the node
    };
    // The first pass compares the paths as players get them, the second as the server stores them,
    // with `.kzp` added to the file's own name but not to its folders.
    auto check = [&](bool served) {
        std::map<std::wstring, Node> nodes;
        for (const SourceFile& file : scan.files) {
            std::wstring path = base::toWide(file.path);
            std::wstring shown;
            std::wstring folded;
            // Each turn takes one element: `a\b` gives the folder `a`, then the file `b`, and ends
            // when `start` passes the size.
            for (std::size_t start = 0; start <= path.size();) {
                std::size_t end = std::min(path.find(L'\\', start), path.size());
                bool folder = end < path.size();
                std::wstring element = path.substr(start, end - start) + (served && !folder ? L".kzp" : L"");
                shown += (shown.empty() ? L"" : L"/") + element;
                // The key is the whole path so far with its case folded, so equal names in
                // different folders do not meet.
                folded += (folded.empty() ? L"" : L"/") + platform::windowsCaseKey(element);
                start = end + 1;
                Node node{base::toUtf8(shown), folder, file.path};
                // The first file to reach a node keeps it; later ones are compared with what it
                // recorded.
                auto [at, added] = nodes.emplace(folded, node);
                if (added)
                    continue;
                const Node& seen = at->second;
                // `Maps\a` and `maps\b` meet at the key of their folder and are reported as Maps
                // and maps. A further `maps\c` gives the same line again, which scanSource
                // removes.
                if (!served && seen.shown != node.shown) {
                    scan.problems.push_back(
                        fmt::format("{} and {} differ only in letter case: Windows holds them "
                                    "as one name",
                                    shownText(seen.shown), shownText(node.shown)));
                } else if (served && seen.folder != folder) {
                    // Either may have come first. A file `a` is served as `a.kzp`, which clashes
                    // with the folder of `a.kzp\b`; the message needs to know which is which.
                    const Node& asFile = folder ? seen : node;
                    const Node& asFolder = folder ? node : seen;
                    scan.problems.push_back(fmt::format(
                        "{} would be the file {} on the server, where {} needs a "
                        "folder of that name",
                        shownText(asFile.file), shownText("data/" + asFile.shown), shownText(asFolder.file)));
                }
            }
        }
    };
    check(false);
    check(true);
}

}  // namespace

SourceScan scanSource(const fs::path& source, const std::vector<std::string>& excludes) {
    Walker walker(source, excludes);
    SourceScan scan = std::move(walker.scan);
    // Directory order is not fixed. Sorting before findCollisions also settles which of two
    // clashing names is met first, so the same tree gives the same lines.
    std::sort(scan.files.begin(), scan.files.end(),
              [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
    findCollisions(scan);
    std::sort(scan.problems.begin(), scan.problems.end());
    // unique removes only neighbours that are equal, so it relies on the sort just before it.
    scan.problems.erase(std::unique(scan.problems.begin(), scan.problems.end()), scan.problems.end());
    return scan;
}

}  // namespace publisher
