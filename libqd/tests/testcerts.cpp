/*
 * Makes throwaway X.509 certificates in memory with OpenSSL. Constructing a CertificateAuthority
 * creates a P-256 key and a self-signed root, and issue() then creates a fresh key and a server
 * certificate signed with the root's key. Both go through newKey(), newCertificate() and
 * addExtension(), and both sign last, because the signature covers every field set before it. A
 * failed check() surfaces as std::runtime_error.
 */
#include "testcerts.h"

#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <string_view>

namespace QD::Test {

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test certificates: ") + what);
    }
}

KeyPtr newKey() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    check(key != nullptr, "key generation");
    return KeyPtr(key, EVP_PKEY_free);
}

std::string bioText(BIO* bio) {
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, which has no terminating zero, so the text is
    // copied by size before the BIO is freed. The caller's `bio` is gone after this call.
    const long size = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(size));
    BIO_free(bio);
    return text;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // "hash" is computed from the key of `cert`, and "keyid:always" copies the identifier found in
    // `issuer`, so both certificates must already hold those parts when this runs.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    // Adds a copy at the end (-1), which is why `ext` is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

CertPtr newCertificate(const std::string& commonName, EVP_PKEY* key) {
    // Shared by all authorities in the process, and atomic, so two certificates of one issuer
    // never get the same serial number, even from parallel threads.
    static std::atomic<long> serial{1};
    X509* cert = X509_new();
    check(cert != nullptr, "certificate");
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    // Valid from one hour ago until 24 hours from now, so a peer whose clock runs slightly behind
    // still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                               -1, 0);
    return CertPtr(cert, X509_free);
}

}  // namespace

std::string Credential::certificatePem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate.get());
    return bioText(bio);
}

std::string Credential::keyPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return bioText(bio);
}

CertificateAuthority::CertificateAuthority(const std::string& commonName) {
    root_.key = newKey();
    root_.certificate = newCertificate(commonName, root_.key.get());
    X509* cert = root_.certificate.get();
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    addExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    // issue() depends on this: its authority key identifier is taken from the root's subject key
    // identifier.
    addExtension(cert, cert, NID_subject_key_identifier, "hash");
    // X509_sign returns the signature's size, or 0 on failure, hence the comparison with 0.
    check(X509_sign(cert, root_.key.get(), EVP_sha256()) > 0, "signing the root");
}

Credential CertificateAuthority::issue(const std::string& commonName,
                                       const std::vector<std::string>& dnsNames,
                                       const std::vector<std::string>& ipAddresses) const {
    Credential leaf;
    leaf.key = newKey();
    leaf.certificate = newCertificate(commonName, leaf.key.get());
    X509* cert = leaf.certificate.get();
    X509* issuer = root_.certificate.get();
    X509_set_issuer_name(cert, X509_get_subject_name(issuer));
    addExtension(cert, issuer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert, issuer, NID_ext_key_usage, "serverAuth");
    addExtension(cert, issuer, NID_authority_key_identifier, "keyid:always");
    std::string altNames;
    const auto add = [&altNames](std::string_view kind, const std::string& value) {
        altNames += altNames.empty() ? "" : ",";
        altNames += kind;
        altNames += value;
    };
    for (const auto& name : dnsNames) {
        add("DNS:", name);
    }
    for (const auto& address : ipAddresses) {
        add("IP:", address);
    }
    // With neither names nor addresses the extension is left out altogether.
    if (!altNames.empty()) {
        addExtension(cert, issuer, NID_subject_alt_name, altNames);
    }
    check(X509_sign(cert, root_.key.get(), EVP_sha256()) > 0, "signing a leaf");
    return leaf;
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.good()) {
        throw std::runtime_error("cannot write " + path);
    }
}

}  // namespace QD::Test
