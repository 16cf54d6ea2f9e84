#include <algorithm>
#include <array>
#include <cstring>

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

RAIIHolder<EVP_PKEY_CTX*> raiiHolderEVP_PKEY_CTX(EVP_PKEY* key) {
    return {EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free};
}

RAIIHolder<EVP_PKEY_CTX*> newVerificationContext(EVP_PKEY* key) {
    auto ctx = raiiHolderEVP_PKEY_CTX(key);
    if (ctx.value() == nullptr || EVP_PKEY_verify_init(ctx.value()) <= 0) {
        throwCryptoError("Failed to initialize verification context");
    }
    return ctx;
}

// A verification context of `key` from this thread's few most recently used ones, made and
// initialised when the key has none: making one costs a tenth of the verification. A context holds a
// reference to its key, so a key's address names it for as long as its context is kept; only public
// keys' contexts are kept this way.
EVP_PKEY_CTX* verificationContext(EVP_PKEY* key) {
    struct Entry {
        EVP_PKEY* key = nullptr;
        RAIIHolder<EVP_PKEY_CTX*> ctx;
    };
    constexpr std::size_t kEntries = 4;
    thread_local std::array<Entry, kEntries> cache;
    for (std::size_t i = 0; i < kEntries; ++i) {
        if (key != nullptr && cache[i].key == key) {
            // To the front, so that the least recently used context is the one replaced.
            std::rotate(cache.begin(), cache.begin() + static_cast<std::ptrdiff_t>(i),
                        cache.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            return cache[0].ctx.value();
        }
    }
    auto fresh = newVerificationContext(key);
    std::rotate(cache.begin(), cache.end() - 1, cache.end());
    cache[0].key = key;
    cache[0].ctx = std::move(fresh);
    return cache[0].ctx.value();
}

RAIIHolder<EC_GROUP*> raiiHolderEC_GROUP(int curve) {
    return {EC_GROUP_new_by_curve_name(curve), EC_GROUP_free};
}

RAIIHolder<BIGNUM*> raiiHolder(BIGNUM* number) {
    return {number, BN_clear_free};
}

RAIIHolder<EC_POINT*> raiiHolder(EC_POINT* point) {
    return {point, EC_POINT_free};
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
    KeyPair pair;
    EVPKey::generate(pair);
    return pair;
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
    return sign(EVPKey::fromPrivateKey(privateKey), data, length);
}

namespace {

bool verifyWith(EVP_PKEY_CTX* ctx, const Signature& signature, const void* data, std::size_t length) {
    std::array<unsigned char, kMaxDERSignatureSize> der{};
    const std::size_t derLength = detail::signatureToDER(signature, der.data());
    const int result = EVP_PKEY_verify(ctx, der.data(), derLength, static_cast<const unsigned char*>(data), length);
    if (result == 1) {
        return true;
    }
    // Below 0 the library could not verify at all (-2: not supported), which is no verdict on the
    // signature.
    if (result < 0) {
        throwCryptoError("Failed to verify signature");
    }
    // A signature that does not match leaves a reason in the error queue; it is not an error here.
    ERR_clear_error();
    return false;
}

}  // namespace

bool verify(const Signature& signature, const PublicKey& publicKey, const void* data, std::size_t length) {
    // A key object for this call alone: its context is not kept, so that it pushes none of the
    // long-lived keys' contexts out of the thread's few.
    const EVPKey key = EVPKey::fromPublicKey(publicKey);
    const auto ctx = newVerificationContext(key.get());
    return verifyWith(ctx.value(), signature, data, length);
}

SharedSecret deriveSharedSecret(const PrivateKey& privateKey, const PublicKey& peer) {
    const EVPKey own = EVPKey::fromPrivateKey(privateKey);
    return deriveSharedSecret(own, EVPKey::fromPublicKey(peer));
}

Signature sign(const EVPKey& privateKey, const void* data, std::size_t length) {
    if (!privateKey.hasPrivateKey()) {
        throwCryptoError("Invalid private key");
    }
    auto ctx = raiiHolderEVP_PKEY_CTX(privateKey.get());
    if (ctx.value() == nullptr || EVP_PKEY_sign_init(ctx.value()) <= 0) {
        throwCryptoError("Failed to initialize verification context");
    }
    std::array<unsigned char, kMaxDERSignatureSize> der{};
    std::size_t derLength = der.size();
    if (EVP_PKEY_sign(ctx.value(), der.data(), &derLength, static_cast<const unsigned char*>(data), length) <= 0) {
        throwCryptoError("Failed to create signature");
    }
    return detail::signatureFromDER(der.data(), derLength);
}

bool verify(const Signature& signature, const EVPKey& publicKey, const void* data, std::size_t length) {
    return verifyWith(verificationContext(publicKey.get()), signature, data, length);
}

SharedSecret deriveSharedSecret(const EVPKey& privateKey, const EVPKey& peer) {
    static constexpr const char* kError = "Failed to derive shared secret";
    if (!privateKey.hasPrivateKey()) {
        throwCryptoError("Invalid private key");
    }
    auto ctx = raiiHolderEVP_PKEY_CTX(privateKey.get());
    if (ctx.value() == nullptr || !peer) {
        throwCryptoError(kError);
    }
    std::size_t length = 0;
    // The peer's key was checked to be a point of the curve when its object was built; P-256 has
    // cofactor 1, so the library's check of it again (a full scalar multiplication) is left out.
    if (EVP_PKEY_derive_init(ctx.value()) <= 0 || EVP_PKEY_derive_set_peer_ex(ctx.value(), peer.get(), 0) <= 0 ||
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
