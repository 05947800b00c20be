/*
 * Finds a numbered resource of type "BINARY" in the running executable and returns a view of its
 * bytes, uncopied, or an empty span on failure.
 */
#include "platform/resource.h"

#include <windows.h>

namespace platform {

std::span<const std::uint8_t> resource(int number) {
    HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(number), L"BINARY");
    if (!found)
        return {};
    DWORD size = SizeofResource(nullptr, found);
    HGLOBAL loaded = LoadResource(nullptr, found);
    const void* bytes = loaded ? LockResource(loaded) : nullptr;
    if (!bytes)
        return {};
    return {static_cast<const std::uint8_t*>(bytes), size};
}

}  // namespace platform
