#pragma once
#include <cstddef>
#include <cstdint>

namespace base {

// Content hash: XXH3 64-bit, seed 0, default secret, over the plain content.
// Reentrant; any thread.
std::uint64_t hashBuffer(const void* data, std::size_t size);

// XXH3 128-bit, for telling short texts (names) apart without keeping them:
// two different texts share one with odds of about 2^-128.
struct Hash128 {
    std::uint64_t low = 0, high = 0;
    bool operator==(const Hash128&) const = default;
};
Hash128 hashBuffer128(const void* data, std::size_t size);

// The same hash over content that arrives in pieces: equal to hashBuffer over
// the concatenation. One thread at a time.
class ContentHasher {
public:
    ContentHasher();
    ~ContentHasher();
    ContentHasher(const ContentHasher&) = delete;
    ContentHasher& operator=(const ContentHasher&) = delete;

    // Starts over, as if newly made.
    void reset();
    void update(const void* data, std::size_t size);
    std::uint64_t digest() const;

private:
    void* state;  // XXH3 streaming state, aligned as the library wants it
};

}  // namespace base
