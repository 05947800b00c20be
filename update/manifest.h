#pragma once
#include <cstdint>
#include <optional>

#include <rapidjson/document.h>

// A content hash as a manifest carries it: the 64-bit pattern of a JSON
// integer, written unsigned or as the negative decimal of the same pattern.
// Any other value (string, fraction, exponent, out of range) is no hash and
// matches no content.
std::optional<std::uint64_t> readHash(const rapidjson::Value& value);
