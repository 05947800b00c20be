/* Our changes to mbed TLS's configuration, for the library's own build and
 * for every file of ours that includes its headers (the Windows build).
 *
 * ChaCha20 comes from libsodium (net/mbedtls_chacha20.cpp): its SIMD code
 * runs about 2.6 times as fast as mbed TLS's portable C on i686, and every
 * byte a player downloads passes it (the servers' preferred cipher for
 * clients without AES instructions in mbed TLS). */
#define MBEDTLS_CHACHA20_ALT
