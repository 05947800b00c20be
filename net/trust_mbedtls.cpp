/*
 * Parses PEM authorities once into an mbedTLS chain that install hands to a connection's
 * configuration by pointer, not by copy, so the object must outlive the connections set up with
 * it.
 */
#include "net/trust.h"

#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <string>

// One chain, parsed once, shared by every connection's configuration.
struct TrustAnchors::Impl {
    mbedtls_x509_crt chain;
    std::size_t certificates = 0;
};

TrustAnchors::TrustAnchors(const char* pem, std::size_t size) : impl(std::make_unique<Impl>()) {
    mbedtls_x509_crt_init(&impl->chain);
    if (size == 0)
        return;
    // The PEM parser wants the terminating NUL counted in the length.
    std::string text(pem, size);
    mbedtls_x509_crt_parse(&impl->chain, reinterpret_cast<const unsigned char*>(text.c_str()), text.size() + 1);
    // The first node is part of Impl, so even an empty chain has one; its raw.len of 0 keeps it
    // out of the count.
    for (const mbedtls_x509_crt* c = &impl->chain; c && c->raw.len > 0; c = c->next)
        ++impl->certificates;
}

TrustAnchors::~TrustAnchors() {
    mbedtls_x509_crt_free(&impl->chain);
}

std::size_t TrustAnchors::count() const {
    return impl->certificates;
}

bool TrustAnchors::install(void* sslContext) const {
    if (!sslContext)
        return false;
    mbedtls_ssl_conf_ca_chain(static_cast<mbedtls_ssl_config*>(sslContext), &impl->chain, nullptr);
    return true;
}

const char* TrustAnchors::backend() {
    return "mbedTLS";
}
