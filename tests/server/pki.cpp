/*
 * Makes throwaway P-256 identities, each a key with its X.509 certificate, in memory with OpenSSL.
 * A self-signed authority comes first, since its certificate and key are what a server certificate
 * is then issued and signed with. Both kinds go through one builder that differs only in issuer
 * and extensions, and failures in key creation, extensions or signing throw std::runtime_error.
 * The results can be written out as PEM text.
 */
#include "server/pki.h"

#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace testpki {

void KeyDeleter::operator()(evp_pkey_st* key) const {
    EVP_PKEY_free(key);
}
void CertDeleter::operator()(x509_st* cert) const {
    X509_free(cert);
}

namespace {

void check(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(std::string("test PKI: ") + what);
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    // The context lets values such as "hash" and "keyid:always" be computed from the subject's and
    // issuer's certificates.
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    // Adds a copy at the end, so the extension made here must still be freed.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

Identity makeCertificate(const std::string& commonName, const Identity* issuer, bool authority,
                         const std::string& altNames) {
    Identity id;
    id.key.reset(EVP_EC_gen("P-256"));
    check(id.key != nullptr, "key");
    id.cert.reset(X509_new());
    X509* cert = id.cert.get();
    static long serial = 1;
    // Versions count from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(cert, 2);
    // The clock part keeps serials of separate runs apart: at time 1700012345 the first
    // certificate gets 12345 * 1000 + 1 = 12345001.
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++ + static_cast<long>(time(nullptr) % 100000) * 1000);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 60L * 60 * 24 * 30);
    X509_set_pubkey(cert, id.key.get());
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Kestrelon Test"), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                               -1, 0);
    // Without an issuer the certificate is its own, so its subject must be filled in before it is
    // copied as issuer name.
    X509* issuerCert = issuer ? issuer->cert.get() : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));
    if (authority) {
        addExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
        // Hashes the public key set above; the authority key identifier of issued certificates is
        // taken from this.
        addExtension(cert, issuerCert, NID_subject_key_identifier, "hash");
    } else {
        addExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert, issuerCert, NID_key_usage, "critical,digitalSignature");
        addExtension(cert, issuerCert, NID_ext_key_usage, "serverAuth");
        addExtension(cert, issuerCert, NID_subject_alt_name, altNames);
        addExtension(cert, issuerCert, NID_authority_key_identifier, "keyid:always");
    }
    // Signing comes last because the signature covers every field and extension.
    check(X509_sign(cert, issuer ? issuer->key.get() : id.key.get(), EVP_sha256()) > 0, "sign");
    return id;
}

// Takes ownership of the BIO; the text is copied out first because the data pointer belongs to it.
std::string fromBio(BIO* bio) {
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return text;
}

}  // namespace

std::string Identity::certPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert.get());
    return fromBio(bio);
}

std::string Identity::keyPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return fromBio(bio);
}

Identity makeAuthority(const std::string& commonName) {
    return makeCertificate(commonName, nullptr, true, "");
}

Identity issueServer(const Identity& issuer, const std::vector<std::string>& dnsNames,
                     const std::vector<std::string>& ipAddresses) {
    std::string alt;
    for (const auto& dns : dnsNames)
        alt += (alt.empty() ? "" : ",") + std::string("DNS:") + dns;
    for (const auto& ip : ipAddresses)
        alt += (alt.empty() ? "" : ",") + std::string("IP:") + ip;
    return makeCertificate(dnsNames.empty() ? "test server" : dnsNames.front(), &issuer, false, alt);
}

}  // namespace testpki
