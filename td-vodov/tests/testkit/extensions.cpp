/*
 * Builds signed extension records for tests. Each builder fills a zeroed record, signs its leading
 * part with the registration key and returns the whole struct as bytes; the session key is merely
 * carried inside. makeExtension picks the builder by type number, and makeExtensionBlock puts the
 * type byte in front. Fields that the signature covers have to be set before the signing call.
 */
#include "extensions.h"

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "tindrel/engine/protocol.h"

namespace QD::Testkit {

namespace {

using namespace QD::Protocol;

Signature signDigestOf(const Crypto::Secp256R1::PrivateKey& key, const void* data,
                       std::size_t length) {
    // The key signs the 32-byte digest, so callers pass the message itself and must not hash it
    // first.
    const Crypto::SHA256::Hash digest = Crypto::SHA256::hash(data, length);
    return Crypto::Secp256R1::sign(key, digest.data(), digest.size());
}

template <typename T>
std::vector<std::uint8_t> bytesOf(const T& record) {
    // The bytes are taken as they lie in memory, so the record's struct layout is the wire format
    // and T must be trivially copyable.
    std::vector<std::uint8_t> out(sizeof(T));
    std::memcpy(out.data(), &record, sizeof(T));
    return out;
}

}  // namespace

std::array<std::uint8_t, 37> sampleAuthenticatorData(std::uint32_t counter) {
    std::array<std::uint8_t, 37> data{};
    // The length 12 counts the characters of the name without its terminating zero.
    const Crypto::SHA256::Hash rpIdHash = Crypto::SHA256::hash("tindrel.test", 12);
    std::memcpy(data.data(), rpIdHash.data(), 32);
    // User present (0x01) plus user verified (0x04).
    data[32] = 0x05;
    // Most significant byte first: a counter of 258 is written as 00 00 01 02.
    data[33] = static_cast<std::uint8_t>(counter >> 24);
    data[34] = static_cast<std::uint8_t>(counter >> 16);
    data[35] = static_cast<std::uint8_t>(counter >> 8);
    data[36] = static_cast<std::uint8_t>(counter);
    return data;
}

std::vector<std::uint8_t> makeFIDOExtension(const ExtensionKeys& keys, std::uint64_t timestamp,
                                            const std::array<std::uint8_t, 37>& authenticatorData) {
    FIDOSignatureExtension ext{};
    ext.session_key = keys.session_key;
    ext.timestamp = timestamp;
    std::memcpy(ext.authenticator_data, authenticatorData.data(), authenticatorData.size());
    // This hash binds the session key and timestamp: it takes the place of the client data hash,
    // which a security key signs after its authenticator data.
    const Crypto::SHA256::Hash clientDataHash =
        Crypto::SHA256::hash(&ext, FIDOSignatureExtension::kSignedSize);
    std::uint8_t assertion[37 + 32];
    std::memcpy(assertion, authenticatorData.data(), 37);
    std::memcpy(assertion + 37, clientDataHash.data(), 32);
    // signDigestOf hashes these 69 bytes again, so the signature is over a digest that contains a
    // digest, as with a real assertion.
    ext.signature = signDigestOf(keys.registration_key, assertion, sizeof(assertion));
    return bytesOf(ext);
}

std::vector<std::uint8_t> makeAppExtension(const ExtensionKeys& keys, std::uint64_t timestamp) {
    AppSignatureExtension ext{};
    ext.session_key = keys.session_key;
    ext.timestamp = timestamp;
    ext.signature = signDigestOf(keys.registration_key, &ext, AppSignatureExtension::kSignedSize);
    return bytesOf(ext);
}

std::vector<std::uint8_t> makeSSOExtension(const ExtensionKeys& keys, std::uint64_t timestamp,
                                           const std::array<std::uint8_t, 8>& issuerData) {
    SSOSignatureExtension ext{};
    // Copied in before signing, because the signed part includes these bytes; a later change would
    // invalidate the signature.
    std::memcpy(ext.issuer_data, issuerData.data(), issuerData.size());
    ext.session_key = keys.session_key;
    ext.timestamp = timestamp;
    ext.signature = signDigestOf(keys.registration_key, &ext, SSOSignatureExtension::kSignedSize);
    return bytesOf(ext);
}

std::vector<std::uint8_t> makeExtension(std::uint8_t type, const ExtensionKeys& keys,
                                        std::uint64_t timestamp) {
    switch (type) {
    case 1:
        return makeFIDOExtension(keys, timestamp);
    case 2:
        return makeAppExtension(keys, timestamp);
    case 3:
        return makeSSOExtension(keys, timestamp);
    default:
        // An unknown number throws instead of yielding an empty extension, so a mistyped test
        // stops here.
        throw std::invalid_argument("no signing extension of that type");
    }
}

std::vector<std::uint8_t> makeExtensionBlock(std::uint8_t type, const ExtensionKeys& keys,
                                             std::uint64_t timestamp) {
    // The type byte is added after signing and is not covered by the signature. A type 1 block has
    // 1 + 173 = 174 bytes.
    std::vector<std::uint8_t> block{type};
    const std::vector<std::uint8_t> ext = makeExtension(type, keys, timestamp);
    block.insert(block.end(), ext.begin(), ext.end());
    return block;
}

std::uint64_t unixSeconds() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace QD::Testkit
