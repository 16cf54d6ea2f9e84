#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <mutex>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "qd/crypto.h"
#include "qd/octetarray.h"
#include "opensslerrors.h"

namespace QD::Crypto::Secp256R1 {

namespace {

constexpr std::size_t kUncompressedPointSize = 65;
char kGroupName[] = "prime256v1";

// The order n of the curve's base point, big-endian.
constexpr std::array<std::uint8_t, 32> kOrder = {
    0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17, 0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51,
};

// A scalar is a key when it lies in [1, n-1].
bool isValidScalar(const PrivateKey& scalar) {
    return !scalar.isZero() && std::memcmp(scalar.data(), kOrder.data(), kOrder.size()) < 0;
}

// Builds a key object of the library's provider straight from the given parameters (no legacy
// EC_KEY is made, so no operation has to convert one later). Returns null on failure.
EVP_PKEY* keyFromData(OSSL_PARAM* params, int selection) {
    RAIIHolder<EVP_PKEY_CTX*> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    if (ctx.value() == nullptr || EVP_PKEY_fromdata_init(ctx.value()) <= 0 ||
        EVP_PKEY_fromdata(ctx.value(), &key, selection, params) <= 0) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return key;
}

// Builds a key pair object, or one with the private key alone when `publicKey` is null.
EVP_PKEY* privateKeyObject(const PrivateKey& privateKey, const PublicKey* publicKey) {
    if (!isValidScalar(privateKey)) {
        throwCryptoError("Invalid private key");
    }
    // The library reads integer parameters in the machine's byte order.
    PrivateKey scalar = privateKey;  // wiped when it goes
    if constexpr (std::endian::native == std::endian::little) {
        std::reverse(scalar.begin(), scalar.end());
    }
    std::array<std::uint8_t, kUncompressedPointSize> point{};
    OSSL_PARAM params[4];
    std::size_t count = 0;
    params[count++] = OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, kGroupName, 0);
    params[count++] = OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PRIV_KEY, scalar.data(), scalar.size());
    if (publicKey != nullptr) {
        point[0] = 0x04;
        std::memcpy(point.data() + 1, publicKey->data(), publicKey->size());
        params[count++] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    }
    params[count] = OSSL_PARAM_construct_end();
    EVP_PKEY* key = keyFromData(params, EVP_PKEY_KEYPAIR);
    if (key == nullptr) {
        throwCryptoError("Invalid private key");
    }
    return key;
}

}  // namespace

EVPKey::EVPKey(EVP_PKEY* key, bool hasPrivate) : key_(key, EVP_PKEY_free), private_(hasPrivate) {}

EVPKey EVPKey::fromPrivateKey(const PrivateKey& privateKey) {
    return EVPKey(privateKeyObject(privateKey, nullptr), true);
}

EVPKey EVPKey::fromKeyPair(const KeyPair& pair) {
    return EVPKey(privateKeyObject(pair.private_key, &pair.public_key), true);
}

EVPKey EVPKey::sharedFromKeyPair(const KeyPair& pair) {
    // The objects that are alive, by public key (which names the private key as well); an entry
    // whose object has gone is dropped at the next call. Only the few long-term keys of the
    // process come here, so a list will do.
    static std::mutex mutex;
    static std::vector<std::pair<PublicKey, std::weak_ptr<EVP_PKEY>>> live;
    std::lock_guard lock(mutex);
    live.erase(std::remove_if(live.begin(), live.end(), [](const auto& entry) { return entry.second.expired(); }),
               live.end());
    for (const auto& [publicKey, object] : live) {
        if (publicKey == pair.public_key) {
            if (std::shared_ptr<EVP_PKEY> key = object.lock()) {
                return EVPKey(std::move(key), true);
            }
        }
    }
    EVPKey key = fromKeyPair(pair);
    live.emplace_back(pair.public_key, key.key_);
    return key;
}

EVPKey EVPKey::fromPublicKey(const PublicKey& publicKey) {
    std::array<std::uint8_t, kUncompressedPointSize> point{};
    point[0] = 0x04;
    std::memcpy(point.data() + 1, publicKey.data(), publicKey.size());
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, kGroupName, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
        OSSL_PARAM_construct_end(),
    };
    // Decoding the point checks that it lies on the curve.
    EVP_PKEY* key = keyFromData(params, EVP_PKEY_PUBLIC_KEY);
    if (key == nullptr) {
        throwCryptoError("Failed to create EC_KEY from public key");
    }
    return EVPKey(key, false);
}

EVPKey EVPKey::generate(KeyPair& pair) {
    // One key generation context per thread, set up on first use: fetching the algorithm and
    // setting the curve cost as much as generating a key.
    thread_local RAIIHolder<EVP_PKEY_CTX*> ctx;
    if (ctx.value() == nullptr) {
        RAIIHolder<EVP_PKEY_CTX*> fresh(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), EVP_PKEY_CTX_free);
        if (fresh.value() == nullptr) {
            throwCryptoError("Failed to allocate key generation context");
        }
        if (EVP_PKEY_keygen_init(fresh.value()) <= 0) {
            throwCryptoError("Failed to initialize key generation context");
        }
        if (EVP_PKEY_CTX_set_group_name(fresh.value(), kGroupName) <= 0) {
            throwCryptoError("Failed to set key context curve");
        }
        ctx = std::move(fresh);
    }
    EVP_PKEY* generated = nullptr;
    if (EVP_PKEY_keygen(ctx.value(), &generated) <= 0) {
        EVP_PKEY_free(generated);
        throwCryptoError("Failed to generate private key");
    }
    EVPKey key(generated, true);

    KeyPair result;
    std::array<std::uint8_t, kUncompressedPointSize> point{};
    std::size_t pointLength = 0;
    if (EVP_PKEY_get_octet_string_param(generated, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(),
                                        &pointLength) != 1 ||
        pointLength != kUncompressedPointSize || point[0] != 0x04) {
        throwCryptoError("Created public key with unexpected length");
    }
    std::memcpy(result.public_key.data(), point.data() + 1, result.public_key.size());

    BIGNUM* scalar = nullptr;
    if (EVP_PKEY_get_bn_param(generated, OSSL_PKEY_PARAM_PRIV_KEY, &scalar) != 1 || scalar == nullptr) {
        BN_clear_free(scalar);
        throwCryptoError("Failed to generate key pair");
    }
    const int written = BN_bn2binpad(scalar, result.private_key.data(), static_cast<int>(result.private_key.size()));
    BN_clear_free(scalar);
    if (written != static_cast<int>(result.private_key.size())) {
        throwCryptoError("Failed to generate key pair");
    }
    pair = result;
    return key;
}

}  // namespace QD::Crypto::Secp256R1
