#pragma once
// The fuzzer's input as the launcher receives a download.
#include <cstddef>
#include <cstdint>

#include "base/byte_buffer.h"

inline base::ByteBuffer fuzzInput(const std::uint8_t* data, std::size_t size) {
    return base::ByteBuffer(data, data + size);
}

// A broken property: libFuzzer keeps the input that led here.
#define FUZZ_CHECK(condition) \
    do {                      \
        if (!(condition))     \
            __builtin_trap(); \
    } while (0)
