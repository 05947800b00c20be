#include "base/hash.h"

#include <new>

// The inline build lets the compiler specialise XXH3 for the target and keeps
// the 32-bit Windows build free of a separate library.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace base {

std::uint64_t hashBuffer(const void* data, std::size_t size) {
    return XXH3_64bits(data, size);
}

Hash128 hashBuffer128(const void* data, std::size_t size) {
    XXH128_hash_t hash = XXH3_128bits(data, size);
    return {hash.low64, hash.high64};
}

ContentHasher::ContentHasher() : state(XXH3_createState()) {
    if (!state)
        throw std::bad_alloc();
    reset();
}

void ContentHasher::reset() {
    XXH3_64bits_reset(static_cast<XXH3_state_t*>(state));
}

ContentHasher::~ContentHasher() {
    XXH3_freeState(static_cast<XXH3_state_t*>(state));
}

void ContentHasher::update(const void* data, std::size_t size) {
    XXH3_64bits_update(static_cast<XXH3_state_t*>(state), data, size);
}

std::uint64_t ContentHasher::digest() const {
    return XXH3_64bits_digest(static_cast<const XXH3_state_t*>(state));
}

}  // namespace base
