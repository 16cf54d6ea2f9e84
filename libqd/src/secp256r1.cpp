#include <array>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "qd/crypto.h"
#include "opensslerrors.h"

namespace QD::Crypto {

namespace {

constexpr int kCurve = NID_X9_62_prime256v1;
constexpr std::size_t kUncompressedPointSize = 65;
constexpr std::size_t kMaxDERSignatureSize = 72;

RAIIHolder<EVP_PKEY_CTX*> raiiHolderEVP_PKEY_CTX(int id) {
    return {EVP_PKEY_CTX_new_id(id, nullptr), EVP_PKEY_CTX_free};
}

RAIIHolder<EVP_PKEY_CTX*> raiiHolderEVP_PKEY_CTX(EVP_PKEY* key) {
    return {EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free};
}

RAIIHolder<EC_KEY*> raiiHolderEC_KEY(int curve) {
    return {EC_KEY_new_by_curve_name(curve), EC_KEY_free};
}

RAIIHolder<EC_GROUP*> raiiHolderEC_GROUP(int curve) {
    return {EC_GROUP_new_by_curve_name(curve), EC_GROUP_free};
}

RAIIHolder<BIGNUM*> raiiHolder(BIGNUM* number) {
    return {number, BN_clear_free};
}

RAIIHolder<EVP_PKEY*> raiiHolder(EVP_PKEY* key) {
    return {key, EVP_PKEY_free};
}

RAIIHolder<EC_POINT*> raiiHolder(EC_POINT* point) {
    return {point, EC_POINT_free};
}

RAIIHolder<EVP_PKEY*> secp256R1PrivateKeyToEVP_KEY(const Secp256R1::PrivateKey& privateKey) {
    auto pkey = raiiHolder(EVP_PKEY_new());
    if (pkey.value() == nullptr) {
        throwCryptoError("Failed to allocate EVP_PKEY");
    }
    auto ecKey = raiiHolderEC_KEY(kCurve);
    if (ecKey.value() == nullptr) {
        throwCryptoError("Failed to allocate EC_KEY");
    }
    auto scalar = raiiHolder(BN_bin2bn(privateKey.data(), static_cast<int>(privateKey.size()), nullptr));
    if (scalar.value() == nullptr) {
        throwCryptoError("Failed to create EC_KEY from private key");
    }
    // Only scalars in [1, n-1] are keys; library versions differ in what they refuse themselves.
    const BIGNUM* order = EC_GROUP_get0_order(EC_KEY_get0_group(ecKey.value()));
    if (order == nullptr || BN_is_zero(scalar.value()) || BN_cmp(scalar.value(), order) >= 0 ||
        EC_KEY_set_private_key(ecKey.value(), scalar.value()) != 1) {
        throwCryptoError("Invalid private key");
    }
    if (EVP_PKEY_set1_EC_KEY(pkey.value(), ecKey.value()) != 1) {
        throwCryptoError("Failed to allocate EVP_PKEY");
    }
    return pkey;
}

RAIIHolder<EVP_PKEY*> secp256R1PublicKeyToEVP_KEY(const Secp256R1::PublicKey& publicKey) {
    std::array<std::uint8_t, kUncompressedPointSize> encoded{};
    encoded[0] = POINT_CONVERSION_UNCOMPRESSED;
    std::memcpy(encoded.data() + 1, publicKey.data(), publicKey.size());

    auto ecKey = raiiHolderEC_KEY(kCurve);
    if (ecKey.value() == nullptr) {
        throwCryptoError("Failed to allocate EC_KEY");
    }
    auto number = raiiHolder(BN_bin2bn(encoded.data(), static_cast<int>(encoded.size()), nullptr));
    if (number.value() == nullptr) {
        throwCryptoError("Failed to create EC_KEY from public key");
    }
    // Decoding checks that the point lies on the curve.
    auto point = raiiHolder(EC_POINT_bn2point(EC_KEY_get0_group(ecKey.value()), number.value(), nullptr, nullptr));
    if (point.value() == nullptr) {
        throwCryptoError("Failed to create EC_KEY from public key");
    }
    if (EC_KEY_set_public_key(ecKey.value(), point.value()) <= 0) {
        throwCryptoError("Failed to create EC_KEY from public key");
    }
    auto pkey = raiiHolder(EVP_PKEY_new());
    if (pkey.value() == nullptr) {
        throwCryptoError("Failed to allocate EVP_PKEY");
    }
    // The key object takes its own reference; ours goes with the holder.
    if (EVP_PKEY_set1_EC_KEY(pkey.value(), ecKey.value()) != 1) {
        throwCryptoError("Failed to allocate EVP_PKEY");
    }
    return pkey;
}

// One DER INTEGER for the unsigned big-endian number of `length` bytes at `in`; returns the bytes
// written (at most length + 3).
std::size_t packInteger(unsigned char* out, const unsigned char* in, std::size_t length) {
    out[0] = 0x02;
    std::size_t skip = 0;
    while (skip + 1 < length && in[skip] == 0) {
        ++skip;
    }
    std::size_t pos = 2;
    if (in[skip] & 0x80) {
        out[pos++] = 0x00;
    }
    std::memcpy(out + pos, in + skip, length - skip);
    pos += length - skip;
    out[1] = static_cast<unsigned char>(pos - 2);
    return pos;
}

}  // namespace

namespace Secp256R1 {

KeyPair::KeyPair(const PrivateKey& privateKey) : private_key(privateKey), public_key(publicKeyFromPrivateKey(privateKey)) {}

KeyPair generateKeyPair() {
    auto ctx = raiiHolderEVP_PKEY_CTX(EVP_PKEY_EC);
    if (ctx.value() == nullptr) {
        throwCryptoError("Failed to allocate key generation context");
    }
    if (EVP_PKEY_keygen_init(ctx.value()) <= 0) {
        throwCryptoError("Failed to initialize key generation context");
    }
    if (EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.value(), kCurve) <= 0) {
        throwCryptoError("Failed to set key context curve");
    }
    EVP_PKEY* generated = nullptr;
    if (EVP_PKEY_keygen(ctx.value(), &generated) <= 0) {
        EVP_PKEY_free(generated);
        throwCryptoError("Failed to generate private key");
    }
    auto pkey = raiiHolder(generated);

    KeyPair result;
    if (i2d_PublicKey(pkey.value(), nullptr) != static_cast<int>(kUncompressedPointSize)) {
        throwCryptoError("Created public key with unexpected length");
    }
    std::array<unsigned char, kUncompressedPointSize> encoded{};
    unsigned char* cursor = encoded.data();
    if (i2d_PublicKey(pkey.value(), &cursor) != static_cast<int>(kUncompressedPointSize)) {
        throwCryptoError("Created public key with unexpected length");
    }
    std::memcpy(result.public_key.data(), encoded.data() + 1, result.public_key.size());

    const EC_KEY* ecKey = EVP_PKEY_get0_EC_KEY(pkey.value());
    const BIGNUM* scalar = ecKey != nullptr ? EC_KEY_get0_private_key(ecKey) : nullptr;
    if (scalar == nullptr) {
        throwCryptoError("Failed to generate key pair");
    }
    const int length = BN_num_bytes(scalar);
    if (length <= 0 || length > static_cast<int>(result.private_key.size())) {
        throwCryptoError("Failed to generate key pair");
    }
    BN_bn2bin(scalar, result.private_key.data() + result.private_key.size() - static_cast<std::size_t>(length));
    return result;
}

PublicKey publicKeyFromPrivateKey(const PrivateKey& privateKey) {
    static constexpr const char* kError = "Failed to convert private key to public key";
    auto group = raiiHolderEC_GROUP(kCurve);
    if (group.value() == nullptr) {
        throwCryptoError(kError);
    }
    auto point = raiiHolder(EC_POINT_new(group.value()));
    if (point.value() == nullptr) {
        throwCryptoError(kError);
    }
    auto scalar = raiiHolder(BN_bin2bn(privateKey.data(), static_cast<int>(privateKey.size()), nullptr));
    if (scalar.value() == nullptr) {
        throwCryptoError(kError);
    }
    if (EC_POINT_mul(group.value(), point.value(), scalar.value(), nullptr, nullptr, nullptr) != 1) {
        throwCryptoError(kError);
    }
    PublicKey result;
    std::array<unsigned char, kUncompressedPointSize> encoded{};
    // The point at infinity (zero scalar) encodes to a single byte and is refused here.
    if (EC_POINT_point2oct(group.value(), point.value(), POINT_CONVERSION_UNCOMPRESSED, encoded.data(),
                           encoded.size(), nullptr) != kUncompressedPointSize) {
        throwCryptoError(kError);
    }
    std::memcpy(result.data(), encoded.data() + 1, result.size());
    return result;
}

Signature sign(const PrivateKey& privateKey, const void* data, std::size_t length) {
    auto pkey = secp256R1PrivateKeyToEVP_KEY(privateKey);
    auto ctx = raiiHolderEVP_PKEY_CTX(pkey.value());
    if (EVP_PKEY_sign_init(ctx.value()) <= 0) {
        throwCryptoError("Failed to initialize verification context");
    }
    std::array<unsigned char, kMaxDERSignatureSize> der{};
    std::size_t derLength = der.size();
    if (EVP_PKEY_sign(ctx.value(), der.data(), &derLength, static_cast<const unsigned char*>(data), length) <= 0) {
        throwCryptoError("Failed to create signature");
    }
    return detail::signatureFromDER(der.data(), derLength);
}

bool verify(const Signature& signature, const PublicKey& publicKey, const void* data, std::size_t length) {
    auto pkey = secp256R1PublicKeyToEVP_KEY(publicKey);
    auto ctx = raiiHolderEVP_PKEY_CTX(pkey.value());
    if (EVP_PKEY_verify_init(ctx.value()) <= 0) {
        throwCryptoError("Failed to initialize verification context");
    }
    std::array<unsigned char, kMaxDERSignatureSize> der{};
    const std::size_t derLength = detail::signatureToDER(signature, der.data());
    const int result =
        EVP_PKEY_verify(ctx.value(), der.data(), derLength, static_cast<const unsigned char*>(data), length);
    if (result == 1) {
        return true;
    }
    if (result == -1) {
        ERR_print_errors_fp(stderr);
        ERR_clear_error();
        throw std::runtime_error(fmt::format("Failed to verify signature {}", result));
    }
    // A signature that does not match leaves a reason in the error queue; it is not an error here.
    ERR_clear_error();
    return false;
}

SharedSecret deriveSharedSecret(const PrivateKey& privateKey, const PublicKey& peer) {
    static constexpr const char* kError = "Failed to derive shared secret";
    auto ownKey = secp256R1PrivateKeyToEVP_KEY(privateKey);
    auto peerKey = secp256R1PublicKeyToEVP_KEY(peer);
    auto ctx = raiiHolderEVP_PKEY_CTX(ownKey.value());
    if (ctx.value() == nullptr) {
        throwCryptoError(kError);
    }
    std::size_t length = 0;
    if (EVP_PKEY_derive_init(ctx.value()) <= 0 || EVP_PKEY_derive_set_peer(ctx.value(), peerKey.value()) <= 0 ||
        EVP_PKEY_derive(ctx.value(), nullptr, &length) <= 0 || length != SharedSecret::size()) {
        throwCryptoError(kError);
    }
    SharedSecret result;
    if (EVP_PKEY_derive(ctx.value(), result.data(), &length) <= 0 || length != SharedSecret::size()) {
        throwCryptoError(kError);
    }
    return result;
}

namespace detail {

std::size_t signatureToDER(const Signature& signature, std::uint8_t* out) {
    constexpr std::size_t kHalf = Signature::size() / 2;
    std::size_t length = 2;
    length += packInteger(out + length, signature.data(), kHalf);
    length += packInteger(out + length, signature.data() + kHalf, kHalf);
    out[0] = 0x30;
    out[1] = static_cast<std::uint8_t>(length - 2);
    return length;
}

Signature signatureFromDER(const std::uint8_t* der, std::size_t length) {
    constexpr std::size_t kHalf = Signature::size() / 2;
    Signature result;
    // SEQUENCE tag and length, then two INTEGERs; the tags are the library's and not examined.
    std::size_t pos = 3;
    for (std::size_t half = 0; half < 2; ++half) {
        if (pos >= length) {
            throwCryptoError("Received invalid signature");
        }
        std::size_t size = der[pos++];
        if (size > kHalf + 1 || pos + size > length) {
            throwCryptoError("Received invalid signature");
        }
        while (size > 0 && der[pos] == 0) {
            ++pos;
            --size;
        }
        if (size > kHalf) {
            throwCryptoError("Received invalid signature");
        }
        std::memcpy(result.data() + half * kHalf + (kHalf - size), der + pos, size);
        pos += size;
        // Skip the next INTEGER's tag.
        ++pos;
    }
    return result;
}

}  // namespace detail

}  // namespace Secp256R1

}  // namespace QD::Crypto
