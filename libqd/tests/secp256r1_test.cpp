// P-256 keys, ECDSA and ECDH, checked against OpenSSL's own high-level interfaces (EVP digest
// signing and verification, ECDSA_SIG encoding, EVP key derivation) and known curve points.
#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "qd/crypto.h"
#include "qd/textutils.h"

// The library's verification, failing on request with the given result and an error on the queue:
// a failure of the library itself (as opposed to a signature that does not match) has no input
// that brings it about. The node's code is linked into this program, so its calls come here.
namespace {
// Zero passes verifications through; any other value is what the replacement below returns. It
// affects the whole process, so a test that sets it must put it back to 0.
std::atomic<int> g_verify_failure{0};
}  // namespace

// C linkage and the library's exact signature let this definition take the place of the shared
// library's symbol for callers in this program.
extern "C" int EVP_PKEY_verify(EVP_PKEY_CTX* ctx, const unsigned char* sig, size_t siglen, const unsigned char* tbs,
                               size_t tbslen) {
    using Verify = int (*)(EVP_PKEY_CTX*, const unsigned char*, size_t, const unsigned char*, size_t);
    // RTLD_NEXT finds the definition that comes after this program in the search order, which is
    // the real one; calling EVP_PKEY_verify by name would recurse here. The static keeps the
    // lookup to one.
    static const auto library = reinterpret_cast<Verify>(dlsym(RTLD_NEXT, "EVP_PKEY_verify"));
    if (const int failure = g_verify_failure.load(); failure != 0) {
        // A real failure leaves an entry on the thread's error queue, so the simulated one does
        // too; otherwise the check for an empty queue would prove nothing.
        ERR_raise(ERR_LIB_EVP, EVP_R_OPERATION_NOT_INITIALIZED);
        return failure;
    }
    return library(ctx, sig, siglen, tbs, tbslen);
}

namespace {

using namespace QD::Crypto;
using namespace QD::Crypto::Secp256R1;

// The bytes of hex text that the test knows to be well formed.
std::vector<std::uint8_t> unhex(const std::string& text) { return QD::hexDecode(text).value(); }

// The text must have exactly two digits for each byte of Array, because the constructor gets a
// bare pointer without a length.
template <typename Array>
Array arrayOf(const std::string& text) {
    auto bytes = unhex(text);
    EXPECT_EQ(bytes.size(), Array::size());
    return Array(bytes.data());
}

// The affine coordinates of the P-256 generator G, which is the public key of the scalar 1.
const std::string kGx = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
const std::string kGy = "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
// The field prime minus kGy. Negating a point keeps X and mirrors Y, so kGx with this value is -G.
const std::string kMinusGy = "b01cbd1c01e58065711814b583f061e9d431cca994cea1313449bf97c840ae0a";
// The order n of the generator. Valid private scalars run from 1 to n - 1, so this is the first
// value too large and the next constant the last good one.
const std::string kOrder = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
const std::string kOrderMinusOne = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550";

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// A key made and held by the library, with its raw forms read back through its parameters.
struct LibraryKey {
    // The initialiser is required: a unique_ptr whose deleter is a function pointer cannot be
    // default-constructed.
    PKey pkey{nullptr, EVP_PKEY_free};
    PrivateKey privateKey;
    PublicKey publicKey;
};

// Gives the tests a key that none of the code under test has made, so a mistake shared by its
// generation and its signing cannot hide.
LibraryKey libraryKey() {
    LibraryKey key;
    key.pkey.reset(EVP_EC_gen("P-256"));
    EXPECT_NE(key.pkey, nullptr);
    // The uncompressed encoding takes 1 + 32 + 32 = 65 bytes: the marker 0x04, then X, then Y. Our
    // raw form is the 64 bytes after the marker.
    std::uint8_t point[65];
    std::size_t pointLength = 0;
    EXPECT_EQ(EVP_PKEY_get_octet_string_param(key.pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point),
                                              &pointLength),
              1);
    EXPECT_EQ(pointLength, 65u);
    EXPECT_EQ(point[0], 0x04);
    key.publicKey = PublicKey(point + 1);
    // Starting from null makes the library allocate the number, which this function then has to
    // free.
    BIGNUM* scalar = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key.pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &scalar), 1);
    // The padded conversion always writes 32 bytes. About one scalar in 256 starts with a zero
    // byte, and without padding it would come out shorter and shifted.
    EXPECT_EQ(BN_bn2binpad(scalar, key.privateKey.data(), 32), 32);
    // Clears the scalar's memory before releasing it.
    BN_clear_free(scalar);
    return key;
}

// The library's key object for a raw public key of ours.
PKey libraryPublicKey(const PublicKey& publicKey) {
    std::uint8_t point[65];
    // Puts back the marker byte that the raw form leaves out, reversing the step in libraryKey.
    point[0] = 0x04;
    std::memcpy(point + 1, publicKey.data(), 64);
    // The parameters refer to point without copying it, so the array must live until the fromdata
    // call is done. The length 0 for the group name asks the library to measure the string itself.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("P-256"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point)),
        OSSL_PARAM_construct_end(),
    };
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                                   EVP_PKEY_CTX_free);
    // Stays null if the import fails; the expectations then report it and the returned pointer is
    // empty.
    EVP_PKEY* pkey = nullptr;
    EXPECT_EQ(EVP_PKEY_fromdata_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params), 1);
    return PKey(pkey, EVP_PKEY_free);
}

// r and s as the library encodes them.
std::vector<std::uint8_t> libraryDER(const Signature& signature) {
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // set0 takes ownership of both numbers, so freeing sig below frees them as well. Going through
    // numbers also drops leading zeros, as DER demands.
    ECDSA_SIG_set0(sig, BN_bin2bn(signature.data(), 32, nullptr), BN_bin2bn(signature.data() + 32, 32, nullptr));
    // With a null output pointer i2d allocates the buffer itself, so it has to go back through
    // OPENSSL_free.
    unsigned char* der = nullptr;
    const int length = i2d_ECDSA_SIG(sig, &der);
    // A negative length reports an encoding error and is treated as 0, giving an empty vector.
    std::vector<std::uint8_t> out(der, der + (length > 0 ? length : 0));
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return out;
}

// The inverse of libraryDER: DER integers vary in length, and padding each to 32 bytes restores
// the fixed layout with r in bytes 0 to 31 and s in 32 to 63.
Signature signatureOfLibraryDER(const std::vector<std::uint8_t>& der) {
    // d2i advances the pointer it is given, so it gets a copy.
    const unsigned char* cursor = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size()));
    EXPECT_NE(sig, nullptr);
    Signature out;
    EXPECT_EQ(BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.data(), 32), 32);
    EXPECT_EQ(BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.data() + 32, 32), 32);
    ECDSA_SIG_free(sig);
    return out;
}

// Signs the message itself with SHA-256 through the library's digest-signing interface.
Signature librarySign(EVP_PKEY* pkey, const std::string& message) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey), 1);
    // Room to spare: a P-256 signature needs at most 72 bytes in DER. EVP_DigestSign takes the
    // capacity in length and returns the bytes used, hence the resize afterwards.
    std::vector<std::uint8_t> der(80);
    std::size_t length = der.size();
    EXPECT_EQ(EVP_DigestSign(ctx.get(), der.data(), &length, reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()),
              1);
    der.resize(length);
    return signatureOfLibraryDER(der);
}

// Takes the message, not its digest, since the library hashes it itself. Only a result of 1 counts
// as valid, so a mismatch and an error both come out as false.
bool libraryVerify(EVP_PKEY* pkey, const Signature& signature, const std::string& message) {
    auto der = libraryDER(signature);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EXPECT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey), 1);
    return EVP_DigestVerify(ctx.get(), der.data(), der.size(), reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

using QD::Test::errorOf;

SHA256::Hash digestOf(const std::string& message) {
    return SHA256::hash(message.data(), message.size());
}

// The 56-byte message is an edge of the padding: with the marker byte and the 8-byte length it
// needs 65 bytes, one more than a 64-byte block. The million letters cover input of many blocks.
TEST(SHA256, StandardVectors) {
    const struct {
        std::string message;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        // Cuts the label to 20 characters so that the million-byte case cannot flood the output.
        EXPECT_EQ(digestOf(c.message).toString(), c.digest) << c.message.substr(0, 20);
    }
    // A null pointer with length 0 is the empty input.
    EXPECT_EQ(SHA256::hash(nullptr, 0).toString(), cases[0].digest);
}

TEST(Secp256R1, PublicKeyOfKnownScalars) {
    PrivateKey one;
    // Scalars are big-endian, so the last byte is the lowest and this sets the value 1; then 1 * G
    // must give G itself.
    one[31] = 1;
    EXPECT_EQ(publicKeyFromPrivateKey(one).toString(), kGx + kGy);
    // n - 1 is the negation: same X, Y mirrored.
    EXPECT_EQ(publicKeyFromPrivateKey(arrayOf<PrivateKey>(kOrderMinusOne)).toString(), kGx + kMinusGy);

    KeyPair pair(one);
    EXPECT_EQ(pair.private_key, one);
    EXPECT_EQ(pair.public_key.toString(), kGx + kGy);

    // Zero and the order itself both give the point at infinity.
    for (const PrivateKey& invalid : {PrivateKey(), arrayOf<PrivateKey>(kOrder)}) {
        // The conversion has its own message here, unlike signing and key agreement, which say
        // "Invalid private key" for the same scalars.
        EXPECT_EQ(errorOf([&] { publicKeyFromPrivateKey(invalid); }), "Failed to convert private key to public key");
        EXPECT_EQ(errorOf([&] { KeyPair{invalid}; }), "Failed to convert private key to public key");
    }
}

TEST(Secp256R1, GeneratedPairsMatchTheLibrary) {
    for (int i = 0; i < 16; ++i) {
        KeyPair pair = generateKeyPair();
        ASSERT_FALSE(pair.private_key.isZero());
        EXPECT_EQ(publicKeyFromPrivateKey(pair.private_key), pair.public_key);
        // Our signature of a message's digest verifies in the library as ECDSA with SHA-256.
        const std::string message = "generated pair " + std::to_string(i);
        auto digest = digestOf(message);
        // sign takes the finished digest, while libraryVerify hashes the message. They agree only
        // if sign does not hash its input a second time.
        Signature signature = sign(pair.private_key, digest.data(), digest.size());
        EXPECT_TRUE(libraryVerify(libraryPublicKey(pair.public_key).get(), signature, message));
    }
    // A library key's scalar gives the library's public key.
    for (int i = 0; i < 16; ++i) {
        // The opposite direction: the pair comes from the library, and our derivation has to reach
        // the same point.
        LibraryKey key = libraryKey();
        EXPECT_EQ(publicKeyFromPrivateKey(key.privateKey), key.publicKey);
    }
}

TEST(Secp256R1, CrossCheckWithLibrarySigning) {
    for (int i = 0; i < 32; ++i) {
        LibraryKey key = libraryKey();
        const std::string message = "message number " + std::to_string(i);
        auto digest = digestOf(message);

        Signature theirs = librarySign(key.pkey.get(), message);
        // Together with the next checks this covers each signer against the other side's verifier,
        // so an error common to our sign and verify would still be noticed.
        EXPECT_TRUE(verify(theirs, key.publicKey, digest.data(), digest.size()));

        Signature ours = sign(key.privateKey, digest.data(), digest.size());
        EXPECT_TRUE(libraryVerify(key.pkey.get(), ours, message));
        EXPECT_TRUE(verify(ours, key.publicKey, digest.data(), digest.size()));
        // A control showing that libraryVerify can fail at all, without which the positive checks
        // would mean little.
        EXPECT_FALSE(libraryVerify(key.pkey.get(), ours, message + "."));
    }
}

// The scalar 1 has 31 leading zero bytes, which a conversion that drops them would get wrong. Its
// public key is the generator, so the check needs no derived key.
TEST(Secp256R1, ShortScalarSigns) {
    PrivateKey one;
    one[31] = 1;
    auto digest = digestOf("short scalar");
    Signature signature = sign(one, digest.data(), digest.size());
    PublicKey generator = arrayOf<PublicKey>(kGx + kGy);
    EXPECT_TRUE(verify(signature, generator, digest.data(), digest.size()));
    EXPECT_TRUE(libraryVerify(libraryPublicKey(generator).get(), signature, "short scalar"));
}

TEST(Secp256R1, TamperedSignaturesFail) {
    KeyPair pair = generateKeyPair();
    KeyPair other = generateKeyPair();
    auto digest = digestOf("tamper");
    const Signature good = sign(pair.private_key, digest.data(), digest.size());
    // Without a good starting signature every case below would be refused for the wrong reason.
    ASSERT_TRUE(verify(good, pair.public_key, digest.data(), digest.size()));

    struct Case {
        const char* what;
        // Gets private copies of signature, digest and key, and spoils one of them.
        std::function<void(Signature&, SHA256::Hash&, PublicKey&)> change;
    };
    // r fills bytes 0 to 31 and s bytes 32 to 63, so the flips hit the first and last bit of each.
    // Zero, the order and all ones lie outside the valid range of 1 to n - 1 for both integers.
    const Case cases[] = {
        {"data first bit", [](Signature&, SHA256::Hash& d, PublicKey&) { d[0] ^= 0x80; }},
        {"data last bit", [](Signature&, SHA256::Hash& d, PublicKey&) { d[31] ^= 0x01; }},
        {"r first bit", [](Signature& s, SHA256::Hash&, PublicKey&) { s[0] ^= 0x80; }},
        {"r last bit", [](Signature& s, SHA256::Hash&, PublicKey&) { s[31] ^= 0x01; }},
        {"s first bit", [](Signature& s, SHA256::Hash&, PublicKey&) { s[32] ^= 0x80; }},
        {"s last bit", [](Signature& s, SHA256::Hash&, PublicKey&) { s[63] ^= 0x01; }},
        {"r and s swapped",
         [](Signature& s, SHA256::Hash&, PublicKey&) { std::swap_ranges(s.begin(), s.begin() + 32, s.begin() + 32); }},
        {"r zero", [](Signature& s, SHA256::Hash&, PublicKey&) { std::fill(s.begin(), s.begin() + 32, 0); }},
        {"s zero", [](Signature& s, SHA256::Hash&, PublicKey&) { std::fill(s.begin() + 32, s.end(), 0); }},
        {"all zero", [](Signature& s, SHA256::Hash&, PublicKey&) { s = Signature(); }},
        {"all ones", [](Signature& s, SHA256::Hash&, PublicKey&) { std::fill(s.begin(), s.end(), 0xff); }},
        {"r is the order",
         [](Signature& s, SHA256::Hash&, PublicKey&) {
             auto n = unhex(kOrder);
             std::copy(n.begin(), n.end(), s.begin());
         }},
        {"another key", [&](Signature&, SHA256::Hash&, PublicKey& k) { k = other.public_key; }},
    };
    for (const auto& c : cases) {
        Signature signature = good;
        SHA256::Hash data = digest;
        PublicKey key = pair.public_key;
        c.change(signature, data, key);
        // Starts as true so that a call which throws cannot pass as a refusal: the variable keeps
        // its value and the second check fails as well.
        bool result = true;
        EXPECT_NO_THROW(result = verify(signature, key, data.data(), data.size())) << c.what;
        EXPECT_FALSE(result) << c.what;
    }
}

// Verifications on one thread reuse the contexts of the keys last verified with: more keys than it
// keeps, taken in turns, and objects that die between uses (so that a new key may take a freed one's
// address) must each verify their own signatures only, good and bad alike.
TEST(Secp256R1, KeyObjectsVerifyTheirOwnSignaturesOnly) {
    // Has to stay above the number of contexts that a thread keeps, or the rounds would never push
    // one out.
    constexpr std::size_t kKeys = 7;
    std::vector<KeyPair> pairs;
    std::vector<EVPKey> objects;
    std::vector<Signature> signatures;
    // Length 7 leaves out the literal's terminating zero.
    const SHA256::Hash digest = SHA256::hash("message", 7);
    for (std::size_t i = 0; i < kKeys; ++i) {
        pairs.push_back(generateKeyPair());
        objects.push_back(EVPKey::fromPublicKey(pairs.back().public_key));
        signatures.push_back(sign(pairs.back().private_key, digest.data(), digest.size()));
    }
    SHA256::Hash other = digest;
    other.data()[0] ^= 0x01;
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < kKeys; ++i) {
            SCOPED_TRACE(i);
            EXPECT_TRUE(verify(signatures[i], objects[i], digest.data(), digest.size()));
            // Uses the next key's signature, wrapping from 6 to 0. It is good in itself, so
            // accepting it would mean that another key's context was used.
            EXPECT_FALSE(verify(signatures[(i + 1) % kKeys], objects[i], digest.data(), digest.size()));
            EXPECT_FALSE(verify(signatures[i], objects[i], other.data(), other.size()));
        }
    }
    for (std::size_t i = 0; i < 2 * kKeys; ++i) {
        const std::size_t signer = i % kKeys;
        // An offset of 3 modulo 7 never gives the signer itself: signer 5 gets holder 1. The key
        // objects below are temporaries that die with each statement, so their addresses are free
        // for reuse at once.
        const std::size_t holder = (i + 3) % kKeys;
        EXPECT_TRUE(verify(signatures[signer], EVPKey::fromPublicKey(pairs[signer].public_key), digest.data(),
                           digest.size()));
        EXPECT_FALSE(verify(signatures[signer], EVPKey::fromPublicKey(pairs[holder].public_key), digest.data(),
                            digest.size()));
    }
}

TEST(Secp256R1, InvalidPublicKeysAreRefused) {
    KeyPair pair = generateKeyPair();
    auto digest = digestOf("invalid key");
    Signature signature = sign(pair.private_key, digest.data(), digest.size());

    PublicKey offCurve = arrayOf<PublicKey>(kGx + kGy);
    // For one X only Y and its mirror lie on the curve, so flipping the lowest bit of Y leaves it.
    offCurve[63] ^= 0x01;
    const PublicKey cases[] = {
        PublicKey(),
        offCurve,
        arrayOf<PublicKey>(std::string(128, 'f')),  // coordinates above the field prime
    };
    for (const auto& key : cases) {
        // An unusable key is an error and throws; it is not reported as false like a signature
        // that fails to match.
        EXPECT_EQ(errorOf([&] { verify(signature, key, digest.data(), digest.size()); }),
                  "Failed to create EC_KEY from public key")
            << key.toString();
        EXPECT_EQ(errorOf([&] { deriveSharedSecret(pair.private_key, key); }), "Failed to create EC_KEY from public key")
            << key.toString();
    }
}

TEST(Secp256R1, InvalidPrivateKeysAreRefused) {
    KeyPair peer = generateKeyPair();
    auto digest = digestOf("invalid private key");
    // Zero, n and the largest 32-byte value: one below the valid range, the first above it and the
    // far end.
    for (const PrivateKey& key : {PrivateKey(), arrayOf<PrivateKey>(kOrder), arrayOf<PrivateKey>(std::string(64, 'f'))}) {
        EXPECT_EQ(errorOf([&] { sign(key, digest.data(), digest.size()); }), "Invalid private key");
        EXPECT_EQ(errorOf([&] { deriveSharedSecret(key, peer.public_key); }), "Invalid private key");
    }
}

TEST(Secp256R1, SharedSecretIsSymmetricAndMatchesTheLibrary) {
    for (int i = 0; i < 8; ++i) {
        KeyPair a = generateKeyPair();
        KeyPair b = generateKeyPair();
        SharedSecret ab = deriveSharedSecret(a.private_key, b.public_key);
        // Each side multiplies its scalar by the other's point, and a * (b * G) equals b * (a *
        // G).
        EXPECT_EQ(ab, deriveSharedSecret(b.private_key, a.public_key));
        EXPECT_FALSE(ab.isZero());
        // A control with a fresh peer: a function that ignored the public key would still pass the
        // symmetry check.
        EXPECT_FALSE(ab == deriveSharedSecret(a.private_key, generateKeyPair().public_key));
    }

    // The library's own derivation between its key and ours.
    LibraryKey theirs = libraryKey();
    KeyPair ours = generateKeyPair();
    PKey ourPublic = libraryPublicKey(ours.public_key);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(theirs.pkey.get(), nullptr),
                                                                   EVP_PKEY_CTX_free);
    ASSERT_EQ(EVP_PKEY_derive_init(ctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_derive_set_peer(ctx.get(), ourPublic.get()), 1);
    std::uint8_t expected[32];
    // Goes in as the size of the buffer and comes back as the number of bytes written.
    std::size_t length = sizeof(expected);
    ASSERT_EQ(EVP_PKEY_derive(ctx.get(), expected, &length), 1);
    ASSERT_EQ(length, 32u);
    // The roles are swapped against the library's derivation above: here our scalar meets its
    // public point, and both must reach the same X coordinate.
    SharedSecret secret = deriveSharedSecret(ours.private_key, theirs.publicKey);
    EXPECT_EQ(std::memcmp(secret.data(), expected, 32), 0);

    // With the scalar 1 the secret is the peer's own X coordinate.
    PrivateKey one;
    // Multiplying by 1 returns the peer's point unchanged, and the secret is the X half of that
    // point, its first 32 bytes.
    one[31] = 1;
    SharedSecret x = deriveSharedSecret(one, ours.public_key);
    EXPECT_EQ(std::memcmp(x.data(), ours.public_key.data(), 32), 0);
}

// Signatures whose integers need a padding zero, need none, or are shorter than 32 bytes.
TEST(Secp256R1, SignatureDERConversionTable) {
    const std::string r1 = "0102030405060708091011121314151617181920212223242526272829303132";
    const std::string high = "8102030405060708091011121314151617181920212223242526272829303132";
    const std::string shortLow = "0002030405060708091011121314151617181920212223242526272829303132";
    const std::string shortHigh = "0082030405060708091011121314151617181920212223242526272829303132";
    const std::string veryShort = "0000000000000000000000000000000000000000000000000000000000000042";
    const std::string zero(64, '0');
    const struct {
        std::string r, s;
        std::size_t derLength;
    } cases[] = {
        {r1, r1, 2 + 34 + 34},
        {high, high, 2 + 35 + 35},
        {high, r1, 2 + 35 + 34},
        {shortLow, high, 2 + 33 + 35},
        {shortHigh, r1, 2 + 34 + 34},
        {veryShort, shortLow, 2 + 3 + 33},
        {zero, r1, 2 + 3 + 34},
        {r1, zero, 2 + 34 + 3},
        {zero, zero, 2 + 3 + 3},
        {std::string(64, 'f'), std::string(64, 'f'), 2 + 35 + 35},
    };
    for (const auto& c : cases) {
        const Signature signature = arrayOf<Signature>(c.r + c.s);
        // The largest possible encoding: 2 + 35 + 35 = 72, when both integers need the padding
        // zero.
        std::uint8_t der[72];
        const std::size_t length = detail::signatureToDER(signature, der);
        EXPECT_EQ(length, c.derLength) << c.r << " " << c.s;
        EXPECT_EQ(std::vector<std::uint8_t>(der, der + length), libraryDER(signature)) << c.r << " " << c.s;
        // Decoding must give back the fixed-width form, with the zeros that DER dropped restored
        // in front.
        EXPECT_EQ(detail::signatureFromDER(der, length), signature) << c.r << " " << c.s;
    }
    // The zero integer is the single byte 0, a padded integer has 33 bytes.
    std::uint8_t der[72];
    detail::signatureToDER(arrayOf<Signature>(zero + high), der);
    // The body is 3 + 35 = 38 bytes, hence 0x26. Then come r as 02 01 00 and the start of s, 02 21
    // 00, where 0x21 is 33.
    EXPECT_EQ(std::vector<std::uint8_t>(der, der + 8), unhex("3026020100022100"));
}

TEST(Secp256R1, MalformedDERIsRefused) {
    const std::string r = "02200102030405060708091011121314151617181920212223242526272829303132";
    // A single content byte ff. The decoder takes it as the unsigned value 255 and pads it on the
    // left, as the 62 zero digits expected below show.
    const std::string s = "0201ff";
    // 0x25 is 37: 34 bytes for r and 3 for s.
    const std::vector<std::uint8_t> good = unhex("3025" + r + s);
    ASSERT_EQ(detail::signatureFromDER(good.data(), good.size()).toString(),
              "0102030405060708091011121314151617181920212223242526272829303132" + std::string(62, '0') + "ff");

    // 33 bytes whose first is 01 and not a padding zero, so the value does not fit into 32 bytes.
    const std::string tooLong = "0221010102030405060708091011121314151617181920212223242526272829303132";
    // Declares 34 bytes. The value would fit after removing both zeros, but no valid encoding pads
    // by more than one.
    const std::string lengthAbove33 = "022200000102030405060708091011121314151617181920212223242526272829303132";
    // In the first two cases the outer length fits the changed integer, 35 + 3 = 0x26 and 36 + 3 =
    // 0x27, so the integer itself must cause the refusal. The later ones put the long integer in
    // second place, cut the data short by one byte or in the middle, or leave the sequence empty.
    const std::vector<std::uint8_t> cases[] = {
        unhex("3026" + tooLong + s),
        unhex("3027" + lengthAbove33 + s),
        unhex("3025" + s + tooLong),
        std::vector<std::uint8_t>(good.begin(), good.end() - 1),
        std::vector<std::uint8_t>(good.begin(), good.begin() + 20),
        unhex("3000"),
    };
    for (const auto& der : cases) {
        EXPECT_EQ(errorOf([&] { detail::signatureFromDER(der.data(), der.size()); }), "Received invalid signature");
    }
}

}  // namespace

namespace {

// Key objects give what the byte forms and the library give: the same public key, signatures that
// verify both ways, the same verdicts, the same shared secrets.
TEST(Secp256R1KeyObjects, AgreeWithTheByteFormsAndTheLibrary) {
    KeyPair generated;
    // generate returns the object and writes the raw pair into its argument, so the next check
    // compares the two halves of that pair.
    const EVPKey generatedKey = EVPKey::generate(generated);
    EXPECT_EQ(publicKeyFromPrivateKey(generated.private_key), generated.public_key);

    LibraryKey library = libraryKey();
    const KeyPair libraryPair(library.privateKey, library.publicKey);
    struct Case {
        const char* what;
        KeyPair pair;
        EVPKey signer;
    };
    // Covers the three ways to get a signing object. The last is given the scalar alone, so its
    // public half has to be derived from it.
    const Case cases[] = {
        {"generated", generated, generatedKey},
        {"from a key pair", libraryPair, EVPKey::fromKeyPair(libraryPair)},
        {"from a private key", libraryPair, EVPKey::fromPrivateKey(library.privateKey)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Stops here on failure, because signing below would only throw.
        ASSERT_TRUE(c.signer.hasPrivateKey());
        const EVPKey verifier = EVPKey::fromPublicKey(c.pair.public_key);
        EXPECT_FALSE(verifier.hasPrivateKey());
        for (int i = 0; i < 4; ++i) {
            const std::string message = std::string("object message ") + std::to_string(i);
            const auto digest = digestOf(message);
            const Signature ours = sign(c.signer, digest.data(), digest.size());
            EXPECT_TRUE(verify(ours, verifier, digest.data(), digest.size()));
            EXPECT_TRUE(verify(ours, c.pair.public_key, digest.data(), digest.size()));
            EXPECT_TRUE(libraryVerify(libraryPublicKey(c.pair.public_key).get(), ours, message));
            const Signature bytes = sign(c.pair.private_key, digest.data(), digest.size());
            // The byte form signs and the object verifies, the reverse of the mixed check above.
            EXPECT_TRUE(verify(bytes, verifier, digest.data(), digest.size()));
            Signature tampered = ours;
            // Byte 40 lies within s.
            tampered[40] ^= 0x04;
            EXPECT_FALSE(verify(tampered, verifier, digest.data(), digest.size()));
        }
        const KeyPair other = generateKeyPair();
        const EVPKey otherKey = EVPKey::fromKeyPair(other);
        const SharedSecret secret = deriveSharedSecret(c.signer, EVPKey::fromPublicKey(other.public_key));
        // The same secret has to come out of four calls: objects and bytes, each from this side
        // and from the peer's.
        EXPECT_EQ(secret, deriveSharedSecret(c.pair.private_key, other.public_key));
        EXPECT_EQ(secret, deriveSharedSecret(otherKey, verifier));
        EXPECT_EQ(secret, deriveSharedSecret(other.private_key, c.pair.public_key));
    }
}

// Published vectors: the ECDSA P-256/SHA-256 signature of "sample" (RFC 6979, A.2.5) and the
// first ECDH primitive vector of NIST's P-256 test set.
TEST(Secp256R1KeyObjects, KnownVectors) {
    const PrivateKey x = arrayOf<PrivateKey>("c9a293c34be6be57c3a75dc1d94913f4a5d50efee38e74ddc832cdeb8799b990");
    const PublicKey u = arrayOf<PublicKey>(
        "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
        "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
    const Signature sample = arrayOf<Signature>(
        "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
        "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8");
    // Confirms first that the scalar and the point belong together, so a later failure points to
    // the signature code.
    EXPECT_EQ(publicKeyFromPrivateKey(x), u);
    const auto digest = digestOf("sample");
    const EVPKey verifier = EVPKey::fromPublicKey(u);
    EXPECT_TRUE(verify(sample, verifier, digest.data(), digest.size()));
    EXPECT_TRUE(verify(sample, u, digest.data(), digest.size()));
    // A digest that the signature was not made for must be refused.
    const auto other = digestOf("test");
    EXPECT_FALSE(verify(sample, verifier, other.data(), other.size()));
    // Our own signature with that key verifies too (it is randomised, so it differs from the
    // deterministic one).
    const Signature ours = sign(EVPKey::fromKeyPair(KeyPair(x, u)), digest.data(), digest.size());
    EXPECT_TRUE(verify(ours, verifier, digest.data(), digest.size()));

    const PublicKey remote = arrayOf<PublicKey>(
        "700c48f77f56584c5cc632ca65640db91b6bacce3a4df6b42ce7cc838833d287"
        "db71e509e3fd9b060ddb20ba5c51dcc5948d46fbf640dfe0441782cab85fa4ac");
    const PrivateKey d = arrayOf<PrivateKey>("7d74731637e3607b5b2b60f644a1e269a0ba56721408ab40f1b36e2b68aadbf3");
    const auto z = unhex("46fc62106420ff012e54a434fbdd2d25ccc5852060561e68040dd7778997bd7b");
    const SharedSecret fromObjects = deriveSharedSecret(EVPKey::fromPrivateKey(d), EVPKey::fromPublicKey(remote));
    EXPECT_EQ(std::vector<std::uint8_t>(fromObjects.begin(), fromObjects.end()), z);
    // The byte form must reach the published value too, not merely agree with the object form.
    const SharedSecret fromBytes = deriveSharedSecret(d, remote);
    EXPECT_EQ(std::vector<std::uint8_t>(fromBytes.begin(), fromBytes.end()), z);
}

// The objects are the provider's own keys: no legacy EC_KEY behind them that every operation
// would have to convert again.
TEST(Secp256R1KeyObjects, AreProviderKeysWithoutALegacyCopy) {
    KeyPair pair;
    // A braced list is evaluated from left to right, so generate fills pair before the other three
    // read it. The order of the elements therefore matters.
    const EVPKey keys[] = {EVPKey::generate(pair), EVPKey::fromKeyPair(pair), EVPKey::fromPrivateKey(pair.private_key),
                           EVPKey::fromPublicKey(pair.public_key)};
    for (const EVPKey& key : keys) {
        ASSERT_TRUE(key);
        // EVP_PKEY_get0 returns the legacy key structure, which is absent from a key held by a
        // provider.
        EXPECT_EQ(EVP_PKEY_get0(key.get()), nullptr);
        EXPECT_TRUE(EVP_PKEY_is_a(key.get(), "EC"));
    }
}

// Users of one long-term key pair share one object while any of them holds it; another pair
// gets its own.
TEST(Secp256R1KeyObjects, SharedObjectsPerKeyPair) {
    const KeyPair pair = generateKeyPair();
    const KeyPair other = generateKeyPair();
    const EVPKey first = EVPKey::sharedFromKeyPair(pair);
    const EVPKey second = EVPKey::sharedFromKeyPair(pair);
    const EVPKey third = EVPKey::sharedFromKeyPair(other);
    // Compares the addresses of the library objects, not the key values. first is still alive when
    // second is made, which is the condition for sharing.
    EXPECT_EQ(first.get(), second.get());
    EXPECT_NE(first.get(), third.get());
    EXPECT_TRUE(second.hasPrivateKey());
    const auto digest = digestOf("shared");
    // A shared object must still belong to the right pair, so each signature is checked against
    // that pair's public bytes.
    EXPECT_TRUE(verify(sign(second, digest.data(), digest.size()), pair.public_key, digest.data(), digest.size()));
    EXPECT_TRUE(verify(sign(third, digest.data(), digest.size()), other.public_key, digest.data(), digest.size()));
}

TEST(Secp256R1KeyObjects, RefuseInvalidKeysAndMissingPrivateKeys) {
    PublicKey offCurve = arrayOf<PublicKey>(kGx + kGy);
    offCurve[63] ^= 0x01;
    for (const PublicKey& key : {PublicKey(), offCurve, arrayOf<PublicKey>(std::string(128, 'f'))}) {
        // The object form fails when the key is created, with the message that the byte forms give
        // on use.
        EXPECT_EQ(errorOf([&] { EVPKey::fromPublicKey(key); }), "Failed to create EC_KEY from public key")
            << key.toString();
    }
    for (const PrivateKey& key : {PrivateKey(), arrayOf<PrivateKey>(kOrder), arrayOf<PrivateKey>(std::string(64, 'f'))}) {
        EXPECT_EQ(errorOf([&] { EVPKey::fromPrivateKey(key); }), "Invalid private key");
    }
    const KeyPair pair = generateKeyPair();
    const EVPKey publicOnly = EVPKey::fromPublicKey(pair.public_key);
    const auto digest = digestOf("no private key");
    EXPECT_EQ(errorOf([&] { sign(publicOnly, digest.data(), digest.size()); }), "Invalid private key");
    // The public key in the second place is valid, so the refusal is due to the missing private
    // half of the first.
    EXPECT_EQ(errorOf([&] { deriveSharedSecret(publicOnly, publicOnly); }), "Invalid private key");
    // An empty object gives the same error as one that lacks the private half, and must not reach
    // the library as a null key.
    EXPECT_EQ(errorOf([&] { sign(EVPKey(), digest.data(), digest.size()); }), "Invalid private key");
}

// A verification that the library cannot carry out is an error, not a verdict: it throws the one
// crypto error, writes nothing to standard error and leaves nothing on the error queue for the
// thread's next TLS read to take for its own.
TEST(Secp256R1, LibraryFailureThrowsQuietlyAndLeavesNoErrorBehind) {
    const KeyPair pair = generateKeyPair();
    const EVPKey object = EVPKey::fromPublicKey(pair.public_key);
    const auto digest = digestOf("library failure");
    // Signed before any failure is switched on, so that only the verification is disturbed.
    const Signature signature = sign(pair.private_key, digest.data(), digest.size());
    const std::vector<std::pair<const char*, std::function<bool()>>> calls = {
        {"bytes", [&] { return verify(signature, pair.public_key, digest.data(), digest.size()); }},
        {"object", [&] { return verify(signature, object, digest.data(), digest.size()); }},
    };
    // OpenSSL reports 1 for a match and 0 for a mismatch; negative results mean that the operation
    // itself failed. Code that tested only for non-zero would take these for success.
    for (const int failure : {-1, -2}) {
        for (const auto& entry : calls) {
            const auto& [form, call] = entry;
            SCOPED_TRACE(std::string(form) + " " + std::to_string(failure));
            g_verify_failure = failure;
            ::testing::internal::CaptureStderr();
            // Calls through entry and not through the structured binding, which a lambda may not
            // capture in C++17.
            const std::string error = errorOf([&] { entry.second(); });
            const std::string printed = ::testing::internal::GetCapturedStderr();
            // Switched off before the checks, so that the last one reaches the real library.
            g_verify_failure = 0;
            EXPECT_EQ(error, "Failed to verify signature");
            EXPECT_EQ(printed, "");
            // Peeking returns 0 only when the thread's queue is empty, so the entry raised by the
            // replacement must have been cleared.
            EXPECT_EQ(ERR_peek_error(), 0u);
            // The same call succeeds again afterwards, so a failure leaves no unusable state
            // behind for the key.
            EXPECT_TRUE(call());
        }
    }
}

}  // namespace
