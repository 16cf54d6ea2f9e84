// HKDF-SHA-512 against an independent computation through the library's KDF interface, and the
// random generator, including its failure.
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include "qd/crypto.h"

namespace {

using namespace QD::Crypto;
using Bytes = std::vector<std::uint8_t>;

using QD::Test::errorOf;

// Byte i is `seed + 13 * i` modulo 256, so pattern(32, 1) begins 1, 14, 27. The same arguments
// give the same bytes on every run, and different seeds give different buffers.
Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = static_cast<std::uint8_t>(seed + i * 13);
    }
    return out;
}

// HKDF-SHA-512 through EVP_KDF: mode is "EXTRACT_ONLY", "EXPAND_ONLY" or "EXTRACT_AND_EXPAND".
Bytes referenceHKDF(const char* mode, const Bytes& key, const Bytes* salt, const std::string& info, std::size_t length) {
    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), EVP_KDF_free);
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), EVP_KDF_CTX_free);
    std::vector<OSSL_PARAM> params;
    // A size of 0 makes OpenSSL measure the string with strlen. The const_cast is needed because
    // the constructors take non-const pointers; the derivation only reads through them.
    params.push_back(OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA512"), 0));
    params.push_back(OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MODE, const_cast<char*>(mode), 0));
    params.push_back(OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()), key.size()));
    // A null `salt` leaves the parameter out altogether, so OpenSSL applies HKDF's own default
    // salt.
    if (salt != nullptr) {
        params.push_back(
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt->data()), salt->size()));
    }
    if (!info.empty()) {
        params.push_back(OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()));
    }
    // The derivation walks the array until this end marker; without it, it would read past the
    // vector.
    params.push_back(OSSL_PARAM_construct_end());
    Bytes out(length);
    EXPECT_EQ(EVP_KDF_derive(ctx.get(), out.data(), out.size(), params.data()), 1);
    return out;
}

Bytes bytesOf(const HKDF::PRK& prk) {
    return Bytes(prk.begin(), prk.end());
}

Bytes expandBytes(const HKDF::PRK& prk, const char* info, std::size_t length) {
    Bytes out(length);
    // expand returns the number of bytes it wrote, which must be the whole length asked for.
    EXPECT_EQ(HKDF::expand(prk, info, out.data(), out.size()), length);
    return out;
}

TEST(HKDF, MatchesIndependentComputation) {
    const Bytes ikm = pattern(32, 1);
    const Bytes salt = pattern(20, 2);
    // The cast gives both list elements one type; a bare nullptr next to `&salt` would not let the
    // list type be deduced.
    for (const Bytes* s : {static_cast<const Bytes*>(nullptr), &salt}) {
        HKDF::PRK prk = HKDF::extract(ikm.data(), ikm.size(), s ? s->data() : nullptr, s ? s->size() : 0);
        EXPECT_EQ(bytesOf(prk), referenceHKDF("EXTRACT_ONLY", ikm, s, "", 64));
        for (const char* info : {"dir1", "dir2", ""}) {
            // SHA-512 yields 64 bytes a block: 1 and 32 cut the first block short, 64 fills it, 65
            // takes one byte of a second, and 200 takes 8 bytes of a fourth.
            for (std::size_t length : {1, 32, 64, 65, 200}) {
                const Bytes expected = referenceHKDF("EXTRACT_AND_EXPAND", ikm, s, info, length);
                EXPECT_EQ(expandBytes(prk, info, length), expected) << info << " " << length;
                // The line above checks the whole path from the key material; this one starts from
                // our own PRK, so a fault in extract shows in the first alone and a fault in
                // expand in both.
                EXPECT_EQ(expandBytes(prk, info, length), referenceHKDF("EXPAND_ONLY", bytesOf(prk), nullptr, info, length));
            }
        }
    }
}

// HMAC pads a short key with zero bytes up to its block size, so no salt, an empty salt and 64
// zero bytes all have to give one PRK.
TEST(HKDF, DefaultSaltForms) {
    const Bytes ikm = pattern(32, 7);
    const Bytes zeros(64, 0);
    const Bytes empty;
    const HKDF::PRK nullSalt = HKDF::extract(ikm.data(), ikm.size(), nullptr, 0);
    // data() of an empty vector may or may not be null, so the length has to decide.
    EXPECT_EQ(HKDF::extract(ikm.data(), ikm.size(), empty.data(), 0), nullSalt);
    EXPECT_EQ(HKDF::extract(ikm.data(), ikm.size(), zeros.data(), zeros.size()), nullSalt);
    // A pointer with length zero is no salt either.
    EXPECT_EQ(HKDF::extract(ikm.data(), ikm.size(), zeros.data(), 0), nullSalt);
    const Bytes other = pattern(64, 3);
    // Guards the equalities above: they would also hold if extract ignored its salt.
    EXPECT_FALSE(HKDF::extract(ikm.data(), ikm.size(), other.data(), other.size()) == nullSalt);
}

TEST(HKDF, ContextKeepsNothingBetweenCalls) {
    // Each call on the reused per-thread context sees only its own inputs.
    const Bytes ikm1 = pattern(32, 1);
    const Bytes ikm2 = pattern(16, 9);
    const Bytes salt = pattern(64, 5);
    const HKDF::PRK plain = HKDF::extract(ikm1.data(), ikm1.size(), nullptr, 0);
    const HKDF::PRK salted = HKDF::extract(ikm1.data(), ikm1.size(), salt.data(), salt.size());
    // A salt left behind by the salted call just before would change this result.
    EXPECT_EQ(HKDF::extract(ikm1.data(), ikm1.size(), nullptr, 0), plain);
    // The key is now 16 bytes after calls with 32, so a leftover tail of the longer key would
    // show.
    EXPECT_EQ(bytesOf(HKDF::extract(ikm2.data(), ikm2.size(), nullptr, 0)), referenceHKDF("EXTRACT_ONLY", ikm2, nullptr, "", 64));
    EXPECT_EQ(bytesOf(salted), referenceHKDF("EXTRACT_ONLY", ikm1, &salt, "", 64));

    const Bytes dir1 = expandBytes(plain, "dir1", 32);
    const Bytes dir2 = expandBytes(plain, "dir2", 32);
    EXPECT_NE(dir1, dir2);
    // An empty info follows "dir2"; an info string kept from that call would give other bytes.
    EXPECT_EQ(expandBytes(salted, "", 32), referenceHKDF("EXPAND_ONLY", bytesOf(salted), nullptr, "", 32));
    EXPECT_EQ(expandBytes(plain, "dir1", 32), dir1);
    // Outputs of different lengths share their prefix.
    const Bytes longer = expandBytes(plain, "dir1", 100);
    EXPECT_EQ(Bytes(longer.begin(), longer.begin() + 32), dir1);
}

// HKDF numbers its blocks with a single octet, so SHA-512 can give at most 255 * 64 = 16320 bytes.
TEST(HKDF, OutputLengthLimit) {
    const Bytes ikm = pattern(32, 4);
    const HKDF::PRK prk = HKDF::extract(ikm.data(), ikm.size(), nullptr, 0);
    // One byte more than the limit, so that the refused request below also names a buffer of its
    // full size.
    Bytes out(16321, 0xaa);
    EXPECT_EQ(HKDF::expand(prk, "dir1", out.data(), 16320), 16320u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 16320),
              referenceHKDF("EXPAND_ONLY", bytesOf(prk), nullptr, "dir1", 16320));
    EXPECT_EQ(errorOf([&] { HKDF::expand(prk, "dir1", out.data(), 16321); }), "Failed to setup HKDF context");
    // The context is usable after the failure.
    EXPECT_EQ(expandBytes(prk, "dir1", 32), Bytes(out.begin(), out.begin() + 32));
}

// Two random 64-byte buffers agree, or match the 0x5a filling, with a chance of one in 2^512, so
// the inequality checks do not fail by luck in practice.
TEST(Random, FillsAndLeavesEmptyAlone) {
    Bytes a(64, 0x5a);
    Bytes b(64, 0x5a);
    randomizeBuffer(a.data(), 0);
    EXPECT_EQ(a, Bytes(64, 0x5a));
    randomizeBuffer(a.data(), a.size());
    randomizeBuffer(b.data(), b.size());
    EXPECT_NE(a, b);
    EXPECT_NE(a, Bytes(64, 0x5a));
    // Only the requested bytes are written.
    Bytes c(64, 0x5a);
    randomizeBuffer(c.data(), 32);
    EXPECT_EQ(Bytes(c.begin() + 32, c.end()), Bytes(32, 0x5a));
}

// A generator that always fails, installed for one test.
class FailingGenerator : public ::testing::Test {
protected:
    // Zero is the failure value of OpenSSL's RAND_METHOD callbacks. The functions are static
    // because the table holds plain C function pointers.
    static int failBytes(unsigned char*, int) { return 0; }
    static int status() { return 0; }

    // Copies the default method table and replaces two entries, leaving the others valid. The
    // setting is process-wide, so it has to be undone before other tests run.
    void SetUp() override {
        method_ = *RAND_OpenSSL();
        method_.bytes = failBytes;
        method_.status = status;
        ASSERT_EQ(RAND_set_rand_method(&method_), 1);
    }
    void TearDown() override { RAND_set_rand_method(RAND_OpenSSL()); }

    // OpenSSL keeps the pointer and does not copy the table, so it must outlive its installation;
    // as a fixture member it lasts until after TearDown.
    RAND_METHOD method_{};
};

TEST_F(FailingGenerator, RaisesInsteadOfHandingOutTheBuffer) {
    Bytes buffer(32, 0);
    EXPECT_EQ(errorOf([&] { randomizeBuffer(buffer.data(), buffer.size()); }), "Failed to generate random bytes");
    EXPECT_EQ(errorOf([&] { QD::Crypto::Secp256R1::generateKeyPair(); }), "Failed to generate private key");
    // Puts the real generator back early to show that the failure does not stick. GoogleTest calls
    // TearDown again after the body, which merely sets the same method once more.
    TearDown();
    EXPECT_NO_THROW(randomizeBuffer(buffer.data(), buffer.size()));
    EXPECT_NE(buffer, Bytes(32, 0));
}

}  // namespace
