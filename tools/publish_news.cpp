// publisher news: the launcher data document, checked as the launcher will
// read it, with its local pictures placed beside it.
#include "tools/publish_news.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include <fmt/format.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <webp/decode.h>

#include "base/text.h"
#include "tools/publish_files.h"
#include "content/news_document.h"

namespace fs = std::filesystem;

namespace publisher {

namespace {

// Checks a news document completely, then writes it out anew with its local pictures. Checker
// walks the parsed JSON, gathers every problem it meets, and builds the output text, in which a
// local picture's name has become a URL. publishNews runs that text through the launcher's own
// reader, and only when nothing is wrong does it make the output folder, lock it, clear leftovers,
// and write the pictures and then data.json. The picture bytes that were checked are kept in
// memory and are the ones written.
struct Picture {
    std::string name;  // UTF-8, as the document gives it
    base::ByteBuffer bytes;
};

// Something before any ':' that could be a URL scheme ("file:", "ftp:").
bool hasScheme(std::string_view text) {
    // The text before the colon need only look like a scheme. "file:a.webp" has one, and so does
    // "C:a.webp", which keeps drive letters out; "a b:c" has none because of the blank, nor has
    // ":a".
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return false;
    return std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

// Every byte outside the unreserved characters percent-encoded.
std::string urlName(std::string_view name) {
    std::string encoded;
    for (char c : name) {
        // Works on UTF-8 bytes, not characters: "my pic.webp" becomes "my%20pic.webp", and an e
        // with an acute accent becomes %C3%A9. The unsigned cast is needed, as isalnum is
        // undefined for negative values.
        auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~')
            encoded += c;
        else
            encoded += fmt::format("%{:02X}", byte);
    }
    return encoded;
}

// Why the launcher would not show these bytes as a news picture; empty when it would.
std::string pictureProblem(const base::ByteBuffer& bytes) {
    // The declared size is checked before decoding, so a picture with huge dimensions is refused
    // without its pixels being allocated.
    const std::optional<platform::Extent> declared = platform::webpExtent(bytes);
    if (!declared)
        return "not a WebP picture";
    if (!platform::fitsWithin(*declared, content::largestNewsPicture))
        return fmt::format("{}x{} pixels; the launcher shows pictures up to {}x{} (its window)", declared->width,
                           declared->height, content::largestNewsPicture.width, content::largestNewsPicture.height);
    int width = 0;
    int height = 0;
    // The header alone does not show that the picture data is whole, so it is decoded in full. The
    // pixels are not used, and the buffer is the decoder's, to be given back with WebPFree.
    std::uint8_t* pixels = WebPDecodeRGBA(bytes.data(), bytes.size(), &width, &height);
    if (!pixels)
        return "a WebP picture that does not decode";
    WebPFree(pixels);
    return {};
}

// Used for one document: check is called once, and its text counts only while `problems` is empty.
// Most findings do not stop the walk, so an editor sees them together in one run.
class Checker {
public:
    Checker(const NewsOptions& given) : options(given) {}

    std::vector<std::string> problems;
    // One entry for each name, holding the bytes that passed the checks. publishNews writes these
    // and does not read the file again.
    std::vector<Picture> pictures;

    // The document as it will be written; problems when it cannot be.
    std::string check(const rapidjson::Document& document) {
        rapidjson::StringBuffer buffer;
        rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
        if (!document.IsObject()) {
            problems.push_back("the document is not a JSON object");
            return {};
        }
        // A misspelt member would otherwise be lost without a word, since the output is built from
        // known members only.
        for (const auto& member : document.GetObject()) {
            if (std::string_view(member.name.GetString()) != "news")
                problems.push_back(fmt::format("unknown member {} (the document holds \"news\" only)",
                                               shownText(member.name.GetString())));
        }
        // Without an array of the right length there are no items to walk, so this ends the check
        // at once.
        auto news = document.FindMember("news");
        if (news == document.MemberEnd() || !news->value.IsArray() ||
            news->value.Size() != static_cast<rapidjson::SizeType>(content::newsCount)) {
            problems.push_back("\"news\" must be an array of exactly three items");
            return {};
        }
        writer.StartObject();
        writer.Key("news");
        writer.StartArray();
        for (rapidjson::SizeType i = 0; i < news->value.Size(); ++i)
            item(news->value[i], fmt::format("news[{}]", i), writer);
        writer.EndArray();
        writer.EndObject();
        return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
    }

private:
    // A reference: the options must outlive the Checker.
    const NewsOptions& options;

    void item(const rapidjson::Value& value, const std::string& where,
              rapidjson::PrettyWriter<rapidjson::StringBuffer>& writer) {
        if (!value.IsObject()) {
            problems.push_back(where + " is not an object");
            return;
        }
        for (const auto& member : value.GetObject()) {
            std::string_view name = member.name.GetString();
            // Names are compared with the launcher's own member table, so a member added there is
            // accepted here and, by the loop below, also required.
            auto known = [&](const content::NewsMember& m) { return m.name == name; };
            if (std::none_of(content::newsMembers.begin(), content::newsMembers.end(), known))
                problems.push_back(fmt::format("{}: unknown member {}", where, shownText(name)));
        }
        writer.StartObject();
        // Driven by the table, not by the input, so members come out in the table's order whatever
        // order the document has.
        for (const content::NewsMember& field : content::newsMembers) {
            const char* name = field.name;
            std::string at = fmt::format("{}.{}", where, name);
            rapidjson::SizeType count = 0;
            const rapidjson::Value* found = nullptr;
            // JSON text may repeat a member, and the parser keeps both. All members are walked to
            // count them, where a plain lookup would show the first and hide the second.
            for (const auto& member : value.GetObject()) {
                if (std::string_view(member.name.GetString(), member.name.GetStringLength()) == name) {
                    found = &member.value;
                    ++count;
                }
            }
            if (!found || !found->IsString()) {
                problems.push_back(at + (found ? " is not a string" : " is missing"));
                // The key is left out of the output. That does no harm, as the problem just
                // recorded keeps this text from being written.
                continue;
            }
            if (count > 1)
                problems.push_back(at + " is given twice");
            std::string text(found->GetString(), found->GetStringLength());
            if (text.find('\0') != std::string::npos)
                problems.push_back(at + " holds a NUL character");
            // Web addresses pass through unchanged. Any other image value must be a local picture
            // and is replaced by its future URL, while a link has no such second meaning and is
            // refused.
            if (std::string_view(name) == "image" && !content::isWebUrl(text))
                text = localPicture(text, at);
            else if (std::string_view(name) == "link" && !content::isWebUrl(text))
                problems.push_back(fmt::format("{} is not an http:// or https:// address: {}", at, shownText(text)));
            writer.Key(name);
            writer.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
        }
        writer.EndObject();
    }

    // The URL the picture will have once copied beside the document.
    std::string localPicture(const std::string& given, const std::string& at) {
        std::wstring portable = base::toWide(given);
        // Backslashes count as separators on every system, so "pics\a.webp" is refused as a path
        // everywhere and not taken for a file name on some.
        std::replace(portable.begin(), portable.end(), L'\\', L'/');
        fs::path relative = base::nativePath(portable).lexically_normal();  // "./a.webp" is "a.webp"
        std::string name = base::toUtf8(base::wideFromPath(relative.filename()));
        // Only a bare file name passes, which keeps both the reading and the later writing inside
        // the two folders. "x/../a.webp" is normalized to "a.webp" and accepted; "../a.webp" keeps
        // its parent and is refused, and ".." alone is caught by the name test.
        if (given.empty() || hasScheme(given) || relative.has_parent_path() || relative.has_root_path() ||
            name.empty() || name == "." || name == "..") {
            problems.push_back(
                fmt::format("{} is neither an http:// or https:// address nor the name of a picture "
                            "next to the document: {}",
                            at, shownText(given)));
            return given;
        }
        // The written document holds full addresses, so a local picture needs the base URL. A
        // document with web addresses only can do without it.
        if (options.baseUrl.empty()) {
            problems.push_back(
                fmt::format("{} names the local picture {}: give --base-url, the address OUT is "
                            "served at",
                            at, shownText(given)));
            return given;
        }
        // Looked up beside the document, not in the current folder.
        fs::path file = options.document.parent_path() / base::nativePath(base::toWide(name));
        std::string error;
        std::optional<base::ByteBuffer> bytes = readWhole(file, content::maxNewsPictureBytes, error);
        std::string why = bytes ? pictureProblem(*bytes) : error;
        if (!why.empty()) {
            problems.push_back(fmt::format("{}: {}", at, why));
            return given;
        }
        // Several items may show the same picture: it is stored once, and each item still gets its
        // URL.
        if (std::none_of(pictures.begin(), pictures.end(), [&](const Picture& p) { return p.name == name; }))
            pictures.push_back({name, std::move(*bytes)});
        // Plain joining works because publishNews has made sure that the base URL ends with '/'.
        // Only the name is encoded.
        return options.baseUrl + urlName(name);
    }
};

// The launcher's own reader has the last word: it must show every item.
bool launcherShowsAll(const std::string& written) {
    // An empty slot is an item the launcher would leave out, so one of them is enough to refuse
    // the document, just as when nothing can be read at all.
    std::optional<content::NewsSlots> slots = content::readNews(base::ByteBuffer(written.begin(), written.end()));
    return slots && std::all_of(slots->begin(), slots->end(), [](const auto& slot) { return slot.has_value(); });
}

}  // namespace

bool publishNews(const NewsOptions& options, Console& console) {
    // Prints each problem on its own line and returns false, so a caller can leave with it
    // directly.
    auto fail = [&](const std::vector<std::string>& problems) {
        for (const std::string& problem : problems)
            console.err << "error: " << problem << '\n';
        console.err << std::flush;
        return false;
    };
    if (!options.baseUrl.empty() && (!content::isWebUrl(options.baseUrl) || options.baseUrl.back() != '/'))
        return fail({fmt::format("--base-url must be an http:// or https:// address ending with '/': {}",
                                 shownText(options.baseUrl))});
    std::string error;
    std::optional<base::ByteBuffer> body = readWhole(options.document, content::maxNewsDocumentBytes, error);
    if (!body)
        return fail({error});
    std::string_view text(reinterpret_cast<const char*>(body->data()), body->size());
    // Some editors put a UTF-8 byte order mark in front. It is no part of the JSON, so its three
    // bytes are skipped.
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    rapidjson::Document document;
    // The iterative parser keeps its state on the heap, so deeply nested input cannot exhaust the
    // call stack. Encoding validation refuses strings that are not valid UTF-8.
    document.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag>(text.data(), text.size());
    if (document.HasParseError()) {
        return fail({fmt::format("{} is not JSON: {} (at byte {})", shown(options.document),
                                 rapidjson::GetParseError_En(document.GetParseError()), document.GetErrorOffset())});
    }
    Checker checker(options);
    std::string written = checker.check(document);
    // The launcher's reader is asked only about a text free of known problems; otherwise its
    // verdict would merely repeat them.
    if (checker.problems.empty() && !launcherShowsAll(written))
        checker.problems.push_back("the launcher would not show every item of the document as written");
    if (!checker.problems.empty()) {
        for (std::string& problem : checker.problems)
            problem = base::printable(base::toUtf8(base::wideFromPath(options.document.filename()))) + ": " + problem;
        // Added after the loop, so this closing line does not carry the document's name. It holds
        // true because the output folder is first touched below.
        checker.problems.push_back("nothing was written");
        return fail(checker.problems);
    }

    std::error_code ec;
    fs::create_directories(options.out, ec);
    if (ec)
        return fail({fmt::format("{} cannot be made a folder: {}", shown(options.out), ec.message())});
    // Held until this function returns. It must be taken before the leftovers are removed, or the
    // temporaries of a run still at work could be deleted.
    platform::ExclusiveLock lock;
    if (std::string why = lockOut(options.out, lock); !why.empty())
        return fail({why});
    std::size_t leftovers = removeLeftovers(options.out);
    if (leftovers > 0)
        console.out << "removed " << leftovers << " temporary file(s) of an unfinished run\n";
    // The pictures first: the document that names them comes last.
    for (const Picture& picture : checker.pictures) {
        fs::path target = options.out / base::nativePath(base::toWide(picture.name));
        fs::path from = options.document.parent_path() / base::nativePath(base::toWide(picture.name));
        // When OUT is the document's own folder, or the target links to the source, the picture is
        // already in place and is left alone. A target that does not exist yet compares as false
        // and is written.
        if (fs::equivalent(from, target, ec))
            continue;
        std::string_view bytes(reinterpret_cast<const char*>(picture.bytes.data()), picture.bytes.size());
        if (std::string why = replaceWhole(target, bytes); !why.empty())
            return fail({why});
    }
    if (std::string why = replaceWhole(options.out / "data.json", written); !why.empty())
        return fail({why});
    console.out << fmt::format("wrote {} with {} picture(s)\n", shown(options.out / "data.json"),
                               checker.pictures.size())
                << std::flush;
    return true;
}

}  // namespace publisher
