#include "update/manifest.h"

std::optional<std::uint64_t> readHash(const rapidjson::Value& value) {
    if (value.IsUint64())
        return value.GetUint64();
    if (value.IsInt64())
        return static_cast<std::uint64_t>(value.GetInt64());
    return std::nullopt;
}
