#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fido.h>
#include <fido/credman.h>

#include "qd/crypto.h"
#include "qd/octetarray.h"
#include "qd/raiiholder.h"
#include "tindrel/identity/fidodevicesource.h"

// Access to a FIDO2 security key through libfido2: finding and opening the key, holders that
// release every libfido2 object, the relying-party and user conventions of this system's
// credentials, the digest handed to the key as client data hash, and the checked decoding of what
// an assertion returns. Every call here blocks until the key answers.
namespace QD {

// Every credential of the system belongs to the relying party "tindrel-<network id in hex>".
inline constexpr std::string_view kFIDORelyingPartyPrefix = "tindrel-";
inline constexpr const char* kFIDORelyingPartyName = "Quendal Tindrel";

// Relying-party id hash (32), flags (1), signature counter (4, big-endian), as the key sent them.
inline constexpr std::size_t kFIDOAuthenticatorDataSize = 37;
using FIDOAuthenticatorData = std::array<std::uint8_t, kFIDOAuthenticatorDataSize>;

// Holders of libfido2 objects; each releases its object, when there is one, exactly once.
using FIDODevice = RAIIHolder<fido_dev_t*>;
using FIDODeviceInfoList = RAIIHolder<fido_dev_info_t*>;
using FIDOCborInfo = RAIIHolder<fido_cbor_info_t*>;
using FIDOCredmanRp = RAIIHolder<fido_credman_rp_t*>;
using FIDOCredmanRk = RAIIHolder<fido_credman_rk_t*>;
using FIDOAssert = RAIIHolder<fido_assert_t*>;
using FIDOCred = RAIIHolder<fido_cred_t*>;

FIDOCredmanRp newFIDOCredmanRp();
FIDOCredmanRk newFIDOCredmanRk();
FIDOAssert newFIDOAssert();
FIDOCred newFIDOCred();

// "tindrel-" followed by the network id as 16 lower-case hex digits.
std::string fidoRelyingPartyId(const Protocol::NodeId& networkId);

// For the id of one of the system's relying parties (at least as long as the prefix and beginning
// with it, byte for byte), the text after the prefix; otherwise nothing.
std::optional<std::string_view> fidoNetworkIdText(std::string_view relyingPartyId);

// Opens the first key that the source lists (never any other), which must report the version
// "FIDO_2_1_PRE" or "FIDO_2_1" (credential management). Without a key to open (none listed, or the
// listed one cannot be opened) it logs UserMessages::kNoSecurityKey as Critical, which throws
// Log::CriticalError and ends the node with a "critical" to the app. Throws std::runtime_error
// "Failed to get key metadata" or "Authentication key does not support credential management".
// The key stays open as long as the holder lives.
FIDODevice openFidoDevice(FIDODeviceSource& source);

// The authenticator data of an assertion as libfido2 hands it out: one CBOR byte string, read
// strictly (the whole input, no tags). Malformed CBOR and a CBOR value that is not a byte string
// raise the JSON library's exceptions; a byte string of another length than 37 throws
// std::runtime_error "Invalid authenticator data received from token".
FIDOAuthenticatorData decodeFIDOAuthenticatorData(const unsigned char* cbor, std::size_t length);

// The key's DER signature as r then s, each big-endian in 32 bytes. Nothing when the bytes are not
// exactly one DER ECDSA signature or when r or s is negative or longer than 32 bytes.
std::optional<Crypto::Secp256R1::Signature> decodeFIDOSignature(const unsigned char* der,
                                                                std::size_t length);

// The system clock in whole seconds of Unix time (microseconds divided by 10^6, truncated).
std::uint64_t fidoUnixSeconds();

// The client data hash of a sign-on: SHA-256 of the session public key followed by the time in
// seconds as a little-endian 64-bit value, the first 72 bytes of the security-key extension.
Crypto::SHA256::Hash fidoClientDataHash(const Crypto::Secp256R1::PublicKey& sessionKey,
                                        std::uint64_t seconds);

}  // namespace QD
