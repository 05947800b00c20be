#pragma once
// The certificate authorities a transfer trusts, for the TLS library that the
// transfer library was built with (one implementation file per backend).
#include <cstddef>
#include <memory>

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

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};
