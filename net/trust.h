#pragma once
// The certificate authorities a transfer trusts, and what else differs per
// TLS library that the transfer library was built with (one implementation
// file per backend).
#include <cstddef>
#include <memory>

namespace net {

class TrustAnchors {
public:
    // Parses every certificate of a PEM text it can read; the rest are left out.
    TrustAnchors(const char* pem, std::size_t size);
    ~TrustAnchors();
    TrustAnchors(const TrustAnchors&) = delete;
    TrustAnchors& operator=(const TrustAnchors&) = delete;

    std::size_t count() const;

    // Makes these the only trust anchors of a connection that is being set up:
    // sslContext is what the transfer library hands its SSL context callback.
    // Returns false if that could not be done; the connection must then fail.
    bool install(void* sslContext) const;

    // Name of the TLS library this implementation is for, as the transfer
    // library reports it (a prefix of its SSL version text).
    static const char* backend();

    // Whether large streams that start together wait for the first one's
    // connection and resume its TLS session: where the library keeps a
    // session as its handshake ends (TLS 1.2) and a full handshake is dear.
    static bool lanesResumeTheFirstSession();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace net
