/*
 * Reads the launcher and game manifests from downloaded JSON and turns listed paths into the forms
 * an update needs: a URL, a local path, a comparison key and a bare file name. Both readers go
 * through parseJson and return nothing when the document as a whole is unusable, while a bad field
 * only leaves its own member at its default. Paths come out as listed, so isSafeEntryPath has to
 * pass before a local path is built from one.
 */
#include "update/manifest.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <cwctype>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/os.h"

namespace {

// Iterative parsing does not recurse per nesting level, so deeply nested input cannot exhaust the
// call stack.
constexpr unsigned parseFlags = rapidjson::kParseIterativeFlag;

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

std::vector<std::wstring_view> elements(std::wstring_view path) {
    std::vector<std::wstring_view> parts;
    std::size_t start = 0;
    // Runs one past the end so that the last element is closed like the others: "a//b" gives "a",
    // "" and "b", and a trailing separator gives a final empty element.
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
    // "nul .txt" is cut to "nul " above and to "nul" here. For nothing but spaces, npos + 1 is 0
    // and everything is erased.
    base.erase(base.find_last_not_of(L' ') + 1);
    std::transform(base.begin(), base.end(), base.begin(), [](wchar_t c) { return static_cast<wchar_t>(std::towupper(c)); });
    static constexpr std::array<std::wstring_view, 6> plain = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
    if (std::find(plain.begin(), plain.end(), base) != plain.end())
        return true;
    static constexpr std::wstring_view digits = L"123456789\u00B9\u00B2\u00B3";
    // Exactly four characters: "com1.log" is caught, while "COM10" and "COM0" are ordinary names.
    return base.size() == 4 && (base.starts_with(L"COM") || base.starts_with(L"LPT")) &&
           digits.find(base[3]) != std::wstring_view::npos;
}

// Bytes that cannot stand for themselves in a URL path: they would end it,
// start a query or fragment, or read as an escape.
bool needsEscape(unsigned char c) {
    return c <= 0x20 || c == 0x7F || std::string_view("\"#%<>?[\\]^`{|}").find(static_cast<char>(c)) !=
                                           std::string_view::npos;
}

const rapidjson::Value* member(const rapidjson::Value& object, const char* name) {
    auto found = object.FindMember(name);  // the first of duplicate names
    return found == object.MemberEnd() ? nullptr : &found->value;
}

std::optional<std::string> stringMember(const rapidjson::Value& object, const char* name) {
    const rapidjson::Value* value = member(object, name);
    if (!value || !value->IsString())
        return std::nullopt;
    return std::string(value->GetString(), value->GetStringLength());
}

}  // namespace

std::optional<std::uint64_t> readHash(const rapidjson::Value& value) {
    if (value.IsUint64())
        return value.GetUint64();
    // Only negative numbers get this far; the cast keeps their bit pattern, so -1 becomes
    // 0xFFFFFFFFFFFFFFFF.
    if (value.IsInt64())
        return static_cast<std::uint64_t>(value.GetInt64());
    return std::nullopt;
}

std::optional<rapidjson::Document> parseJson(const ByteBuffer& body) {
    const char* text = reinterpret_cast<const char*>(body.data());
    std::size_t size = body.size();
    if (size >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) {
        text += 3;
        size -= 3;
    }
    rapidjson::Document document;
    // Parse copies the strings into the document, so the result does not depend on body staying
    // alive.
    document.Parse<parseFlags>(text, size);
    if (document.HasParseError())
        return std::nullopt;
    return document;
}

std::optional<LauncherManifest> readLauncherManifest(const ByteBuffer& body) {
    auto document = parseJson(body);
    if (!document || !document->IsObject())
        return std::nullopt;
    LauncherManifest manifest;
    manifest.version = stringMember(*document, "version");
    manifest.downloadUrl = stringMember(*document, "downloadUrl");
    if (const rapidjson::Value* hash = member(*document, "hash"))
        manifest.hash = readHash(*hash);
    return manifest;
}

std::optional<std::vector<GameFileEntry>> readGameManifest(const ByteBuffer& body) {
    auto document = parseJson(body);
    if (!document || !document->IsObject())
        return std::nullopt;
    const rapidjson::Value* files = member(*document, "files");
    if (!files || !files->IsArray())
        return std::nullopt;
    std::vector<GameFileEntry> entries;
    entries.reserve(files->Size());
    for (const auto& element : files->GetArray()) {
        GameFileEntry entry;
        if (element.IsObject()) {
            if (const rapidjson::Value* path = member(element, "path"); path && path->IsString())
                entry.path = std::string(path->GetString());  // up to the first NUL
            if (const rapidjson::Value* hash = member(element, "hash"))
                entry.hash = readHash(*hash);
            if (const rapidjson::Value* size = member(element, "size")) {
                // Keeps the low 32 bits and reads them as signed: 4294967295 gives -1. A fraction
                // or a string leaves the default size.
                if (size->IsUint64())
                    entry.size = static_cast<std::int32_t>(static_cast<std::uint32_t>(size->GetUint64()));
                else if (size->IsInt64())
                    entry.size = static_cast<std::int32_t>(static_cast<std::uint32_t>(size->GetInt64()));
            }
        }
        // Added even when the element is no object, so there is one entry per listed element;
        // callers must skip those without a path.
        entries.push_back(std::move(entry));
    }
    return entries;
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
        // Windows drops trailing dots and spaces, so "a.txt." would land on "a.txt". The check for
        // an empty element above is what makes back() valid here.
        if (element.back() == L'.' || element.back() == L' ')
            return false;
        if (isDeviceName(element))
            return false;
    }
    return true;
}

std::string gameFileUrl(std::string_view gameBaseUrl, std::wstring_view path) {
    std::string relative = toUtf8(path);
    // Must come before the escaping, which would turn a backslash into %5C. "maps\a b.dat" ends up
    // as "data/maps/a%20b.dat.kzp" after the base, which has to bring its own final slash.
    std::replace(relative.begin(), relative.end(), '\\', '/');
    std::string url = std::string(gameBaseUrl) + "data/";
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
    // The removal pass joins the names it finds with backslashes before making their keys; a
    // listed "a/b" left as it is could miss its file there and have it removed.
    std::replace(joined.begin(), joined.end(), L'/', L'\\');
    return platform::pathKey(joined);
}

std::filesystem::path installedPath(std::wstring_view path) {
    std::wstring portable(path);
    // On Linux a backslash is an ordinary character in a name, so without this "maps\a.dat" would
    // become one file instead of a file in a folder.
    std::replace(portable.begin(), portable.end(), L'\\', L'/');
    return (std::filesystem::path(installFolder) / nativePath(portable)).make_preferred();
}

std::wstring entryFileName(std::wstring_view path) {
    std::size_t last = path.find_last_of(L"\\/");
    // "maps/a.dat" gives "a.dat"; a path that ends in a separator gives an empty name.
    return std::wstring(last == std::wstring_view::npos ? path : path.substr(last + 1));
}
