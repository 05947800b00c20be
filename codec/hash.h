#pragma once
#include <cstddef>
#include <cstdint>

// Content hash: XXH3 64-bit, seed 0, default secret, over the plain content.
// Reentrant; any thread.
std::uint64_t hashBuffer(const void* data, std::size_t size);
