// The Windows build's TLS takes ChaCha20 from libsodium: the cipher must be
// mbed TLS's own, byte for byte, however a record is cut.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>
#include <mbedtls/chacha20.h>
#include <mbedtls/chachapoly.h>
#include <sodium.h>

namespace {

const unsigned char key[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                               17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const unsigned char nonce[12] = {0, 0, 0, 9, 0, 0, 0, 0x4a, 0, 0, 0, 0};

std::vector<unsigned char> keystream(std::uint32_t counter, std::size_t size) {
    std::vector<unsigned char> zeros(size), out(size);
    EXPECT_EQ(mbedtls_chacha20_crypt(key, nonce, counter, size, zeros.data(), out.data()), 0);
    return out;
}

}  // namespace

// RFC 7539's vectors, through mbed TLS's own self-tests: the cipher alone
// and with Poly1305, as TLS records use it.
TEST(TlsCipher, ChaCha20MeetsTheStandardsVectors) {
    EXPECT_EQ(mbedtls_chacha20_self_test(0), 0);
    EXPECT_EQ(mbedtls_chachapoly_self_test(0), 0);
}

TEST(TlsCipher, ChaCha20InPiecesEqualsItWhole) {
    const std::vector<unsigned char> whole = keystream(7, 1000);
    for (std::size_t piece : {1u, 13u, 63u, 64u, 65u, 200u}) {
        SCOPED_TRACE(piece);
        mbedtls_chacha20_context ctx;
        mbedtls_chacha20_init(&ctx);
        ASSERT_EQ(mbedtls_chacha20_setkey(&ctx, key), 0);
        ASSERT_EQ(mbedtls_chacha20_starts(&ctx, nonce, 7), 0);
        std::vector<unsigned char> data(whole.size(), 0);
        for (std::size_t at = 0; at < data.size(); at += piece)  // in place, as TLS decrypts
            ASSERT_EQ(
                mbedtls_chacha20_update(&ctx, std::min(piece, data.size() - at), data.data() + at, data.data() + at),
                0);
        mbedtls_chacha20_free(&ctx);
        EXPECT_EQ(data, whole);
    }
}

// After block 2^32 - 1 comes block 0, as in mbed TLS's own code.
TEST(TlsCipher, ChaCha20sCounterWrapsAround) {
    const std::vector<unsigned char> across = keystream(0xFFFFFFFFu, 64 + 100);
    const std::vector<unsigned char> last = keystream(0xFFFFFFFFu, 64), first = keystream(0, 100);
    EXPECT_TRUE(std::equal(last.begin(), last.end(), across.begin()));
    EXPECT_TRUE(std::equal(first.begin(), first.end(), across.begin() + 64));
}

// libsodium picks its code by what the processor and the system offer: where
// both save AVX2 registers, BLAKE2b and ChaCha20 run its AVX2 code.
TEST(TlsCipher, LibsodiumSeesTheProcessorsAvx2) {
    ASSERT_GE(sodium_init(), 0);
    EXPECT_EQ(sodium_runtime_has_avx2() != 0, __builtin_cpu_supports("avx2") != 0);
}
