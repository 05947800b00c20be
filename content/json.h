#pragma once
// JSON as every document of the content server is read: never trusted,
// parsed without recursion, and each member found by the one rule below.
#include <cstdint>
#include <optional>
#include <string_view>

#include <rapidjson/document.h>

#include "base/byte_buffer.h"

namespace content {

// Iterative: a deeply nested body costs no stack.
inline constexpr unsigned jsonParseFlags = rapidjson::kParseIterativeFlag;

// The body's text, a leading UTF-8 byte-order mark skipped.
std::string_view jsonText(const base::ByteBuffer& body);

// The body as one JSON document; nothing when it does not parse.
std::optional<rapidjson::Document> parseJson(const base::ByteBuffer& body);

// The object's member of that name, or null when it has none. Of duplicate
// names the first counts, in every document both programs read.
const rapidjson::Value* jsonMember(const rapidjson::Value& object, const char* name);

// The member when it is of that type; nothing when it is missing or of
// another type. A string is whole, NULs included.
std::optional<std::string_view> jsonString(const rapidjson::Value& object, const char* name);
std::optional<std::uint64_t> jsonUint64(const rapidjson::Value& object, const char* name);
std::optional<std::int64_t> jsonInt64(const rapidjson::Value& object, const char* name);

}  // namespace content
