/*
 * Gives libfido2 objects owning holders, opens a security key that supports credential management,
 * and converts the key's data into the program's own types. Relying party ids are mapped to
 * network ids and back by a fixed prefix. Opening a key and decoding authenticator data throw on
 * failure, while a bad signature gives an empty result.
 */
#include "tindrel/identity/fidoaccess.h"

#include <chrono>
#include <climits>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>

#include "qd/log.h"
#include "tindrel/engine/protocol.h"
#include "tindrel/identity/usermessages.h"

namespace QD {

namespace {

// libfido2's free functions take the address of the pointer and null it, so the deleter passes its
// local copy. A failed allocation gives a holder with a null value, which users must check for.
template <typename T, void (*Free)(T**)>
RAIIHolder<T*> hold(T* object) {
    return RAIIHolder<T*>(object, [](T* value) {
        if (value != nullptr) {
            Free(&value);
        }
    });
}

// Adapts the two-argument free function to hold. The 1 must match the size given to
// fido_dev_info_new.
void freeDeviceInfoList(fido_dev_info_t** list) { fido_dev_info_free(list, 1); }

// The device is closed before it is freed. This also runs for a device whose open failed, and the
// result of the close is ignored.
FIDODevice holdDevice(fido_dev_t* device) {
    return FIDODevice(device, [](fido_dev_t* value) {
        if (value != nullptr) {
            fido_dev_close(value);
            fido_dev_free(&value);
        }
    });
}

// The versions that include credential management, the one used by every operation.
bool supportsCredentialManagement(const fido_cbor_info_t* info) {
    char** versions = fido_cbor_info_versions_ptr(info);
    const std::size_t count = fido_cbor_info_versions_len(info);
    for (std::size_t i = 0; i < count; ++i) {
        if (versions[i] == nullptr) {
            continue;
        }
        const std::string_view version(versions[i]);
        if (version == "FIDO_2_1_PRE" || version == "FIDO_2_1") {
            return true;
        }
    }
    return false;
}

}  // namespace

FIDOCredmanRp newFIDOCredmanRp() {
    return hold<fido_credman_rp_t, fido_credman_rp_free>(fido_credman_rp_new());
}

FIDOCredmanRk newFIDOCredmanRk() {
    return hold<fido_credman_rk_t, fido_credman_rk_free>(fido_credman_rk_new());
}

FIDOAssert newFIDOAssert() { return hold<fido_assert_t, fido_assert_free>(fido_assert_new()); }

FIDOCred newFIDOCred() { return hold<fido_cred_t, fido_cred_free>(fido_cred_new()); }

std::string fidoRelyingPartyId(const Protocol::NodeId& networkId) {
    return fmt::format("{}{}", kFIDORelyingPartyPrefix, networkId);
}

// The inverse of fidoRelyingPartyId. The length check keeps memcmp within the text. The returned
// view points into the argument, may be empty, and is not checked to be a valid network id.
std::optional<std::string_view> fidoNetworkIdText(std::string_view relyingPartyId) {
    if (relyingPartyId.size() < kFIDORelyingPartyPrefix.size() ||
        std::memcmp(relyingPartyId.data(), kFIDORelyingPartyPrefix.data(),
                    kFIDORelyingPartyPrefix.size()) != 0) {
        return std::nullopt;
    }
    return relyingPartyId.substr(kFIDORelyingPartyPrefix.size());
}

namespace {

// Without a key nothing of the security-key identity can go on: the node ends, and it tells the
// app why (a Critical line is sent as "critical"), so that the user learns to plug one in.
[[noreturn]] void noSecurityKey() {
    QD_LOG(Log::Critical, "{}", UserMessages::kNoSecurityKey);
    // Not reached: a Critical line throws.
    throw Log::CriticalError{std::string(UserMessages::kNoSecurityKey)};
}

}  // namespace

FIDODevice openFidoDevice(FIDODeviceSource& source) {
    // At most one key is ever considered: the first that the source lists.
    FIDODeviceInfoList list = hold<fido_dev_info_t, freeDeviceInfoList>(fido_dev_info_new(1));
    std::size_t count = 0;
    if (list.value() != nullptr) {
        // Only the count tells whether a key was found.
        (void)source.manifest(list.value(), 1, &count);
    }
    // The path belongs to the list, which therefore has to live until the open below is done.
    const fido_dev_info_t* entry = count == 0 ? nullptr : fido_dev_info_ptr(list.value(), 0);
    const char* path = entry == nullptr ? nullptr : fido_dev_info_path(entry);
    if (path == nullptr) {
        noSecurityKey();
    }

    FIDODevice device = holdDevice(fido_dev_new());
    // A key that is found but cannot be opened is reported like a missing one.
    if (device.value() == nullptr || source.open(device.value(), path) != FIDO_OK) {
        noSecurityKey();
    }

    FIDOCborInfo info = hold<fido_cbor_info_t, fido_cbor_info_free>(fido_cbor_info_new());
    // From here on a key is present, so failures are ordinary exceptions instead of the critical
    // "no key" message. The holder closes the device on the way out.
    if (info.value() == nullptr ||
        fido_dev_get_cbor_info(device.value(), info.value()) != FIDO_OK) {
        throw std::runtime_error("Failed to get key metadata");
    }
    if (!supportsCredentialManagement(info.value())) {
        throw std::runtime_error("Authentication key does not support credential management");
    }
    return device;
}

FIDOAuthenticatorData decodeFIDOAuthenticatorData(const unsigned char* cbor, std::size_t length) {
    // The flags make the parser strict: bytes left over after the value and any CBOR tag raise an
    // exception.
    const nlohmann::json value = nlohmann::json::from_cbor(
        cbor, cbor + length, true, true, nlohmann::json::cbor_tag_handler_t::error);
    // A value of another kind raises the JSON library's type error here.
    const nlohmann::json::binary_t& bytes = value.get_binary();
    // The size must match exactly, which also keeps the copy below within bounds.
    if (bytes.size() != kFIDOAuthenticatorDataSize) {
        throw std::runtime_error("Invalid authenticator data received from token");
    }
    FIDOAuthenticatorData data;
    std::memcpy(data.data(), bytes.data(), data.size());
    return data;
}

// Converts a DER signature into the fixed form of r followed by s, each filling half of the
// result.
std::optional<Crypto::Secp256R1::Signature> decodeFIDOSignature(const unsigned char* der,
                                                                std::size_t length) {
    // d2i_ECDSA_SIG takes its length as a long, so a larger value must not reach the cast.
    if (der == nullptr || length == 0 || length > LONG_MAX) {
        return std::nullopt;
    }
    const unsigned char* cursor = der;
    RAIIHolder<ECDSA_SIG*> signature(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(length)),
                                     [](ECDSA_SIG* value) {
                                         if (value != nullptr) {
                                             ECDSA_SIG_free(value);
                                         }
                                     });
    // The parser moves cursor past what it read; stopping short of the end means trailing bytes,
    // which are refused.
    if (signature.value() == nullptr || cursor != der + length) {
        return std::nullopt;
    }
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(signature.value(), &r, &s);
    constexpr int kHalf = static_cast<int>(Crypto::Secp256R1::Signature::size() / 2);
    // BN_num_bytes ignores DER's leading zero byte: an r stored in 33 bytes because its top bit is
    // set still counts as 32 and fits.
    if (r == nullptr || s == nullptr || BN_is_negative(r) || BN_is_negative(s) ||
        BN_num_bytes(r) > kHalf || BN_num_bytes(s) > kHalf) {
        return std::nullopt;
    }
    Crypto::Secp256R1::Signature result;
    // Pads on the left, so a 31-byte r gets one zero byte in front and s still starts at kHalf.
    if (BN_bn2binpad(r, result.data(), kHalf) != kHalf ||
        BN_bn2binpad(s, result.data() + kHalf, kHalf) != kHalf) {
        return std::nullopt;
    }
    return result;
}

std::uint64_t fidoUnixSeconds() {
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
    return micros < 0 ? 0 : static_cast<std::uint64_t>(micros) / 1'000'000;
}

Crypto::SHA256::Hash fidoClientDataHash(const Crypto::Secp256R1::PublicKey& sessionKey,
                                        std::uint64_t seconds) {
    // Zero-initialized, so signed bytes not set below have a fixed value. A verifier needs the
    // same session key and seconds to get this hash.
    Protocol::FIDOSignatureExtension extension{};
    extension.session_key = sessionKey;
    extension.timestamp = seconds;
    return Crypto::SHA256::hash(&extension, Protocol::FIDOSignatureExtension::kSignedSize);
}

}  // namespace QD
