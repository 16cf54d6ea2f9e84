#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace QD::Test {

using KeyPtr = std::shared_ptr<EVP_PKEY>;
using CertPtr = std::shared_ptr<X509>;

// A certificate and its private key (P-256), made when a test runs.
struct Credential {
    CertPtr certificate;
    KeyPtr key;

    std::string certificatePem() const;
    std::string keyPem() const;
};

// A root certificate authority that issues server certificates.
class CertificateAuthority {
public:
    explicit CertificateAuthority(const std::string& commonName);

    const Credential& root() const { return root_; }
    std::string certificatePem() const { return root_.certificatePem(); }
    // A server certificate with these subjectAltName entries.
    Credential issue(const std::string& commonName, const std::vector<std::string>& dnsNames,
                     const std::vector<std::string>& ipAddresses = {}) const;

private:
    Credential root_;
};

// Writes `text` to `path`; throws on failure.
void writeFile(const std::string& path, const std::string& text);

}  // namespace QD::Test
