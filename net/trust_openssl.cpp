#include "net/trust.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace net {

// One store, parsed once, shared by reference by every connection: reading
// the bundle anew per handshake would cost far more than the handshake.
struct TrustAnchors::Impl {
    X509_STORE* store = nullptr;
    std::size_t certificates = 0;
};

TrustAnchors::TrustAnchors(const char* pem, std::size_t size) : impl(std::make_unique<Impl>()) {
    impl->store = X509_STORE_new();
    if (size == 0 || !impl->store)
        return;
    BIO* bio = BIO_new_mem_buf(pem, static_cast<int>(size));
    if (!bio)
        return;
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!infos)
        return;
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos, i);
        if (info->x509 && X509_STORE_add_cert(impl->store, info->x509) == 1)
            ++impl->certificates;
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
}

TrustAnchors::~TrustAnchors() {
    X509_STORE_free(impl->store);
}

std::size_t TrustAnchors::count() const {
    return impl->certificates;
}

bool TrustAnchors::install(void* sslContext) const {
    if (!sslContext || !impl->store || X509_STORE_up_ref(impl->store) != 1)
        return false;
    // Replaces whatever the transfer library loaded (its CA file, path or the
    // system's defaults): nothing else is ever trusted.
    SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(sslContext), impl->store);
    return true;
}

const char* TrustAnchors::backend() {
    return "OpenSSL";
}

// OpenSSL's handshakes cost next to nothing beside a transfer, and under TLS
// 1.3 a session arrives only after the handshake: waiting would buy nothing.
bool TrustAnchors::lanesResumeTheFirstSession() {
    return false;
}

}  // namespace net
