// mbed TLS's ChaCha20, computed by libsodium (see launcher_mbedtls_config.h):
// the same cipher, keystream and counter as mbed TLS's own, block by block.
#include "net/mbedtls_chacha20.h"

#include <mbedtls/chacha20.h>
#include <sodium.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

constexpr std::size_t blockBytes = 64;

// XORs the keystream from ctx's counter on, in whole blocks. The counter
// wraps after 2^32 blocks as mbed TLS's does; libsodium refuses to cross it,
// so a run that would is cut there.
void xorBlocks(mbedtls_chacha20_context* ctx, const unsigned char* input, unsigned char* output, std::size_t blocks) {
    while (blocks > 0) {
        std::uint64_t untilWrap = (std::uint64_t{1} << 32) - ctx->counter;
        std::size_t now = static_cast<std::size_t>(std::min<std::uint64_t>(blocks, untilWrap));
        crypto_stream_chacha20_ietf_xor_ic(output, input, now * blockBytes, ctx->nonce, ctx->counter, ctx->key);
        ctx->counter += static_cast<std::uint32_t>(now);  // wraps to 0 at 2^32
        input += now * blockBytes;
        output += now * blockBytes;
        blocks -= now;
    }
}

}  // namespace

namespace net {

bool useSodiumChaCha20() {
    // sodium_init picks the fastest code for this processor.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace net

extern "C" {

void mbedtls_chacha20_init(mbedtls_chacha20_context* ctx) {
    if (!ctx)
        return;
    sodium_memzero(ctx, sizeof *ctx);
    ctx->keystreamUsed = blockBytes;
}

void mbedtls_chacha20_free(mbedtls_chacha20_context* ctx) {
    if (ctx)
        sodium_memzero(ctx, sizeof *ctx);
}

int mbedtls_chacha20_setkey(mbedtls_chacha20_context* ctx, const unsigned char key[32]) {
    if (!ctx || !key)
        return MBEDTLS_ERR_CHACHA20_BAD_INPUT_DATA;
    net::useSodiumChaCha20();
    std::memcpy(ctx->key, key, sizeof ctx->key);
    return 0;
}

int mbedtls_chacha20_starts(mbedtls_chacha20_context* ctx, const unsigned char nonce[12], std::uint32_t counter) {
    if (!ctx || !nonce)
        return MBEDTLS_ERR_CHACHA20_BAD_INPUT_DATA;
    std::memcpy(ctx->nonce, nonce, sizeof ctx->nonce);
    ctx->counter = counter;
    sodium_memzero(ctx->keystream, sizeof ctx->keystream);
    ctx->keystreamUsed = blockBytes;
    return 0;
}

int mbedtls_chacha20_update(mbedtls_chacha20_context* ctx, std::size_t size, const unsigned char* input,
                            unsigned char* output) {
    if (!ctx || (size > 0 && (!input || !output)))
        return MBEDTLS_ERR_CHACHA20_BAD_INPUT_DATA;
    // What is left of the block the last call began.
    while (size > 0 && ctx->keystreamUsed < blockBytes) {
        *output++ = static_cast<unsigned char>(*input++ ^ ctx->keystream[ctx->keystreamUsed++]);
        --size;
    }
    std::size_t whole = size / blockBytes;
    xorBlocks(ctx, input, output, whole);
    input += whole * blockBytes;
    output += whole * blockBytes;
    size -= whole * blockBytes;
    if (size > 0) {
        // The keystream of the next block is that block XORed into zeros.
        std::memset(ctx->keystream, 0, sizeof ctx->keystream);
        xorBlocks(ctx, ctx->keystream, ctx->keystream, 1);
        for (std::size_t i = 0; i < size; ++i)
            output[i] = static_cast<unsigned char>(input[i] ^ ctx->keystream[i]);
        ctx->keystreamUsed = size;
    }
    return 0;
}

int mbedtls_chacha20_crypt(const unsigned char key[32], const unsigned char nonce[12], std::uint32_t counter,
                           std::size_t size, const unsigned char* input, unsigned char* output) {
    mbedtls_chacha20_context ctx;
    mbedtls_chacha20_init(&ctx);
    int result = mbedtls_chacha20_setkey(&ctx, key);
    if (result == 0)
        result = mbedtls_chacha20_starts(&ctx, nonce, counter);
    if (result == 0)
        result = mbedtls_chacha20_update(&ctx, size, input, output);
    mbedtls_chacha20_free(&ctx);
    return result;
}

}  // extern "C"
