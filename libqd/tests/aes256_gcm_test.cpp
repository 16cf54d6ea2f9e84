// AES-256-GCM: output checked against a plain EVP encryption with the IV built by hand, splitting
// of messages into blocks, tag checks and the size rules.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"
#include <openssl/evp.h>

#include "qd/crypto.h"
#include "qd/textutils.h"

namespace {

using namespace QD::Crypto::AES256_GCM;
using Bytes = std::vector<std::uint8_t>;
using IV = std::array<std::uint8_t, 12>;

// Computes seed * 31 + i * 7 cut to eight bits, so the data is the same on every run: seed 1
// starts 31, 38, 45. As 7 is odd, a value returns only after 256 bytes; neighbouring blocks
// therefore differ, and a mix-up between them shows in a comparison.
Bytes pattern(std::size_t size, std::uint8_t seed = 1) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
    }
    return out;
}

// Makes a repeatable 32-byte key. Because 31 is odd, two different seeds give keys that differ in
// every byte: seed 1 starts with 31, seed 2 with 62.
Key keyOf(std::uint8_t seed) {
    Bytes bytes = pattern(32, seed);
    return Key(bytes.data());
}

// AES-256-GCM straight through a fresh EVP context: ciphertext followed by the 16-byte tag.
Bytes referenceEncrypt(const Key& key, const IV& iv, const Bytes& plaintext) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    Bytes out(plaintext.size() + 16);
    int length = 0;
    int finalLength = 0;
    // No IV length is set: EVP's default for GCM is 12 bytes, exactly the size of IV.
    EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), iv.data()), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &length, plaintext.data(), static_cast<int>(plaintext.size())),
              1);
    // GCM encrypts like a stream, so the final call adds no bytes and the two lengths add up to
    // the plaintext size. It must still come before the tag is read, since it completes the tag.
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), out.data() + length, &finalLength), 1);
    EXPECT_EQ(static_cast<std::size_t>(length + finalLength), plaintext.size());
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + plaintext.size()), 1);
    return out;
}

// The buffer is exactly the plaintext plus 16 tag bytes, and the returned count has to match it:
// 1280 bytes give 1296.
Bytes oneShotEncrypt(const Key& key, std::uint64_t nonce, const Bytes& plaintext) {
    Bytes out(plaintext.size() + 16);
    EXPECT_EQ(encrypt(out.data(), out.size(), plaintext.data(), plaintext.size(), key, nonce), out.size());
    return out;
}

using QD::Test::errorOf;

TEST(AES256_GCM, MatchesPlainEncryptionWithNonceInTheIV) {
    // The IV is four zero bytes and the nonce, least significant byte first.
    const struct {
        // The IVs are written out by hand, so their byte order is not taken from the code under
        // test. The first and last nonce look the same in either order; the two between them would
        // expose a reversed one.
        std::uint64_t nonce;
        IV iv;
    } nonces[] = {
        {0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {1, {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
        {0x0102030405060708, {0, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1}},
        {0xffffffffffffffff, {0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
    };
    const Key key = keyOf(3);
    for (const auto& n : nonces) {
        for (std::size_t size : {0, 1, 15, 16, 17, 64, 1280}) {
            const Bytes plaintext = pattern(size);
            const Bytes expected = referenceEncrypt(key, n.iv, plaintext);
            EXPECT_EQ(oneShotEncrypt(key, n.nonce, plaintext), expected) << n.nonce << " " << size;

            // The same message goes through the streaming class as a single final block and must
            // give the same bytes as the one-shot function. With size 0 this call writes the tag
            // alone.
            Encryptor encryptor;
            encryptor.setKey(key);
            Bytes out(size + 16);
            auto message = encryptor.init(n.nonce);
            EXPECT_EQ(encryptor.encryptBlock(out.data(), out.size(), plaintext.data(), size, true), size + 16);
            message.unlock();
            EXPECT_EQ(out, expected) << n.nonce << " " << size;

            // The empty message is left out because decrypt refuses input that is a bare tag;
            // FinalBlockOfSixteenVersusSeventeenBytes checks that refusal.
            if (size > 0) {
                Bytes decrypted(size);
                EXPECT_EQ(decrypt(decrypted.data(), decrypted.size(), expected.data(), expected.size(), key, n.nonce),
                          size);
                EXPECT_EQ(decrypted, plaintext);
            }
        }
    }
}

TEST(AES256_GCM, PublishedVector) {
    // All-zero key, all-zero IV (nonce 0), 16 zero bytes.
    const Key key;
    // Elsewhere the reference is computed at run time; here it is fixed text. The first 32 hex
    // digits are ciphertext and the next 32 the tag, so the empty message below yields 32 digits.
    EXPECT_EQ(QD::hexEncode(oneShotEncrypt(key, 0, Bytes(16))),
              "cea7403d4d606b6e074ec5d3baf39d18"
              "d0d1c8a799996bf0265b98b5d48ab919");
    EXPECT_EQ(QD::hexEncode(oneShotEncrypt(key, 0, Bytes())), "530f8afbc74536b9a963b4f1c4cb738b");
}

TEST(AES256_GCM, EverySplitGivesTheSameMessage) {
    const Key key = keyOf(5);
    const std::uint64_t nonce = 77;
    const Bytes plaintext = pattern(70);
    const Bytes whole = oneShotEncrypt(key, nonce, plaintext);
    Encryptor encryptor;
    encryptor.setKey(key);
    Decryptor decryptor;
    decryptor.setKey(key);

    // Two pieces, split anywhere, and three pieces with the middle one of every length.
    for (std::size_t first = 0; first <= plaintext.size(); ++first) {
        for (std::size_t second = 0; first + second <= plaintext.size(); second += (first == 2 ? 1 : 17)) {
            Bytes out(plaintext.size() + 16);
            auto message = encryptor.init(nonce);
            std::size_t pos = 0;
            // Output bytes match input bytes one for one until the tag, so pos is the offset into
            // both buffers. With first 10 and second 17, the last call gets 43 plaintext bytes and
            // 59 bytes of room, and pos ends at 86.
            pos += encryptor.encryptBlock(out.data(), first, plaintext.data(), first, false);
            pos += encryptor.encryptBlock(out.data() + pos, second, plaintext.data() + pos, second, false);
            pos += encryptor.encryptBlock(out.data() + pos, out.size() - pos, plaintext.data() + pos,
                                          plaintext.size() - pos, true);
            message.unlock();
            ASSERT_EQ(pos, out.size());
            ASSERT_EQ(out, whole) << first << " " << second;
        }
    }
    // Decryption likewise; the final piece holds at least one ciphertext byte and the tag.
    for (std::size_t first = 0; first < plaintext.size(); ++first) {
        for (std::size_t second = 0; first + second < plaintext.size(); second += (first == 2 ? 1 : 17)) {
            Bytes out(plaintext.size());
            auto message = decryptor.init(nonce);
            std::size_t pos = 0;
            pos += decryptor.decryptBlock(out.data(), first, whole.data(), first, false);
            pos += decryptor.decryptBlock(out.data() + pos, second, whole.data() + pos, second, false);
            pos += decryptor.decryptBlock(out.data() + pos, out.size() - pos, whole.data() + pos, whole.size() - pos,
                                          true);
            message.unlock();
            ASSERT_EQ(pos, plaintext.size());
            ASSERT_EQ(out, plaintext) << first << " " << second;
        }
    }
}

TEST(AES256_GCM, FinalBlockOfSixteenVersusSeventeenBytes) {
    const Key key = keyOf(9);
    const Bytes tagOnly = oneShotEncrypt(key, 4, Bytes());
    ASSERT_EQ(tagOnly.size(), 16u);
    Bytes out(16);
    EXPECT_EQ(errorOf([&] { decrypt(out.data(), out.size(), tagOnly.data(), tagOnly.size(), key, 4); }),
              "Cipher text too short");

    const Bytes one = oneShotEncrypt(key, 5, Bytes{0x5a});
    ASSERT_EQ(one.size(), 17u);
    std::uint8_t plain = 0;
    EXPECT_EQ(decrypt(&plain, 1, one.data(), one.size(), key, 5), 1u);
    EXPECT_EQ(plain, 0x5a);

    // A message of 20 bytes whose last piece is the tag alone cannot be finished that way.
    const Bytes twenty = oneShotEncrypt(key, 6, pattern(20));
    Decryptor decryptor;
    decryptor.setKey(key);
    auto message = decryptor.init(6);
    Bytes plainOut(20);
    // Pieces before the last are handed out ahead of the tag check, here all 20 ciphertext bytes.
    // A caller must hold back at least one of them for the final call, or the message cannot be
    // completed.
    EXPECT_EQ(decryptor.decryptBlock(plainOut.data(), 20, twenty.data(), 20, false), 20u);
    EXPECT_EQ(errorOf([&] { decryptor.decryptBlock(plainOut.data(), 0, twenty.data() + 20, 16, true); }),
              "Cipher text too short");
}

TEST(AES256_GCM, AlteredMessagesAreRefused) {
    const Key key = keyOf(11);
    const std::uint64_t nonce = 1000;
    const Bytes plaintext = pattern(24);
    const Bytes good = oneShotEncrypt(key, nonce, plaintext);
    Decryptor decryptor;
    decryptor.setKey(key);

    // Decrypts a message as one final block and returns the error text. The message needs at least
    // 16 bytes, or the output size would wrap around; the callers pass 40 or 39. The lock ends
    // with the lambda, which lets the next call start a message on the same decryptor.
    auto refused = [&](const Bytes& message, std::uint64_t n) {
        // Filled with 0xee so that zeros afterwards prove the buffer was wiped and not just left
        // alone.
        Bytes out(message.size() - 16, 0xee);
        auto lock = decryptor.init(n);
        std::string error = errorOf([&] { decryptor.decryptBlock(out.data(), out.size(), message.data(), message.size(), true); });
        // Nothing of the refused message is left in the output.
        EXPECT_EQ(out, Bytes(out.size(), 0)) << error;
        return error;
    };
    // Flips each of the 320 bits in turn: 0 to 191 lie in the 24 ciphertext bytes, 192 to 319 in
    // the tag. Bit 9, for instance, is mask 2 in byte 1.
    for (std::size_t bit = 0; bit < good.size() * 8; ++bit) {
        Bytes altered = good;
        altered[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        EXPECT_EQ(refused(altered, nonce), "Failed to verify decrypted message") << "bit " << bit;
    }
    EXPECT_EQ(refused(good, nonce + 1), "Failed to verify decrypted message");
    // With the last byte gone, the 39 bytes are read as 23 of ciphertext and a tag shifted by one
    // position.
    EXPECT_EQ(refused(Bytes(good.begin(), good.end() - 1), nonce), "Failed to verify decrypted message");

    Bytes out(plaintext.size());
    EXPECT_EQ(errorOf([&] { decrypt(out.data(), out.size(), good.data(), good.size(), keyOf(12), nonce); }),
              "Failed to verify decrypted message");

    // The decryptor stays keyed after a refusal.
    auto lock = decryptor.init(nonce);
    EXPECT_EQ(decryptor.decryptBlock(out.data(), out.size(), good.data(), good.size(), true), plaintext.size());
    EXPECT_EQ(out, plaintext);
}

TEST(AES256_GCM, SizeRules) {
    Encryptor encryptor;
    encryptor.setKey(keyOf(1));
    Decryptor decryptor;
    decryptor.setKey(keyOf(1));
    Bytes in(40);
    Bytes out(64);
    const struct {
        // Runs later, in the loop below, on objects captured by reference. A non-final block needs
        // equal sizes. A final one needs room for the tag when encrypting (10 + 16 = 26, so 25
        // fails); when decrypting it needs more than 16 input bytes and room for the input less
        // the tag (40 - 16 = 24, so 23 fails).
        std::function<void()> call;
        const char* error;
    } cases[] = {
        {[&] { encryptor.encryptBlock(out.data(), 9, in.data(), 10, false); }, "Ciphertext size doesn't equal plaintext length"},
        {[&] { encryptor.encryptBlock(out.data(), 11, in.data(), 10, false); }, "Ciphertext size doesn't equal plaintext length"},
        {[&] { encryptor.encryptBlock(out.data(), 25, in.data(), 10, true); }, "Cipher text buffer too small"},
        {[&] { encryptor.encryptBlock(out.data(), 5, in.data(), 10, true); }, "Cipher text buffer too small"},
        {[&] { encryptor.encryptBlock(out.data(), 15, in.data(), 0, true); }, "Cipher text buffer too small"},
        {[&] { decryptor.decryptBlock(out.data(), 9, in.data(), 10, false); }, "Plaintext size doesn't equal ciphertext length"},
        {[&] { decryptor.decryptBlock(out.data(), 64, in.data(), 16, true); }, "Cipher text too short"},
        {[&] { decryptor.decryptBlock(out.data(), 64, in.data(), 0, true); }, "Cipher text too short"},
        {[&] { decryptor.decryptBlock(out.data(), 23, in.data(), 40, true); }, "Plain text buffer too small"},
    };
    for (const auto& c : cases) {
        auto e = encryptor.init(1);
        auto d = decryptor.init(1);
        EXPECT_EQ(errorOf(c.call), c.error);
    }
    // A larger output buffer than needed is fine for final blocks.
    const Bytes message = oneShotEncrypt(keyOf(1), 2, pattern(10));
    auto d = decryptor.init(2);
    EXPECT_EQ(decryptor.decryptBlock(out.data(), out.size(), message.data(), message.size(), true), 10u);
}

TEST(AES256_GCM, NoKeyNoMessage) {
    Encryptor encryptor;
    Decryptor decryptor;
    Bytes in(32);
    Bytes out(48);
    {
        // init succeeds without a key; the error comes with the first block. The buffer sizes obey
        // the size rules, so they cannot be the cause.
        auto message = encryptor.init(1);
        EXPECT_EQ(errorOf([&] { encryptor.encryptBlock(out.data(), out.size(), in.data(), 32, true); }),
                  "Failed to encrypt message");
    }
    {
        auto message = decryptor.init(1);
        EXPECT_EQ(errorOf([&] { decryptor.decryptBlock(out.data(), 16, in.data(), 32, true); }),
                  "Failed to decrypt message");
    }
}

TEST(AES256_GCM, KeyChangesBetweenMessages) {
    Encryptor encryptor;
    const Bytes plaintext = pattern(50);
    Bytes out(plaintext.size() + 16);
    // All three messages use nonce 9, and going back to seed 1 shows that nothing of the second
    // key stays behind. The lock is given up before the next setKey, which would otherwise wait
    // for it.
    for (std::uint8_t seed : {1, 2, 1}) {
        encryptor.setKey(keyOf(seed));
        auto message = encryptor.init(9);
        encryptor.encryptBlock(out.data(), out.size(), plaintext.data(), plaintext.size(), true);
        message.unlock();
        EXPECT_EQ(out, oneShotEncrypt(keyOf(seed), 9, plaintext));
    }
}

TEST(AES256_GCM, MessageLockReleases) {
    Encryptor encryptor;
    encryptor.setKey(keyOf(1));
    auto first = encryptor.init(1);
    EXPECT_TRUE(first.ownsLock());
    auto moved = std::move(first);
    EXPECT_FALSE(first.ownsLock());
    EXPECT_TRUE(moved.ownsLock());
    Bytes out(16);
    // The lock object also gives access to its encryptor. A null plaintext pointer is accepted
    // with length 0, and the output is then the tag alone.
    EXPECT_EQ(moved->encryptBlock(out.data(), out.size(), nullptr, 0, true), 16u);
    moved.unlock();
    EXPECT_FALSE(moved.ownsLock());
    // The object is free again: these would deadlock otherwise.
    encryptor.setKey(keyOf(2));
    auto next = encryptor.init(2);
    EXPECT_TRUE(next.ownsLock());
}

}  // namespace
