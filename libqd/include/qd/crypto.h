#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <openssl/ossl_typ.h>

#include "qd/octetarray.h"
#include "qd/raiiholder.h"

// Cryptographic primitives on fixed-size byte arrays: P-256 keys, ECDSA signatures and ECDH,
// SHA-256, AES-256-GCM, HKDF-SHA-512 and random bytes. Every failure throws std::runtime_error
// with a fixed text; nothing here logs.
namespace QD::Crypto {

namespace SHA256 {

struct HashTag {};
using Hash = OctetArray<HashTag, 32, 0, true, false>;

// The SHA-256 digest of `length` bytes at `data`.
Hash hash(const void* data, std::size_t length);

}  // namespace SHA256

// Keys on the NIST curve P-256. Integers are big-endian and right-aligned in their fields.
namespace Secp256R1 {

struct PrivateKeyTag {};
struct PublicKeyTag {};
struct SignatureTag {};
struct SharedSecretTag {};

// The private scalar, 32 bytes.
using PrivateKey = OctetArray<PrivateKeyTag, 32, 0, true, true>;
// The point: X (32 bytes) then Y (32 bytes), the uncompressed encoding without its 0x04 prefix.
using PublicKey = OctetArray<PublicKeyTag, 64, 0, true, false>;
// An ECDSA signature: r (32 bytes) then s (32 bytes).
using Signature = OctetArray<SignatureTag, 64, 0, true, false>;
// An ECDH result: the big-endian X coordinate of the shared point.
using SharedSecret = OctetArray<SharedSecretTag, 32, 0, true, true>;

// A private key and the public key that belongs to it.
struct KeyPair {
    KeyPair() = default;
    // Copies the private key and computes its public key; throws what publicKeyFromPrivateKey
    // throws (the copied private key is wiped on the way out).
    explicit KeyPair(const PrivateKey& privateKey);
    KeyPair(const PrivateKey& privateKey, const PublicKey& publicKey)
        : private_key(privateKey), public_key(publicKey) {}

    PrivateKey private_key;
    PublicKey public_key;
};

// A key as the library's key object (an EVP_PKEY of the library's own provider), built once from
// its byte form and then used for any number of operations, from any number of threads at once:
// a long-term key is built when it becomes known, not for every signature, verification or ECDH.
// Copies share the one object. An empty EVPKey holds no key.
class EVPKey {
public:
    EVPKey() noexcept = default;

    // A private key; the operations that need one (sign, deriveSharedSecret) take it. Throws
    // "Invalid private key" for a scalar outside [1, n-1] or one that the library refuses.
    static EVPKey fromPrivateKey(const PrivateKey& privateKey);
    // A key pair: the private key with its public key (which must belong to it).
    static EVPKey fromKeyPair(const KeyPair& pair);
    // The same, but one object per key pair for as long as any copy of it lives: the many users of
    // one long-term key (a node's peers and its identity key) share one object.
    static EVPKey sharedFromKeyPair(const KeyPair& pair);
    // A public key. Throws "Failed to create EC_KEY from public key" for a point that is not on
    // the curve (all zero bytes included).
    static EVPKey fromPublicKey(const PublicKey& publicKey);
    // A new random key pair, as an object and in byte form.
    static EVPKey generate(KeyPair& pair);

    explicit operator bool() const noexcept { return key_ != nullptr; }
    bool hasPrivateKey() const noexcept { return private_; }
    EVP_PKEY* get() const noexcept { return key_.get(); }

private:
    EVPKey(EVP_PKEY* key, bool hasPrivate);
    EVPKey(std::shared_ptr<EVP_PKEY> key, bool hasPrivate) noexcept : key_(std::move(key)), private_(hasPrivate) {}

    std::shared_ptr<EVP_PKEY> key_;
    bool private_ = false;
};

// A new random key pair.
KeyPair generateKeyPair();

// The public key of a private key; throws "Failed to convert private key to public key" (also for
// the zero scalar).
PublicKey publicKeyFromPrivateKey(const PrivateKey& privateKey);

// Signs `length` bytes as the message representative: callers pass the 32-byte SHA-256 digest of
// what they sign, which makes the result a standard ECDSA P-256/SHA-256 signature.
Signature sign(const PrivateKey& privateKey, const void* data, std::size_t length);

// True when `signature` is valid for the digest at `data` and `publicKey`, false when it is not.
// Throws for a public key that is not a point of the curve.
bool verify(const Signature& signature, const PublicKey& publicKey, const void* data, std::size_t length);

// The ECDH secret of our private key and the peer's public key (no hashing, no derivation).
SharedSecret deriveSharedSecret(const PrivateKey& privateKey, const PublicKey& peer);

// The same three operations on key objects; the byte forms above build their objects for the one
// call. sign and deriveSharedSecret throw "Invalid private key" for an object without one.
Signature sign(const EVPKey& privateKey, const void* data, std::size_t length);
bool verify(const Signature& signature, const EVPKey& publicKey, const void* data, std::size_t length);
SharedSecret deriveSharedSecret(const EVPKey& privateKey, const EVPKey& peer);

namespace detail {
// The conversions between the 64-byte signature form and DER, exposed for tests.

// Writes SEQUENCE { INTEGER r, INTEGER s } of `signature` to `out` (at least 72 bytes) and returns
// its length.
std::size_t signatureToDER(const Signature& signature, std::uint8_t* out);

// Reads a DER signature of `length` bytes as produced by the library; throws "Received invalid
// signature" when an integer is longer than 32 significant bytes or the encoding is cut short.
Signature signatureFromDER(const std::uint8_t* der, std::size_t length);
}  // namespace detail

}  // namespace Secp256R1

// AES-256 in Galois/Counter Mode with 16-byte tags and no additional data. The 12-byte IV of a
// message is 4 zero bytes followed by its 64-bit nonce, least significant byte first. A key and
// nonce pair must serve one message only.
namespace AES256_GCM {

struct KeyTag {};
using Key = OctetArray<KeyTag, 32, 0, true, true>;

constexpr std::size_t kTagSize = 16;

namespace detail {

// One message in progress on a cipher object: holds the object's mutex until it is released.
template <typename Cipher>
class MessageLock {
public:
    MessageLock() noexcept = default;
    MessageLock(Cipher* cipher, std::unique_lock<std::mutex> lock) noexcept
        : cipher_(cipher), lock_(std::move(lock)) {}

    MessageLock(MessageLock&&) noexcept = default;
    MessageLock& operator=(MessageLock&&) noexcept = default;
    MessageLock(const MessageLock&) = delete;
    MessageLock& operator=(const MessageLock&) = delete;

    // Ends the message; the object is free for the next one.
    void unlock() {
        if (lock_.owns_lock()) {
            lock_.unlock();
        }
    }

    bool ownsLock() const noexcept { return lock_.owns_lock(); }

    // The object the message runs on.
    Cipher* operator->() const noexcept { return cipher_; }

private:
    Cipher* cipher_ = nullptr;
    std::unique_lock<std::mutex> lock_;
};

}  // namespace detail

// The sending direction of a session. Thread-safe per message: init() locks the object until the
// returned MessageLock is released, so blocks and tags of concurrent messages never interleave.
// The mutex is not recursive: never call init() or setKey() while holding a MessageLock of the same
// object.
class Encryptor {
public:
    using MessageLock = detail::MessageLock<Encryptor>;

    Encryptor();
    Encryptor(const Encryptor&) = delete;
    Encryptor& operator=(const Encryptor&) = delete;

    // Installs the key; waits for a message in progress.
    void setKey(const Key& key);

    // Locks the object and starts a message under the installed key.
    [[nodiscard]] MessageLock init(std::uint64_t nonce);

    // Encrypts the next piece of the current message into `out` and returns the bytes written.
    // A non-final piece needs outSize == inSize; the final piece needs outSize >= inSize + 16 and
    // appends the tag. Call only while holding the message's lock.
    std::size_t encryptBlock(void* out, std::size_t outSize, const void* in, std::size_t inSize, bool final);

private:
    RAIIHolder<EVP_CIPHER_CTX*> ctx_;
    std::mutex mutex_;
};

// The receiving direction of a session, with the same locking as Encryptor.
class Decryptor {
public:
    using MessageLock = detail::MessageLock<Decryptor>;

    Decryptor();
    Decryptor(const Decryptor&) = delete;
    Decryptor& operator=(const Decryptor&) = delete;

    void setKey(const Key& key);

    [[nodiscard]] MessageLock init(std::uint64_t nonce);

    // Decrypts the next piece of the current message into `out` and returns the plaintext bytes
    // written. A non-final piece needs outSize == inSize; the final piece carries at least one
    // ciphertext byte followed by the 16-byte tag, which is checked ("Failed to verify decrypted
    // message" when it does not match). Plaintext is written before the tag is checked: act on it
    // only after the final piece has returned.
    std::size_t decryptBlock(void* out, std::size_t outSize, const void* in, std::size_t inSize, bool final);

private:
    RAIIHolder<EVP_CIPHER_CTX*> ctx_;
    std::mutex mutex_;
};

// One message under a key of its own, on a per-thread cipher object. encrypt returns inSize + 16,
// decrypt returns inSize - 16.
std::size_t encrypt(void* out, std::size_t outSize, const void* in, std::size_t inSize, const Key& key,
                    std::uint64_t nonce);
std::size_t decrypt(void* out, std::size_t outSize, const void* in, std::size_t inSize, const Key& key,
                    std::uint64_t nonce);

}  // namespace AES256_GCM

// HKDF with SHA-512 as two separate steps.
namespace HKDF {

struct PRKTag {};
using PRK = OctetArray<PRKTag, 64, 0, true, true>;

// PRK = HMAC-SHA-512(salt, ikm); a null or empty salt means the default salt.
PRK extract(const unsigned char* ikm, std::size_t ikmLength, const unsigned char* salt, std::size_t saltLength);

// Writes `length` bytes (at most 255 * 64) of output keying material for the NUL-terminated `info`
// and returns `length`.
std::size_t expand(const PRK& prk, const char* info, unsigned char* out, std::size_t length);

}  // namespace HKDF

// Fills the buffer from the cryptographically secure generator. Throws std::runtime_error "Failed
// to generate random bytes" when the generator fails, so a caller never goes on with bytes that
// were not filled.
void randomizeBuffer(void* buffer, std::size_t length);

}  // namespace QD::Crypto
