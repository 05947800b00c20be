/*
 * Wraps libsodium for hashing, hex text and signatures. Hashing, signing and verifying first pass
 * through ready(), which ends the process if the library cannot start. cryptoHashBuffer hashes a
 * whole buffer at once; CryptoHasher gives the same result over pieces, through update calls and
 * then digest, with reset to begin anew.
 */
#include "base/crypto.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include <sodium.h>

namespace base {

namespace {

// sodium_init picks the fastest code for this processor; it is safe to call
// from several threads and again.
void ready() {
    // A static local runs its initialiser once even when threads arrive together; sodium_init
    // returns 1, not an error, when the library is already initialised.
    static const bool initialised = sodium_init() >= 0;
    if (!initialised)
        std::abort();  // no random source: nothing here could be trusted
}

crypto_generichash_state* stateOf(void* state) {
    return static_cast<crypto_generichash_state*>(state);
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

CryptoHash cryptoHashBuffer(const void* data, std::size_t size) {
    ready();
    CryptoHash hash{};
    // No key is given here nor in CryptoHasher::reset; a key in just one of them would make their
    // results differ.
    crypto_generichash(hash.data(), hash.size(), static_cast<const unsigned char*>(data), size, nullptr, 0);
    return hash;
}

CryptoHasher::CryptoHasher() {
    ready();
    // The state wants 64-byte alignment, more than operator new promises.
    state = ::operator new (crypto_generichash_statebytes(), std::align_val_t{64});
    reset();
}

// Memory from the aligned operator new must be released with the same alignment.
CryptoHasher::~CryptoHasher() {
    ::operator delete (state, std::align_val_t{64});
}

void CryptoHasher::reset() {
    crypto_generichash_init(stateOf(state), nullptr, 0, std::tuple_size_v<CryptoHash>);
}

void CryptoHasher::update(const void* data, std::size_t size) {
    crypto_generichash_update(stateOf(state), static_cast<const unsigned char*>(data), size);
}

CryptoHash CryptoHasher::digest() const {
    // Finishing consumes the state: finish a copy.
    alignas(64) crypto_generichash_state copy;
    std::memcpy(&copy, state, sizeof copy);
    CryptoHash hash{};
    crypto_generichash_final(&copy, hash.data(), hash.size());
    return hash;
}

std::string toHex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        // High half first: 0x3f gives 3, then f.
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

template <std::size_t N> std::optional<std::array<std::uint8_t, N>> fromHex(std::string_view text) {
    // The exact length keeps the indexes below in range: N = 32 takes 64 characters.
    if (text.size() != 2 * N)
        return std::nullopt;
    std::array<std::uint8_t, N> bytes{};
    for (std::size_t i = 0; i < N; ++i) {
        int high = hexDigit(text[2 * i]), low = hexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return bytes;
}
// The template's body is visible just in this file, so these are the two sizes that others can
// link against.
template std::optional<CryptoHash> fromHex<32>(std::string_view);
template std::optional<Signature> fromHex<64>(std::string_view);

bool verifySignature(const PublicKey& key, std::span<const std::uint8_t> message, const Signature& signature) {
    ready();
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0;
}

SecretKey newSecretKey() {
    ready();
    // Dropped because the secret key already contains the public one; publicKeyOf gets it back.
    PublicKey unused{};
    SecretKey secret{};
    crypto_sign_keypair(unused.data(), secret.data());
    return secret;
}

PublicKey publicKeyOf(const SecretKey& secret) {
    ready();
    PublicKey key{};
    crypto_sign_ed25519_sk_to_pk(key.data(), secret.data());
    return key;
}

Signature sign(const SecretKey& secret, std::span<const std::uint8_t> message) {
    ready();
    Signature signature{};
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret.data());
    return signature;
}

void forget(void* data, std::size_t size) {
    // Unlike a plain memset, this is not optimised away when the memory is about to be freed.
    sodium_memzero(data, size);
}

}  // namespace base
