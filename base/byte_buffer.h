#pragma once
// ByteBuffer: one whole file, download or decompressed resource in memory.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace base {

// Growing or sizing a buffer does not zero it first: a 64 MiB download or
// decompression target is written right after it is sized, and zero-filling
// it first would cost a whole extra pass over memory.
template <typename T> struct UninitializedAllocator : std::allocator<T> {
    template <typename U> struct rebind { using other = UninitializedAllocator<U>; };
    UninitializedAllocator() = default;
    template <typename U> UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
    template <typename U> void construct(U* p) noexcept { ::new (static_cast<void*>(p)) U; }
    template <typename U, typename... A> void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
};

using ByteBuffer = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;

}  // namespace base
