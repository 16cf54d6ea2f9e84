/*
 * Turns what is left in a packet buffer into the key to use: the registered key when nothing is
 * left, otherwise a session key that the registered key has signed. checkSigningExtension takes
 * the type byte, readVerified reads the layout for that type and checks its signature, and the
 * time stamp is judged after that. Refusals are thrown as HandshakeError, so a returned result has
 * passed these checks.
 */
#include "tindrel/engine/signingextension.h"

#include <chrono>
#include <cstring>

#include "tindrel/engine/handshakeerror.h"
#include "tindrel/engine/protocol.h"

namespace QD {

namespace {

using Crypto::Secp256R1::PublicKey;
using Crypto::Secp256R1::Signature;

using Crypto::Secp256R1::EVPKey;

// The registered key in byte form and, when the caller has one, as an object.
struct RegisteredKey {
    // Both members are references, so the keys must outlive this struct; it is built just for the
    // call to readVerified.
    const PublicKey& bytes;
    const EVPKey& object;
};

bool verifyDigestOf(const Signature& signature, const RegisteredKey& key, const void* data,
                    std::size_t length) {
    const Crypto::SHA256::Hash digest = Crypto::SHA256::hash(data, length);
    // An empty object tests false, as it does when the caller came through the overload without
    // one; the byte form is used then.
    if (key.object) {
        return Crypto::Secp256R1::verify(signature, key.object, digest.data(), digest.size());
    }
    return Crypto::Secp256R1::verify(signature, key.bytes, digest.data(), digest.size());
}

struct Fields {
    PublicKey session_key;
    std::uint64_t timestamp;
};

// Reads the extension of `type` and verifies its signature with `registeredKey`.
Fields readVerified(std::uint8_t type, PacketBuffer& buffer, const RegisteredKey& registeredKey) {
    using namespace Protocol;
    switch (static_cast<SigningExtensionType>(type)) {
    case SigningExtensionType::FIDO: {
        const auto& ext = buffer.read<FIDOSignatureExtension>();
        // A security key signs its authenticator data followed by the client data hash, which is
        // the digest of the session key and time stamp.
        const Crypto::SHA256::Hash clientDataHash =
            Crypto::SHA256::hash(&ext, FIDOSignatureExtension::kSignedSize);
        std::uint8_t assertion[sizeof(ext.authenticator_data) + Crypto::SHA256::Hash::kSize];
        std::memcpy(assertion, ext.authenticator_data, sizeof(ext.authenticator_data));
        std::memcpy(assertion + sizeof(ext.authenticator_data), clientDataHash.data(),
                    clientDataHash.size());
        // verifyDigestOf hashes the assertion once more, so the signature covers the session key
        // and time stamp through a hash within a hash.
        if (!verifyDigestOf(ext.signature, registeredKey, assertion, sizeof(assertion))) {
            throw HandshakeError(HandshakeError::kExtensionSignature);
        }
        return {ext.session_key, ext.timestamp.get()};
    }
    case SigningExtensionType::App: {
        const auto& ext = buffer.read<AppSignatureExtension>();
        // The signed part is the first kSignedSize bytes of the extension, so moving a field in
        // that struct changes what is verified.
        if (!verifyDigestOf(ext.signature, registeredKey, &ext, AppSignatureExtension::kSignedSize)) {
            throw HandshakeError(HandshakeError::kExtensionSignature);
        }
        return {ext.session_key, ext.timestamp.get()};
    }
    case SigningExtensionType::SSO: {
        const auto& ext = buffer.read<SSOSignatureExtension>();
        if (!verifyDigestOf(ext.signature, registeredKey, &ext, SSOSignatureExtension::kSignedSize)) {
            throw HandshakeError(HandshakeError::kExtensionSignature);
        }
        return {ext.session_key, ext.timestamp.get()};
    }
    default:
        throw HandshakeError(HandshakeError::kUnknownExtension);
    }
}

}  // namespace

CheckedSigningExtension checkSigningExtension(PacketBuffer& buffer,
                                              const Crypto::Secp256R1::PublicKey& registeredKey,
                                              std::int64_t lastAcceptedMicros,
                                              std::int64_t nowMicros) {
    return checkSigningExtension(buffer, registeredKey, EVPKey(), lastAcceptedMicros, nowMicros);
}

CheckedSigningExtension checkSigningExtension(PacketBuffer& buffer,
                                              const Crypto::Secp256R1::PublicKey& registeredKey,
                                              const Crypto::Secp256R1::EVPKey& registeredKeyObject,
                                              std::int64_t lastAcceptedMicros,
                                              std::int64_t nowMicros) {
    // Having no extension is valid: the registered key itself is returned, with no time stamp and
    // no time check.
    if (buffer.remaining() == 0) {
        return {registeredKey, registeredKeyObject, std::nullopt};
    }
    const auto type = buffer.readValue<std::uint8_t>();
    const Fields fields = readVerified(type, buffer, RegisteredKey{registeredKey, registeredKeyObject});

    // Only an authentic extension gets this far.
    if (fields.timestamp > static_cast<std::uint64_t>(INT64_MAX)) {
        // Such a value does not fit a signed 64-bit time, so it is refused before it is
        // normalised.
        throw HandshakeError(HandshakeError::kExtensionFromFuture);
    }
    // At most 10^12 s after normalising, so at most 10^18 us: no overflow below.
    const auto micros =
        static_cast<std::int64_t>(normaliseExtensionTimestamp(fields.timestamp)) * 1'000'000;
    checkSigningExtensionTime(micros, lastAcceptedMicros, nowMicros);
    // The session key exists in byte form alone here, so its object stays empty. The registered
    // key's object must not be returned with it, as it belongs to a different key.
    return {fields.session_key, EVPKey(), micros};
}

void checkSigningExtensionTime(std::int64_t timestampMicros, std::int64_t lastAcceptedMicros,
                               std::int64_t nowMicros) {
    // The difference is taken unsigned because a signed one could overflow with a far negative
    // nowMicros. As the stamp is the larger, the result is exact: 5 and -3 give 8. A lead of
    // exactly the maximum still passes.
    if (timestampMicros > nowMicros &&
        static_cast<std::uint64_t>(timestampMicros) - static_cast<std::uint64_t>(nowMicros) >
            static_cast<std::uint64_t>(kMaxSigningExtensionLeadMicros)) {
        throw HandshakeError(HandshakeError::kExtensionFromFuture);
    }
    // An equal time stamp passes. Stamps made from an extension are whole seconds, so two from the
    // same second are equal: after 5000000, another 5000000 is accepted and 4000000 is refused.
    if (timestampMicros < lastAcceptedMicros) {
        throw HandshakeError(HandshakeError::kExtensionExpired);
    }
}

std::int64_t systemTimeMicros() noexcept {
    using namespace std::chrono;
    // This is wall-clock time, which can step backwards when the system clock is set, so it does
    // not suit measuring intervals.
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace QD
