#pragma once
// The check pass of the game update: every entry of the manifest resolved
// once; the files present read and hashed ahead on every core, and compared
// in list order. What is missing or differs is pending, for the passes after
// it, which get what the check pass found in compact form.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/hash.h"
#include "content/manifest.h"
#include "update/install_layout.h"

namespace update {

class StageContext;

// In the order that leaves no gaps between members: one for each file to fetch.
struct PendingDownload {
    std::optional<std::uint64_t> hash;
    std::uint64_t replaced = 0;   // bytes of the file it replaces
    std::uint64_t kept = 0;       // compressed bytes an earlier run kept of it
    std::uint64_t assembled = 0;  // of its patch assembly, kept by an earlier run for the patch pass
    std::uint32_t entry = 0;      // in the manifest
    std::uint32_t file = 0;       // in the check pass's ResolvedFiles
    std::int32_t size = 0;
    bool absent = false;  // the check pass found nothing of its name, in any letter case
    // Its verified new content waits beside it (stagedPath), left by an
    // earlier run: nothing to fetch, only to place.
    bool staged = false;

    std::uint64_t listedBytes() const { return static_cast<std::uint64_t>(std::max<std::int32_t>(size, 0)); }
};

// Every listed path in the form the file system compares names in
// (listedForm): what the removal pass keeps, and how a path listed twice is
// told. Kept as 128-bit hashes of those forms: a few dozen bytes an entry.
class ListedNames {
public:
    explicit ListedNames(std::size_t expected) { names.reserve(expected); }

    // Adds a listed path's key; false when an earlier entry listed it.
    bool add(const std::wstring& key) { return names.insert(hashOf(key)).second; }

    // Whether a path (in listedForm) is listed.
    bool contains(const std::wstring& key) const { return names.count(hashOf(key)) > 0; }

private:
    static base::Hash128 hashOf(const std::wstring& key) {
        return base::hashBuffer128(key.data(), key.size() * sizeof(wchar_t));
    }
    struct Spread {
        std::size_t operator()(const base::Hash128& hash) const { return static_cast<std::size_t>(hash.low); }
    };
    std::unordered_set<base::Hash128, Spread> names;
};

// What the check pass resolved of the files it goes on with (present, or to
// download), for the passes after it: local paths and URLs one after another
// in two buffers, a few dozen bytes a file rather than a resolved entry each.
// Of a URL only what follows the part every file's URL shares is kept.
class ResolvedFiles {
public:
    // Room for every entry of the manifest from the start: growing by
    // doubling would hold two copies at once, and room left unused is never
    // touched. Each path is listed in no more code units than its UTF-8 has.
    ResolvedFiles(const std::string& gameBaseUrl, const content::GameManifest& manifest)
        : urlsFrom(content::gameFilesUrl(gameBaseUrl)) {
        locals.reserve(manifest.pathBytes() + manifest.size() * (std::wstring_view(installFolder).size() + 1));
        urls.reserve(manifest.pathBytes() + manifest.size() * std::string_view(".kzp").size());
        spans.reserve(manifest.size());
    }
    std::uint32_t add(const ResolvedEntry& entry) {
        const std::filesystem::path::string_type& local = entry.local.native();
        const std::string_view url = std::string_view(entry.url).substr(urlsFrom.size());
        spans.push_back({static_cast<std::uint32_t>(locals.size()), static_cast<std::uint32_t>(local.size()),
                         static_cast<std::uint32_t>(urls.size()), static_cast<std::uint32_t>(url.size()), entry.starter,
                         entry.program});
        locals += local;
        urls += url;
        return static_cast<std::uint32_t>(spans.size() - 1);
    }
    std::filesystem::path local(std::size_t i) const {
        return std::filesystem::path::string_type(locals, spans[i].localStart, spans[i].localSize);
    }
    // The name of local(i) alone, no folder, without making a path of it.
    std::basic_string_view<std::filesystem::path::value_type> localName(std::size_t i) const {
        const std::basic_string_view<std::filesystem::path::value_type> whole(locals.data() + spans[i].localStart,
                                                                              spans[i].localSize);
        const std::size_t cut = whole.find_last_of(std::filesystem::path::preferred_separator);
        return cut == whole.npos ? whole : whole.substr(cut + 1);
    }
    std::string url(std::size_t i) const {
        std::string url = urlsFrom;
        return url.append(urls, spans[i].urlStart, spans[i].urlSize);
    }
    bool starter(std::size_t i) const { return spans[i].starter; }
    bool program(std::size_t i) const { return spans[i].program; }

private:
    struct Span {
        std::uint32_t localStart, localSize, urlStart, urlSize;  // a manifest is at most maxManifestBytes
        bool starter, program;
    };
    const std::string urlsFrom;  // gameFilesUrl
    std::filesystem::path::string_type locals;
    std::string urls;
    std::vector<Span> spans;
};

// What the check pass found, for the passes after it.
struct CheckedFiles {
    ListedNames listed;                    // every listed path: what the removal pass keeps
    ResolvedFiles files;                   // of the entries it went on with, in list order
    std::vector<PendingDownload> pending;  // in list order
    ListedNames keptNames;                 // what earlier runs kept of the pending files is kept in
    // What earlier runs kept of the pending files: on disk already, and
    // counted again in what they need.
    std::uint64_t keptBytes = 0;
    std::int64_t listedBytes = 0;  // the listed sizes of the pending files, all together
};

// None once the window has closed. A file the install state vouches for
// (stage.installed, read here) is current without being read; the others
// present are read and hashed. Unless stage.fullCheck asks for every file.
std::optional<CheckedFiles> checkGameFiles(StageContext& stage, const content::GameManifest& manifest);

// At the end of the game stage: writes the install state of what this run
// found current, and, when every pending file was installed
// (pendingInstalled), of those too, from a stamp taken now.
void recordInstalled(StageContext& stage, const content::GameManifest& manifest, const CheckedFiles& checked,
                     bool pendingInstalled);

}  // namespace update
