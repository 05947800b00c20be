#pragma once

namespace net {
// The Windows build's TLS (mbed TLS) takes ChaCha20 from libsodium.

// Makes libsodium ready and says whether it is; every connection's trust
// set-up asks first, which also links the cipher into the program.
bool useSodiumChaCha20();

}  // namespace net
