/*
 * Encrypts and decrypts messages with AES-256-GCM through OpenSSL's EVP interface, as a single
 * call or in pieces. An Encryptor or Decryptor keeps one cipher context: the constructor selects
 * the cipher, setKey loads a key, init starts a message under a nonce, and the block calls then
 * stream data until one is marked final. The final piece carries the authentication tag directly
 * behind its ciphertext. The block calls take no lock themselves and rely on the MessageLock from
 * init being held. The free functions run this whole sequence on a context owned by the calling
 * thread.
 */
#include <array>
#include <climits>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "qd/crypto.h"
#include "opensslerrors.h"

namespace QD::Crypto::AES256_GCM {

namespace {

// Bound once during static initialisation and only read afterwards.
const EVP_CIPHER* const aes_256_gcm = EVP_aes_256_gcm();

// OpenSSL's default IV length for GCM, so the contexts need no control call to set it.
constexpr std::size_t kIVSize = 12;

// 4 zero bytes, then the nonce least significant byte first.
std::array<unsigned char, kIVSize> ivOf(std::uint64_t nonce) {
    std::array<unsigned char, kIVSize> iv{};
    for (std::size_t i = 0; i < 8; ++i) {
        // For nonce 258 (0x0102), iv[4] becomes 2, iv[5] becomes 1 and the other bytes stay 0.
        iv[4 + i] = static_cast<unsigned char>(nonce >> (8 * i));
    }
    return iv;
}

RAIIHolder<EVP_CIPHER_CTX*> newContext() {
    RAIIHolder<EVP_CIPHER_CTX*> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (ctx.value() == nullptr) {
        throwCryptoError("Failed to create cipher context");
    }
    return ctx;
}

// The EVP calls take lengths as int, so a larger size has to be refused before the cast would
// change its value.
bool fitsInt(std::size_t size) {
    return size <= static_cast<std::size_t>(INT_MAX);
}

}  // namespace

Encryptor::Encryptor() : ctx_(newContext()) {
    if (EVP_EncryptInit_ex(ctx_.value(), aes_256_gcm, nullptr, nullptr, nullptr) != 1) {
        throwCryptoError("Failed to initialize cipher context");
    }
}

void Encryptor::setKey(const Key& key) {
    std::lock_guard lock(mutex_);
    // The null cipher and IV leave the selected cipher in place; only the key changes, and it then
    // serves every following init until the next setKey.
    if (EVP_EncryptInit_ex(ctx_.value(), nullptr, nullptr, key.data(), nullptr) != 1) {
        throwCryptoError("Failed to initialize cipher context");
    }
}

// Starts a message under the current key. The mutex moves into the returned MessageLock, so
// another thread's setKey or init waits until that is gone; keep it until the final block is done.
// A nonce must not repeat under the same key, or GCM loses its protection.
Encryptor::MessageLock Encryptor::init(std::uint64_t nonce) {
    std::unique_lock lock(mutex_);
    const auto iv = ivOf(nonce);
    if (EVP_EncryptInit_ex(ctx_.value(), nullptr, nullptr, nullptr, iv.data()) != 1) {
        throwCryptoError("Failed to initialize cipher context");
    }
    return MessageLock(this, std::move(lock));
}

std::size_t Encryptor::encryptBlock(void* out, std::size_t outSize, const void* in, std::size_t inSize, bool final) {
    if (!final) {
        if (outSize != inSize) {
            throw std::runtime_error("Ciphertext size doesn't equal plaintext length");
        }
    } else if (outSize < inSize || outSize - inSize < kTagSize) {
        // Comparing sizes first keeps the unsigned subtraction from wrapping, and subtracting
        // avoids an overflow in inSize + kTagSize.
        throw std::runtime_error("Cipher text buffer too small");
    }
    if (!fitsInt(inSize)) {
        throwCryptoError("Failed to encrypt message");
    }
    auto* output = static_cast<unsigned char*>(out);
    int written = 0;
    if (EVP_EncryptUpdate(ctx_.value(), output, &written, static_cast<const unsigned char*>(in),
                          static_cast<int>(inSize)) != 1) {
        throwCryptoError("Failed to encrypt message");
    }
    if (!final) {
        return static_cast<std::size_t>(written);
    }
    int finalWritten = 0;
    // GCM is a stream mode, so this adds no ciphertext; it completes the tag, which can be read
    // only afterwards.
    if (EVP_EncryptFinal_ex(ctx_.value(), output + written, &finalWritten) != 1) {
        throwCryptoError("Failed to encrypt message");
    }
    const std::size_t length = static_cast<std::size_t>(written) + static_cast<std::size_t>(finalWritten);
    if (EVP_CIPHER_CTX_ctrl(ctx_.value(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), output + length) != 1) {
        throwCryptoError("Failed to encrypt message");
    }
    return length + kTagSize;
}

Decryptor::Decryptor() : ctx_(newContext()) {
    if (EVP_DecryptInit_ex(ctx_.value(), aes_256_gcm, nullptr, nullptr, nullptr) != 1) {
        throwCryptoError("Failed to initialize cipher context");
    }
}

void Decryptor::setKey(const Key& key) {
    std::lock_guard lock(mutex_);
    if (EVP_DecryptInit_ex(ctx_.value(), nullptr, nullptr, key.data(), nullptr) != 1) {
        throwCryptoError("Failed to initialize cipher context");
    }
}

Decryptor::MessageLock Decryptor::init(std::uint64_t nonce) {
    std::unique_lock lock(mutex_);
    const auto iv = ivOf(nonce);
    if (EVP_DecryptInit_ex(ctx_.value(), nullptr, nullptr, nullptr, iv.data()) != 1) {
        throwCryptoError("Failed to initialize cipher context");
    }
    return MessageLock(this, std::move(lock));
}

// Mirrors encryptBlock: a non-final piece is ciphertext only, while the final one must hold the
// whole tag after at least one byte of ciphertext. Returns the plaintext bytes written by this
// call.
std::size_t Decryptor::decryptBlock(void* out, std::size_t outSize, const void* in, std::size_t inSize, bool final) {
    std::size_t cipherSize = inSize;
    if (!final) {
        if (outSize != inSize) {
            throw std::runtime_error("Plaintext size doesn't equal ciphertext length");
        }
    } else {
        if (inSize <= kTagSize) {
            throw std::runtime_error("Cipher text too short");
        }
        cipherSize = inSize - kTagSize;
        if (outSize < cipherSize) {
            throw std::runtime_error("Plain text buffer too small");
        }
    }
    if (!fitsInt(cipherSize)) {
        throwCryptoError("Failed to decrypt message");
    }
    const auto* input = static_cast<const unsigned char*>(in);
    auto* output = static_cast<unsigned char*>(out);
    int written = 0;
    if (EVP_DecryptUpdate(ctx_.value(), output, &written, input, static_cast<int>(cipherSize)) != 1) {
        throwCryptoError("Failed to decrypt message");
    }
    if (!final) {
        return static_cast<std::size_t>(written);
    }
    // The library takes the expected tag through a non-const pointer but only reads it.
    auto* tag = const_cast<unsigned char*>(input + cipherSize);
    // The expected tag must be set before the final call, which does the comparison.
    if (EVP_CIPHER_CTX_ctrl(ctx_.value(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1) {
        throwCryptoError("Failed to decrypt message");
    }
    int finalWritten = 0;
    if (EVP_DecryptFinal_ex(ctx_.value(), output + written, &finalWritten) <= 0) {
        // No unauthenticated plaintext of this piece is left behind for a caller to act on.
        QD::detail::secureZero(output, static_cast<std::size_t>(written));
        throwCryptoError("Failed to verify decrypted message");
    }
    return static_cast<std::size_t>(written) + static_cast<std::size_t>(finalWritten);
}

std::size_t encrypt(void* out, std::size_t outSize, const void* in, std::size_t inSize, const Key& key,
                    std::uint64_t nonce) {
    thread_local Encryptor encryptor;
    // The thread's context may still hold the key of an earlier call, so it is loaded each time.
    encryptor.setKey(key);
    auto message = encryptor.init(nonce);
    return encryptor.encryptBlock(out, outSize, in, inSize, true);
}

std::size_t decrypt(void* out, std::size_t outSize, const void* in, std::size_t inSize, const Key& key,
                    std::uint64_t nonce) {
    thread_local Decryptor decryptor;
    decryptor.setKey(key);
    // Named so that the lock lasts through decryptBlock; a discarded temporary would release it at
    // once.
    auto message = decryptor.init(nonce);
    return decryptor.decryptBlock(out, outSize, in, inSize, true);
}

}  // namespace QD::Crypto::AES256_GCM
