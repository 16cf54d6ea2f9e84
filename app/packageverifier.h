#pragma once

#include <QByteArray>

// Checks that an update package carries a valid signature by the maker's key: a detached
// signature over the whole package, ECDSA P-256 with SHA-256 (DER) or Ed25519, made with the
// private half of the given public key (PEM). An empty or unusable key accepts nothing.
class PackageVerifier {
public:
    explicit PackageVerifier(QByteArray publicKeyPem);

    bool verify(const QByteArray& package, const QByteArray& signature) const;

private:
    QByteArray publicKeyPem_;
};
