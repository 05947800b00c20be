/*
 * Turns a body from the server into a rapidjson tree and looks up typed members in it; a missing
 * member and one of the wrong type both come back as nothing. The typed getters go through
 * jsonMember, so one rule on duplicates holds for them too. That lookup needs an object, so
 * callers test IsObject on the root first.
 */
#include "content/json.h"

namespace content {

// The view points into the body's own bytes, so the body must outlive it.
std::string_view jsonText(const base::ByteBuffer& body) {
    std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    return text;
}

std::optional<rapidjson::Document> parseJson(const base::ByteBuffer& body) {
    const std::string_view text = jsonText(body);
    rapidjson::Document document;
    document.Parse<jsonParseFlags>(text.data(), text.size());
    if (document.HasParseError())
        return std::nullopt;
    return document;
}

const rapidjson::Value* jsonMember(const rapidjson::Value& object, const char* name) {
    auto found = object.FindMember(name);  // the first of duplicate names
    return found == object.MemberEnd() ? nullptr : &found->value;
}

std::optional<std::string_view> jsonString(const rapidjson::Value& object, const char* name) {
    const rapidjson::Value* value = jsonMember(object, name);
    if (!value || !value->IsString())
        return std::nullopt;
    // Points into the document and is good only while that lives.
    return std::string_view(value->GetString(), value->GetStringLength());
}

std::optional<std::uint64_t> jsonUint64(const rapidjson::Value& object, const char* name) {
    const rapidjson::Value* value = jsonMember(object, name);
    if (!value || !value->IsUint64())
        return std::nullopt;
    return value->GetUint64();
}

// -1 is read here but not by jsonUint64, 2^63 the other way round, 5 by both.
std::optional<std::int64_t> jsonInt64(const rapidjson::Value& object, const char* name) {
    const rapidjson::Value* value = jsonMember(object, name);
    if (!value || !value->IsInt64())
        return std::nullopt;
    return value->GetInt64();
}

}  // namespace content
