/*
 * Checks a detached signature with OpenSSL: parses the PEM key, chooses a digest by the key's type
 * and verifies the whole package in memory. Every failure on the way, from a missing key to a
 * mismatch, gives the same false. The smart pointers free the OpenSSL objects on each return path.
 */
#include "packageverifier.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace {
template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using DigestContextPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
}  // namespace

PackageVerifier::PackageVerifier(QByteArray publicKeyPem) : publicKeyPem_(std::move(publicKeyPem)) {}

bool PackageVerifier::verify(const QByteArray& package, const QByteArray& signature) const {
    if (publicKeyPem_.trimmed().isEmpty() || signature.isEmpty()) {
        return false;
    }
    // The BIO reads the key's bytes in place, so publicKeyPem_ must stay unchanged while it is in
    // use.
    BioPtr bio(BIO_new_mem_buf(publicKeyPem_.constData(), static_cast<int>(publicKeyPem_.size())));
    if (!bio) {
        return false;
    }
    KeyPtr key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key) {
        return false;
    }
    // Stays null for Ed25519, as EVP_DigestVerifyInit requires for that key type.
    const EVP_MD* digest = nullptr;
    switch (EVP_PKEY_get_base_id(key.get())) {
    case EVP_PKEY_EC:
        if (EVP_PKEY_get_bits(key.get()) != 256) {
            return false;
        }
        digest = EVP_sha256();
        break;
    case EVP_PKEY_ED25519:
        break;  // Ed25519 hashes the message itself.
    default:
        return false;
    }
    DigestContextPtr context(EVP_MD_CTX_new());
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, digest, nullptr, key.get()) != 1) {
        return false;
    }
    // Compared with 1 because errors can give a negative value, which a plain test for nonzero
    // would accept.
    return EVP_DigestVerify(context.get(),
                            reinterpret_cast<const unsigned char*>(signature.constData()),
                            static_cast<size_t>(signature.size()),
                            reinterpret_cast<const unsigned char*>(package.constData()),
                            static_cast<size_t>(package.size())) == 1;
}
