#pragma once
// What binds bytes against someone who chooses them: BLAKE2b-256, the
// cryptographic content hash that signed content carries beside XXH3, and
// Ed25519 signatures (libsodium on every system). Reentrant; any thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace base {

using CryptoHash = std::array<std::uint8_t, 32>;
using PublicKey = std::array<std::uint8_t, 32>;
using SecretKey = std::array<std::uint8_t, 64>;  // libsodium's form: seed, then the public key
using Signature = std::array<std::uint8_t, 64>;

CryptoHash cryptoHashBuffer(const void* data, std::size_t size);

// The same hash over content that arrives in pieces. One thread at a time.
class CryptoHasher {
public:
    CryptoHasher();
    ~CryptoHasher();
    CryptoHasher(const CryptoHasher&) = delete;
    CryptoHasher& operator=(const CryptoHasher&) = delete;

    void reset();
    void update(const void* data, std::size_t size);
    CryptoHash digest() const;  // does not end the hashing

private:
    void* state;  // libsodium's state, aligned as it wants
};

// Lower-case hex; reading takes exactly 2 × N hex digits of either case.
std::string toHex(std::span<const std::uint8_t> bytes);
template <std::size_t N> std::optional<std::array<std::uint8_t, N>> fromHex(std::string_view text);
extern template std::optional<CryptoHash> fromHex<32>(std::string_view);
extern template std::optional<Signature> fromHex<64>(std::string_view);

bool verifySignature(const PublicKey& key, std::span<const std::uint8_t> message, const Signature& signature);

// The publisher's half. A new key pair from the system's random source.
SecretKey newSecretKey();
PublicKey publicKeyOf(const SecretKey& secret);
Signature sign(const SecretKey& secret, std::span<const std::uint8_t> message);
// Overwrites a secret so that it does not linger in freed memory.
void forget(void* data, std::size_t size);

}  // namespace base
