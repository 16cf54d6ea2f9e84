// One Encryptor and one Decryptor shared by several threads, as a peer's are by the packet threads,
// lwIP's thread and the event loop; and the per-thread one-shot and HKDF contexts.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qd/crypto.h"

namespace {

using namespace QD::Crypto;
using namespace QD::Crypto::AES256_GCM;
using Bytes = std::vector<std::uint8_t>;

// Threads number their messages t * kMessages + i, so no two share a nonce: thread 2, message 5
// gets 405, and the 800 nonces run from 0 to 799.
constexpr int kThreads = 4;
constexpr int kMessages = 200;

// Seeds give different 32-byte keys, repeatable from run to run: seed 1 yields the bytes 17 to 48,
// seed 2 the bytes 34 to 65.
Key keyOf(std::uint8_t seed) {
    Bytes bytes(32);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed * 17 + i);
    }
    return Key(bytes.data());
}

// The text depends on the nonce alone, so a checker can rebuild it without sharing data with the
// sender. Lengths run from 40 to 89 bytes (nonce 49 gives 89, nonce 50 gives 40 again), always
// more than the 8-byte first piece.
Bytes plaintextOf(std::uint64_t nonce) {
    Bytes out(40 + nonce % 50);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<std::uint8_t>(nonce * 7 + i);
    }
    return out;
}

// Header and payload as two pieces of one message, the way a peer sends.
Bytes encryptInTwoPieces(Encryptor& encryptor, std::uint64_t nonce) {
    const Bytes plaintext = plaintextOf(nonce);
    Bytes out(plaintext.size() + 16);
    // Holds the encryptor for this message until the function returns. The variable must stay
    // alive across both pieces, or another thread's init could come between them.
    auto message = encryptor.init(nonce);
    std::size_t pos = encryptor.encryptBlock(out.data(), 8, plaintext.data(), 8, false);
    // Invites the other threads to run between the pieces, where a mix-up would happen.
    std::this_thread::yield();
    // The final piece also writes the 16-byte tag. For a 40-byte plaintext the first call yields 8
    // bytes and this one 32 + 16, which fills the 56-byte buffer.
    pos += encryptor.encryptBlock(out.data() + pos, out.size() - pos, plaintext.data() + pos, plaintext.size() - pos, true);
    EXPECT_EQ(pos, out.size());
    return out;
}

// Turns the exception of a failed decryption into false, so that a caller can try another key. The
// ciphertext must hold at least 16 bytes, since the size subtraction is unsigned.
bool decryptsTo(const Bytes& ciphertext, const Key& key, std::uint64_t nonce, const Bytes& expected) {
    Bytes out(ciphertext.size() - 16);
    try {
        decrypt(out.data(), out.size(), ciphertext.data(), ciphertext.size(), key, nonce);
    } catch (const std::runtime_error&) {
        return false;
    }
    return out == expected;
}

TEST(CryptoThreads, SharedEncryptorKeepsMessagesApart) {
    const Key key = keyOf(1);
    Encryptor encryptor;
    encryptor.setKey(key);
    // Sized before the threads start; each thread appends only to its own element, so the results
    // need no lock.
    std::vector<std::vector<Bytes>> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kMessages; ++i) {
                results[t].push_back(encryptInTwoPieces(encryptor, static_cast<std::uint64_t>(t * kMessages + i)));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Checked after the joins with the one-shot decrypt, which does not depend on the shared
    // encryptor.
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kMessages; ++i) {
            const auto nonce = static_cast<std::uint64_t>(t * kMessages + i);
            EXPECT_TRUE(decryptsTo(results[t][i], key, nonce, plaintextOf(nonce))) << nonce;
        }
    }
}

TEST(CryptoThreads, SharedDecryptorKeepsMessagesApart) {
    const Key key = keyOf(2);
    std::vector<Bytes> ciphertexts;
    for (int n = 0; n < kThreads * kMessages; ++n) {
        const Bytes plaintext = plaintextOf(n);
        Bytes out(plaintext.size() + 16);
        encrypt(out.data(), out.size(), plaintext.data(), plaintext.size(), key, n);
        ciphertexts.push_back(out);
    }
    Decryptor decryptor;
    decryptor.setKey(key);
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kMessages; ++i) {
                const auto nonce = static_cast<std::uint64_t>(t * kMessages + i);
                const Bytes& in = ciphertexts[nonce];
                Bytes out(in.size() - 16);
                auto message = decryptor.init(nonce);
                std::size_t pos = decryptor.decryptBlock(out.data(), 8, in.data(), 8, false);
                std::this_thread::yield();
                pos += decryptor.decryptBlock(out.data() + pos, out.size() - pos, in.data() + pos, in.size() - pos, true);
                // Releases the decryptor before the comparison, so the other threads need not wait
                // for it.
                message.unlock();
                if (pos == out.size() && out == plaintextOf(nonce)) {
                    ++good;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(good.load(), kThreads * kMessages);
}

// A key change between two pieces would leave a message that decrypts under neither key, and its
// sender's count would fall short of kMessages.
TEST(CryptoThreads, KeyChangeNeverLandsInsideAMessage) {
    const Key keys[] = {keyOf(3), keyOf(4)};
    Encryptor encryptor;
    encryptor.setKey(keys[0]);
    std::atomic<bool> stop{false};
    std::thread rekeying([&] {
        for (int i = 0; !stop.load(); ++i) {
            encryptor.setKey(keys[i % 2]);
        }
    });
    std::vector<std::future<int>> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.push_back(std::async(std::launch::async, [&, t] {
            int whole = 0;
            for (int i = 0; i < kMessages; ++i) {
                const auto nonce = static_cast<std::uint64_t>(t * kMessages + i);
                const Bytes out = encryptInTwoPieces(encryptor, nonce);
                // Each message is under exactly one of the keys, from its first piece to its tag.
                if (decryptsTo(out, keys[0], nonce, plaintextOf(nonce)) ||
                    decryptsTo(out, keys[1], nonce, plaintextOf(nonce))) {
                    ++whole;
                }
            }
            return whole;
        }));
    }
    // All senders finish before stop is set, so keys keep changing for as long as messages are
    // being made.
    for (auto& sender : senders) {
        EXPECT_EQ(sender.get(), kMessages);
    }
    stop = true;
    rekeying.join();
}

TEST(CryptoThreads, InitWaitsForTheMessageInProgress) {
    Encryptor encryptor;
    encryptor.setKey(keyOf(5));
    auto held = encryptor.init(1);
    std::atomic<bool> started{false};
    auto second = std::async(std::launch::async, [&] {
        auto message = encryptor.init(2);
        started = true;
    });
    // An init that did not wait would be done within microseconds: 100 ms show it on an idle
    // machine, and load can only hide it, never fail an init that waits.
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_FALSE(started.load());
    // Lets the second init go on. This has to come before second leaves scope, because a future
    // from std::async waits for its task when destroyed.
    held.unlock();
    ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(started.load());
}

// Each worker derives its own key from 32 bytes of value t, then repeats the derivation 50 times
// with encryption and decryption in between. State left over from an earlier operation, or shared
// with another thread, would show as a different PRK or key or as a failed round trip.
TEST(CryptoThreads, PerThreadContexts) {
    std::vector<std::future<bool>> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.push_back(std::async(std::launch::async, [t] {
            bool ok = true;
            const Bytes ikm(32, static_cast<std::uint8_t>(t));
            const HKDF::PRK expectedPRK = HKDF::extract(ikm.data(), ikm.size(), nullptr, 0);
            std::uint8_t expectedKey[32];
            HKDF::expand(expectedPRK, "dir1", expectedKey, sizeof(expectedKey));
            for (int i = 0; i < 50; ++i) {
                HKDF::PRK prk = HKDF::extract(ikm.data(), ikm.size(), nullptr, 0);
                std::uint8_t key[32];
                HKDF::expand(prk, "dir1", key, sizeof(key));
                ok = ok && prk == expectedPRK && std::equal(key, key + 32, expectedKey);

                const Key aesKey(key);
                const auto nonce = static_cast<std::uint64_t>(i);
                // Adding t gives the workers different texts for the same nonce: at i = 10, worker
                // 3 uses plaintextOf(13), which is 53 bytes long.
                const Bytes plaintext = plaintextOf(nonce + t);
                Bytes out(plaintext.size() + 16);
                encrypt(out.data(), out.size(), plaintext.data(), plaintext.size(), aesKey, nonce);
                ok = ok && decryptsTo(out, aesKey, nonce, plaintext);
            }
            return ok;
        }));
    }
    for (auto& worker : workers) {
        EXPECT_TRUE(worker.get());
    }
}

}  // namespace

namespace {

// One key object of each kind used by several threads at once, as a node's identity key and a
// peer's key are by the packet threads and the event loop.
TEST(CryptoThreads, SharedKeyObjects) {
    using namespace QD::Crypto::Secp256R1;
    KeyPair own;
    // Fills in own as well, so it must come before the lines that read own.public_key.
    const EVPKey ownKey = EVPKey::generate(own);
    const KeyPair peer = generateKeyPair();
    const EVPKey peerPublic = EVPKey::fromPublicKey(peer.public_key);
    const EVPKey ownPublic = EVPKey::fromPublicKey(own.public_key);
    // Computed from the opposite side, the peer's private key with our public one. Both sides of
    // the exchange reach the same secret, so the threads' results from ownKey and peerPublic must
    // equal it.
    const SharedSecret expected = deriveSharedSecret(peer.private_key, own.public_key);
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                // Makes every digest different, such as that of "2/7", so a signature mixed up
                // between threads would not verify.
                const std::string text = std::to_string(t) + "/" + std::to_string(i);
                const auto digest = SHA256::hash(text.data(), text.size());
                const Signature signature = sign(ownKey, digest.data(), digest.size());
                if (!verify(signature, ownPublic, digest.data(), digest.size()) ||
                    deriveSharedSecret(ownKey, peerPublic) != expected) {
                    ++bad;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(bad, 0);
}

}  // namespace
