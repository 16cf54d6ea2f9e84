#pragma once

#include <cstdint>
#include <optional>

#include "qd/crypto.h"
#include "qd/packetbuffer.h"

namespace QD {

// What the check of a received signing extension yields.
struct CheckedSigningExtension {
    // The key that the enclosing Hello or KeyExchange signature must verify against.
    Crypto::Secp256R1::PublicKey key;
    // The same key as an object when the caller gave one for it (the registered key of a message
    // without an extension); empty otherwise, and then `key` is to be built for the check.
    Crypto::Secp256R1::EVPKey key_object;
    // The accepted extension's time stamp in microseconds of Unix time, the sender's new highest
    // accepted value; empty when the message carried no extension.
    std::optional<std::int64_t> timestamp_us;
};

// How far ahead of the local clock an extension's time stamp may be.
inline constexpr std::int64_t kMaxSigningExtensionLeadMicros = 3'600'000'000;

// Checks the signing extension block at the buffer's cursor (what follows the signed fields of a
// Hello or KeyExchange) and leaves the cursor after it. `registeredKey` is the sender's registered
// public key, `lastAcceptedMicros` the highest time stamp accepted from the sender so far (0 for
// none), `nowMicros` the local Unix time in microseconds.
//
// Without a block the registered key itself is returned. Otherwise, in this order:
// - a type byte other than 1, 2 or 3: HandshakeError 6;
// - fewer bytes than the type's size: std::out_of_range "Not enough space in PacketBuffer";
// - a signature that the registered key does not verify: HandshakeError 7 (errors of the key
//   itself propagate from the crypto library);
// - a time stamp of 2^63 or more, or one (in seconds, milliseconds, microseconds or nanoseconds)
//   more than one hour ahead of `nowMicros`: HandshakeError 8;
// - a time stamp older than `lastAcceptedMicros`: HandshakeError 9 (an equal one is accepted).
// No time stamp rule is looked at before the signature has been verified, so an error about the
// time always concerns an extension that the sender's registered key signed.
CheckedSigningExtension checkSigningExtension(PacketBuffer& buffer,
                                              const Crypto::Secp256R1::PublicKey& registeredKey,
                                              std::int64_t lastAcceptedMicros,
                                              std::int64_t nowMicros);

// The same with the registered key also as an object, built once by the caller, which verifies the
// extension's signature instead of an object built from `registeredKey` for the one check. An
// empty `registeredKeyObject` falls back to the bytes.
CheckedSigningExtension checkSigningExtension(PacketBuffer& buffer,
                                              const Crypto::Secp256R1::PublicKey& registeredKey,
                                              const Crypto::Secp256R1::EVPKey& registeredKeyObject,
                                              std::int64_t lastAcceptedMicros,
                                              std::int64_t nowMicros);

// The time rules alone, for a time stamp (microseconds of Unix time) whose extension has been
// verified: more than one hour ahead of `nowMicros` is HandshakeError 8, older than
// `lastAcceptedMicros` HandshakeError 9.
void checkSigningExtensionTime(std::int64_t timestampMicros, std::int64_t lastAcceptedMicros,
                               std::int64_t nowMicros);

// A time stamp in seconds, milliseconds, microseconds or nanoseconds since the Unix epoch,
// reduced to seconds: divided by 1000 while above 10^12. Values of 2^63 or more are not time
// stamps and are refused by the check before they reach this.
constexpr std::uint64_t normaliseExtensionTimestamp(std::uint64_t timestamp) noexcept {
    while (timestamp > 1'000'000'000'000ULL) {
        timestamp /= 1000;
    }
    return timestamp;
}

// The system clock as microseconds of Unix time.
std::int64_t systemTimeMicros() noexcept;

}  // namespace QD
