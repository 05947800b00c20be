#include "codec/hash.h"

// The inline build lets the compiler specialise XXH3 for the target and keeps
// the 32-bit Windows build free of a separate library.
#define XXH_INLINE_ALL
#include <xxhash.h>

std::uint64_t hashBuffer(const void* data, std::size_t size) {
    return XXH3_64bits(data, size);
}
