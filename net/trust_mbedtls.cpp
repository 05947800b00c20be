#include "net/trust.h"

#include "net/mbedtls_chacha20.h"

#include <mbedtls/ecp.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <algorithm>
#include <string>
#include <vector>

namespace net {

namespace {

// The curves offered for the key exchange: P-256 and X25519 first, then the
// rest in the library's order (largest first). A server that leaves the
// choice to the client takes the first, and in mbed TLS's portable code the
// largest cost the most (a 32-bit launcher's whole handshake under Wine: 20
// ms with P-521, 16 with P-256). The set is the library's own, so every
// certificate it could check it still checks.
const mbedtls_ecp_group_id* curvePreference() {
    static const std::vector<mbedtls_ecp_group_id> order = [] {
        const std::vector<mbedtls_ecp_group_id> first = {MBEDTLS_ECP_DP_SECP256R1, MBEDTLS_ECP_DP_CURVE25519};
        std::vector<mbedtls_ecp_group_id> library, list;
        for (const mbedtls_ecp_group_id* id = mbedtls_ecp_grp_id_list(); *id != MBEDTLS_ECP_DP_NONE; ++id)
            library.push_back(*id);
        auto among = [](const std::vector<mbedtls_ecp_group_id>& ids, mbedtls_ecp_group_id id) {
            return std::find(ids.begin(), ids.end(), id) != ids.end();
        };
        for (mbedtls_ecp_group_id id : first)
            if (among(library, id))
                list.push_back(id);
        for (mbedtls_ecp_group_id id : library)
            if (!among(first, id))
                list.push_back(id);
        list.push_back(MBEDTLS_ECP_DP_NONE);
        return list;
    }();
    return order.data();
}

}  // namespace

// One chain, parsed once, shared by every connection's configuration.
struct TrustAnchors::Impl {
    mbedtls_x509_crt chain;
    std::size_t certificates = 0;
};

TrustAnchors::TrustAnchors(const char* pem, std::size_t size) : impl(std::make_unique<Impl>()) {
    useSodiumChaCha20();
    mbedtls_x509_crt_init(&impl->chain);
    if (size == 0)
        return;
    // The PEM parser wants the terminating NUL counted in the length.
    std::string text(pem, size);
    mbedtls_x509_crt_parse(&impl->chain, reinterpret_cast<const unsigned char*>(text.c_str()), text.size() + 1);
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
    auto* config = static_cast<mbedtls_ssl_config*>(sslContext);
    mbedtls_ssl_conf_ca_chain(config, &impl->chain, nullptr);
    mbedtls_ssl_conf_curves(config, curvePreference());
    return true;
}

const char* TrustAnchors::backend() {
    return "mbedTLS";
}

// mbed TLS speaks TLS 1.2 here: the session is there once the handshake ends.
// Its portable key exchange and certificate checks are what a connection
// costs, the more so four at once under Wine, where every allocation of
// theirs contends for one heap (six times as long as one alone).
bool TrustAnchors::lanesResumeTheFirstSession() {
    return true;
}

}  // namespace net
