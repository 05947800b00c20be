/* mbed TLS's ChaCha20 context when libsodium computes the cipher
 * (launcher_mbedtls_config.h). Plain C: mbed TLS includes it. */
#ifndef LAUNCHER_CHACHA20_ALT_H
#define LAUNCHER_CHACHA20_ALT_H

#include <stddef.h>
#include <stdint.h>

typedef struct mbedtls_chacha20_context {
    unsigned char key[32];
    unsigned char nonce[12];
    uint32_t counter;             /* the next keystream block */
    unsigned char keystream[64];  /* the block before it */
    size_t keystreamUsed;         /* of that block; 64 when none is left */
} mbedtls_chacha20_context;

#endif
