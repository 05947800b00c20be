#include "content/manifest.h"

#include <algorithm>
#include <array>
#include <cwctype>

#include <fmt/format.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "base/text.h"
#include "platform/file.h"

namespace content {

namespace {

bool isSeparator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

std::vector<std::wstring_view> elements(std::wstring_view path) {
    std::vector<std::wstring_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || isSeparator(path[i])) {
            parts.push_back(path.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

// CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-9 and LPT1-9 (the superscript
// digits too), in any letter case, with any extension, and with the spaces
// that Windows drops before that extension.
bool isDeviceName(std::wstring_view element) {
    std::wstring base(element.substr(0, element.find(L'.')));
    base.erase(base.find_last_not_of(L' ') + 1);
    std::transform(base.begin(), base.end(), base.begin(),
                   [](wchar_t c) { return static_cast<wchar_t>(std::towupper(c)); });
    static constexpr std::array<std::wstring_view, 6> plain = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
    if (std::find(plain.begin(), plain.end(), base) != plain.end())
        return true;
    static constexpr std::wstring_view digits = L"123456789\u00B9\u00B2\u00B3";
    return base.size() == 4 && (base.starts_with(L"COM") || base.starts_with(L"LPT")) &&
           digits.find(base[3]) != std::wstring_view::npos;
}

// Bytes that cannot stand for themselves in a URL path: they would end it,
// start a query or fragment, or read as an escape.
bool needsEscape(unsigned char c) {
    return c <= 0x20 || c == 0x7F ||
           std::string_view("\"#%<>?[\\]^`{|}").find(static_cast<char>(c)) != std::string_view::npos;
}

// An estimate of the elements of "files" a manifest body holds, from above
// for elements that are objects: one opening brace each. Bounded by the
// smallest element that lists a path, so that a body of braces asks for no
// more than its listing could fill.
std::size_t expectedElements(std::string_view body) {
    constexpr std::size_t smallestListing = sizeof R"({"path":"a"},)" - 1;
    return std::min<std::size_t>(static_cast<std::size_t>(std::count(body.begin(), body.end(), '{')),
                                 body.size() / smallestListing);
}

}  // namespace

std::optional<std::uint64_t> readHash(const rapidjson::Value& value) {
    if (value.IsUint64())
        return value.GetUint64();
    if (value.IsInt64())
        return static_cast<std::uint64_t>(value.GetInt64());
    return std::nullopt;
}

std::optional<LauncherManifest> readLauncherManifest(const base::ByteBuffer& body) {
    auto document = parseJson(body);
    if (!document || !document->IsObject())
        return std::nullopt;
    LauncherManifest manifest;
    manifest.version = jsonString(*document, "version");
    manifest.downloadUrl = jsonString(*document, "downloadUrl");
    if (auto blake2b = jsonString(*document, "blake2b"))
        manifest.blake2b = base::fromHex<32>(*blake2b);
    if (const rapidjson::Value* hash = jsonMember(*document, "hash"))
        manifest.hash = readHash(*hash);
    manifest.size = jsonUint64(*document, "size");
    manifest.gameBaseUrl = jsonString(*document, "gameBaseUrl");
    return manifest;
}

std::optional<BuiltAddresses> builtAddresses(const LauncherManifest& manifest) {
    if (!manifest.downloadUrl)
        return std::nullopt;
    const std::size_t slash = manifest.downloadUrl->rfind('/');
    if (slash == std::string::npos)
        return std::nullopt;
    return BuiltAddresses{manifest.downloadUrl->substr(0, slash + 1), manifest.gameBaseUrl};
}

std::string addressMismatch(const BuiltAddresses& built, const BuiltAddresses& tree) {
    if (built.launcherBaseUrl != tree.launcherBaseUrl)
        return fmt::format("launcher base URL \"{}\" is not \"{}\"", base::printable(built.launcherBaseUrl),
                           base::printable(tree.launcherBaseUrl));
    if (built.gameBaseUrl && tree.gameBaseUrl && *built.gameBaseUrl != *tree.gameBaseUrl)
        return fmt::format("game base URL \"{}\" is not \"{}\"", base::printable(*built.gameBaseUrl),
                           base::printable(*tree.gameBaseUrl));
    return {};
}

GameFileEntry GameManifest::operator[](std::size_t index) const {
    const Stored& stored = entries[index];
    GameFileEntry entry;
    if (stored.hasPath)
        entry.path = std::string_view(paths).substr(stored.pathStart, stored.pathSize);
    if (stored.hasHash)
        entry.hash = stored.hash;
    entry.size = stored.size;
    if (stored.blake2b != noBlake2b)
        entry.blake2b = blake2bs[stored.blake2b];
    auto listed = std::lower_bound(chunked.begin(), chunked.end(), index,
                                   [](const auto& item, std::size_t at) { return item.first < at; });
    if (listed != chunked.end() && listed->first == index)
        entry.chunks = listed->second;
    auto tree = std::lower_bound(trees.begin(), trees.end(), index,
                                 [](const auto& item, std::size_t at) { return item.first < at; });
    if (tree != trees.end() && tree->first == index)
        entry.blake2bTree = tree->second;
    return entry;
}

// The reading rules of a document tree (the first of duplicate names counts;
// a member of another type is as good as missing), applied to the parser's
// events as they come. Depth is the number of containers open.
class GameManifestReader : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, GameManifestReader> {
public:
    explicit GameManifestReader(GameManifest& manifest_) : manifest(manifest_) {}

    // Whether the document was an object whose first "files" is an array.
    bool found() const { return rootIsObject && filesIsArray; }
    // Room for about this many elements, each with a cryptographic hash:
    // growing by doubling would hold the old and the new copy at once, beside
    // the body. Room that stays unused is never touched and costs no memory.
    void expect(std::size_t elements) {
        manifest.entries.reserve(elements);
        manifest.blake2bs.reserve(elements);
    }
    // Gives back what growing left unused of the parts without an estimate.
    void trim() {
        manifest.paths.shrink_to_fit();
        manifest.chunked.shrink_to_fit();
        manifest.trees.shrink_to_fit();
    }

    bool StartObject() { return open(true); }
    bool EndObject(rapidjson::SizeType) { return close(); }
    bool StartArray() { return open(false); }
    bool EndArray(rapidjson::SizeType) { return close(); }

    bool Key(const char* text, rapidjson::SizeType length, bool) {
        std::string_view key(text, length);
        if (depth == 1) {
            nextIsFiles = key == "files" && !filesSeen;
            filesSeen = filesSeen || key == "files";
            nextIsKeep = key == "keep" && !keepSeen;
            keepSeen = keepSeen || key == "keep";
        } else if (depth == elementDepth) {
            member = Member::Other;
            for (auto [name, which] : {std::pair{"path", Member::Path},
                                       {"hash", Member::Hash},
                                       {"size", Member::Size},
                                       {"chunks", Member::Chunks},
                                       {"blake2b", Member::Blake2b},
                                       {"blake2bTree", Member::Blake2bTree}}) {
                if (key == name && !(seenMembers & bit(which))) {
                    member = which;
                    seenMembers |= bit(which);
                }
            }
        } else if (depth == chunksDepth) {
            chunksMember = Member::Other;
            for (auto [name, which] :
                 {std::pair{"size", Member::Size}, {"hash", Member::Hash}, {"blake2b", Member::Blake2b}}) {
                if (key == name && !(chunksSeen & bit(which))) {
                    chunksMember = which;
                    chunksSeen |= bit(which);
                }
            }
        }
        return true;
    }

    bool String(const char* text, rapidjson::SizeType length, bool) {
        if (inKeep && depth == keepDepth) {
            manifest.keepList.add(std::string_view(text, length));  // whole: a NUL is refused, not cut at
            return true;
        }
        if (depth == chunksDepth && chunksMember == Member::Blake2b) {
            chunks.blake2b = base::fromHex<32>(std::string_view(text, length));
        } else if (takesValue() && member == Member::Blake2b) {
            if (auto hash = base::fromHex<32>(std::string_view(text, length))) {
                manifest.entries.back().blake2b = static_cast<std::uint32_t>(manifest.blake2bs.size());
                manifest.blake2bs.push_back(*hash);
            }
        } else if (takesValue() && member == Member::Blake2bTree) {
            if (auto hash = base::fromHex<32>(std::string_view(text, length)))
                manifest.trees.emplace_back(static_cast<std::uint32_t>(manifest.entries.size() - 1), *hash);
        } else if (takesValue() && member == Member::Path) {
            std::string_view path(text, length);
            path = path.substr(0, path.find('\0'));
            GameManifest::Stored& entry = manifest.entries.back();
            entry.hasPath = true;
            entry.pathStart = static_cast<std::uint32_t>(manifest.paths.size());
            entry.pathSize = static_cast<std::uint32_t>(path.size()) & GameManifest::Stored::maxPathSize;
            manifest.paths.append(path);
        }
        return scalar();
    }
    // Integers as their 64-bit pattern, as readHash takes them.
    bool Uint(unsigned value) { return integer(value); }
    bool Uint64(std::uint64_t value) { return integer(value); }
    bool Int(int value) { return integer(static_cast<std::uint64_t>(static_cast<std::int64_t>(value))); }
    bool Int64(std::int64_t value) { return integer(static_cast<std::uint64_t>(value)); }
    // Null, booleans, fractions: no member of ours takes them.
    bool Default() { return scalar(); }

private:
    enum class Member { Other, Path, Hash, Size, Chunks, Blake2b, Blake2bTree };
    static constexpr std::string_view notPatterns = "\"keep\" is not an array";
    static constexpr std::string_view notPattern = "not a string";
    static unsigned bit(Member member) { return 1u << static_cast<unsigned>(member); }

    // A value at the depth of an element's members, for the member just named.
    bool takesValue() const { return depth == elementDepth; }

    bool integer(std::uint64_t pattern) {
        if (depth == chunksDepth) {
            if (chunksMember == Member::Size)
                chunks.size = pattern;
            else if (chunksMember == Member::Hash)
                chunks.hash = pattern;
            chunksTyped |= bit(chunksMember);
        } else if (takesValue()) {
            GameManifest::Stored& entry = manifest.entries.back();
            if (member == Member::Hash) {
                entry.hash = pattern;
                entry.hasHash = true;
            } else if (member == Member::Size) {
                entry.size = static_cast<std::int32_t>(static_cast<std::uint32_t>(pattern));
            }
        }
        return scalar();
    }

    // A value that opens no container.
    bool scalar() {
        if (depth == 0)
            return true;  // a root that is no object: found() says so
        if (depth == 1 && nextIsFiles) {
            nextIsFiles = false;  // the first "files" is no array
            return true;
        }
        if (depth == 1 && nextIsKeep) {
            nextIsKeep = false;
            manifest.keepList.refuse("", notPatterns);
            return true;
        }
        if (inKeep && depth == keepDepth)
            manifest.keepList.refuse("", notPattern);
        if (inFiles && depth == filesDepth)
            manifest.entries.emplace_back();  // an element that is no object
        return true;
    }

    bool open(bool object) {
        if (depth == 0) {
            rootIsObject = object;
        } else if (depth == 1 && nextIsFiles) {
            nextIsFiles = false;
            filesIsArray = !object;
            inFiles = !object;
            filesDepth = depth + 1;
        } else if (depth == 1 && nextIsKeep) {
            nextIsKeep = false;
            inKeep = !object;
            if (object)
                manifest.keepList.refuse("", notPatterns);
            keepDepth = depth + 1;
        } else if (inKeep && depth == keepDepth) {
            manifest.keepList.refuse("", notPattern);
        } else if (inFiles && depth == filesDepth) {
            manifest.entries.emplace_back();
            if (object) {
                elementDepth = depth + 1;
                seenMembers = 0;
                member = Member::Other;
            }
        } else if (object && depth == elementDepth && member == Member::Chunks) {
            chunksDepth = depth + 1;
            chunksSeen = chunksTyped = 0;
            chunksMember = Member::Other;
            chunks = {};
        }
        ++depth;
        return true;
    }

    bool close() {
        --depth;
        if (depth == chunksDepth - 1) {
            chunksDepth = -1;
            // Both members, each the first of its name and an integer.
            if ((chunksTyped & (bit(Member::Size) | bit(Member::Hash))) == (bit(Member::Size) | bit(Member::Hash)))
                manifest.chunked.emplace_back(static_cast<std::uint32_t>(manifest.entries.size() - 1), chunks);
        }
        if (depth == elementDepth - 1)
            elementDepth = -1;
        if (inFiles && depth == filesDepth - 1)
            inFiles = false;
        if (inKeep && depth == keepDepth - 1)
            inKeep = false;
        return true;
    }

    GameManifest& manifest;
    long depth = 0;
    bool rootIsObject = false;
    bool filesSeen = false;    // a member "files" came at the root
    bool nextIsFiles = false;  // the next root value is the first "files"
    bool filesIsArray = false;
    bool inFiles = false;
    long filesDepth = -1;     // where the elements of "files" are
    bool keepSeen = false;    // a member "keep" came at the root
    bool nextIsKeep = false;  // the next root value is the first "keep"
    bool inKeep = false;
    long keepDepth = -1;       // where the elements of "keep" are
    long elementDepth = -1;    // where the members of the element under way are
    unsigned seenMembers = 0;  // of the element under way
    Member member = Member::Other;
    long chunksDepth = -1;     // where the members of the element's "chunks" object are
    unsigned chunksSeen = 0;   // names met in it
    unsigned chunksTyped = 0;  // of them, those whose first value was an integer
    Member chunksMember = Member::Other;
    ListedChunks chunks;
};

std::optional<GameManifest> readGameManifest(const base::ByteBuffer& body) {
    const std::string_view text = jsonText(body);
    GameManifest manifest;
    GameManifestReader handler(manifest);
    handler.expect(expectedElements(text));
    rapidjson::Reader reader;
    rapidjson::MemoryStream bytes(text.data(), text.size());
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> stream(bytes);
    if (reader.Parse<jsonParseFlags>(stream, handler).IsError() || !handler.found())
        return std::nullopt;
    handler.trim();
    return manifest;
}

bool isSafeEntryPath(std::wstring_view path) {
    if (path.empty())
        return false;
    for (std::wstring_view element : elements(path)) {
        // An empty element is a leading, doubled or trailing separator.
        if (element.empty() || element == L"." || element == L"..")
            return false;
        if (element.find(L':') != std::wstring_view::npos)  // drive, stream
            return false;
        if (element.back() == L'.' || element.back() == L' ')
            return false;
        if (isDeviceName(element))
            return false;
    }
    return true;
}

std::string gameFilesUrl(std::string_view gameBaseUrl) {
    return std::string(gameBaseUrl) + "data/";
}

std::string gameFileUrl(std::string_view gameBaseUrl, std::wstring_view path) {
    std::string relative = base::toUtf8(path);
    std::replace(relative.begin(), relative.end(), '\\', '/');
    std::string url = gameFilesUrl(gameBaseUrl);
    for (char c : relative) {
        auto byte = static_cast<unsigned char>(c);
        if (needsEscape(byte))
            url += fmt::format("%{:02X}", byte);
        else
            url += c;
    }
    return url + ".kzp";
}

std::wstring listedForm(std::wstring_view path) {
    std::wstring joined(path);
    std::replace(joined.begin(), joined.end(), L'/', L'\\');
    return platform::pathKey(joined);
}

}  // namespace content
