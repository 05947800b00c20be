#pragma once
// Certificates for tests, made fresh at run time (nothing committed): an
// authority and the server certificates it signs. EC P-256, SHA-256.
#include <memory>
#include <string>
#include <vector>

struct x509_st;
struct evp_pkey_st;

namespace testpki {

struct KeyDeleter {
    void operator()(evp_pkey_st* key) const;
};
struct CertDeleter {
    void operator()(x509_st* cert) const;
};
using Key = std::unique_ptr<evp_pkey_st, KeyDeleter>;
using Cert = std::unique_ptr<x509_st, CertDeleter>;

struct Identity {
    Key key;
    Cert cert;
    std::string certPem() const;
    std::string keyPem() const;
};

// A self-signed certificate authority.
Identity makeAuthority(const std::string& commonName);
// A server certificate for the given DNS names and IP addresses, signed by issuer.
Identity issueServer(const Identity& issuer, const std::vector<std::string>& dnsNames,
                     const std::vector<std::string>& ipAddresses);

}  // namespace testpki
