#include "update/manifest.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <cwctype>

#include "app/text.h"

namespace {

constexpr unsigned parseFlags = rapidjson::kParseIterativeFlag;

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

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

// CON, PRN, AUX, NUL, COM1-9, LPT1-9, with any extension, in any letter case.
bool isDeviceName(std::wstring_view element) {
    std::wstring base(element.substr(0, element.find(L'.')));
    std::transform(base.begin(), base.end(), base.begin(), [](wchar_t c) { return static_cast<wchar_t>(std::towupper(c)); });
    static constexpr std::array<std::wstring_view, 4> plain = {L"CON", L"PRN", L"AUX", L"NUL"};
    if (std::find(plain.begin(), plain.end(), base) != plain.end())
        return true;
    return base.size() == 4 && (base.starts_with(L"COM") || base.starts_with(L"LPT")) && base[3] >= L'1' &&
           base[3] <= L'9';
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
                if (size->IsUint64())
                    entry.size = static_cast<std::int32_t>(static_cast<std::uint32_t>(size->GetUint64()));
                else if (size->IsInt64())
                    entry.size = static_cast<std::int32_t>(static_cast<std::uint32_t>(size->GetInt64()));
            }
        }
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
        if (element.back() == L'.' || element.back() == L' ')
            return false;
        if (isDeviceName(element))
            return false;
    }
    return true;
}

std::string gameFileUrl(std::string_view gameBaseUrl, std::wstring_view path) {
    std::string relative = toUtf8(path);
    std::replace(relative.begin(), relative.end(), '\\', '/');
    return std::string(gameBaseUrl) + "data/" + relative + ".kzp";
}

std::filesystem::path installedPath(std::wstring_view path) {
    std::wstring portable(path);
    std::replace(portable.begin(), portable.end(), L'\\', L'/');
    return (std::filesystem::path("DataNew") / nativePath(portable)).make_preferred();
}

std::wstring entryFileName(std::wstring_view path) {
    std::size_t last = path.find_last_of(L"\\/");
    return std::wstring(last == std::wstring_view::npos ? path : path.substr(last + 1));
}
