#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "qd/crypto.h"

namespace QD::Testkit {

// Builders of signed identity extensions as the three identities make them. The session key is the
// one the extension vouches for (the identity's signing key); the registration key is the key that
// the orchestrator registered for the node and that signs the extension. Keeping the two apart is
// what lets a test tell "signed by the wrong key" from "vouches for the wrong key".
struct ExtensionKeys {
    Crypto::Secp256R1::PublicKey session_key;
    Crypto::Secp256R1::PrivateKey registration_key;
};

// Authenticator data as a security key returns it: relying-party id hash, flags (user present and
// verified), a big-endian signature counter.
std::array<std::uint8_t, 37> sampleAuthenticatorData(std::uint32_t counter = 1);

// Type 1, 173 bytes: signed over authenticator data || SHA-256(bytes 0..71).
std::vector<std::uint8_t> makeFIDOExtension(const ExtensionKeys& keys, std::uint64_t timestamp,
                                            const std::array<std::uint8_t, 37>& authenticatorData =
                                                sampleAuthenticatorData());
// Type 2, 136 bytes: signed over SHA-256(bytes 0..71).
std::vector<std::uint8_t> makeAppExtension(const ExtensionKeys& keys, std::uint64_t timestamp);
// Type 3, 144 bytes: signed over SHA-256(bytes 0..79), the issuer's eight bytes included.
std::vector<std::uint8_t> makeSSOExtension(const ExtensionKeys& keys, std::uint64_t timestamp,
                                           const std::array<std::uint8_t, 8>& issuerData = {
                                               1, 2, 3, 4, 5, 6, 7, 8});
// The extension of type 1, 2 or 3 with the defaults above.
std::vector<std::uint8_t> makeExtension(std::uint8_t type, const ExtensionKeys& keys,
                                        std::uint64_t timestamp);
// The block as it follows a Hello or KeyExchange: the type byte, then the extension.
std::vector<std::uint8_t> makeExtensionBlock(std::uint8_t type, const ExtensionKeys& keys,
                                             std::uint64_t timestamp);

// The current Unix time in whole seconds, as the identities stamp their extensions.
std::uint64_t unixSeconds();

}  // namespace QD::Testkit
