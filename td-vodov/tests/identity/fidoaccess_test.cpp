#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>

#include "qd/log.h"
#include "testkit/fakeauthenticator.h"
#include "testkit/fakefidodevices.h"
#include "testkit/logcapture.h"
#include "tindrel/identity/fidoaccess.h"
#include "tindrel/engine/protocol.h"

namespace {

using QD::Testkit::FakeAuthenticator;
using QD::Testkit::FakeFIDODevices;
using Bytes = std::vector<std::uint8_t>;

// What opening the first key ends in: "" when it opened, the text of a std::runtime_error, or
// "critical: " and the text of a Critical line (which ends the node and is sent to the app).
std::string openError(FakeFIDODevices& devices) {
    try {
        // The holder is destroyed when this function returns, so a caller can check afterwards
        // that the key was closed again.
        QD::FIDODevice device = QD::openFidoDevice(devices);
        return device.value() != nullptr ? "" : "null device";
    } catch (const std::runtime_error& e) {
        return e.what();
    } catch (const QD::Log::CriticalError& e) {
        return "critical: " + e.message;
    }
}

TEST(FIDOOpenTest, RefusesMissingUnreachableAndOldKeys) {
    // Captures the log for the whole test. The two attempts below that find no usable key write
    // one Critical line each, hence the count of 2.
    QD::Testkit::LogCapture log;
    FakeFIDODevices none;
    EXPECT_EQ(openError(none), "critical: No authentication keys found");

    FakeAuthenticator unplugged;
    // Still listed but impossible to open: the outcome must be the same as with an empty list.
    unplugged.setPlugged(false);
    FakeFIDODevices listedButGone;
    listedButGone.attach(unplugged);
    EXPECT_EQ(openError(listedButGone), "critical: No authentication keys found");
    // The node's log keeps the text as it is, at Critical.
    EXPECT_EQ(log.count("Critical", "No authentication keys found"), 2u);

    // Support is decided by an exact, case-sensitive match anywhere in the version list. A key
    // without CBOR fails earlier, while its metadata is read, so "U2F only" gets a different text
    // although it lacks the version too. These refusals carry no "critical: " prefix because they
    // arrive as a std::runtime_error.
    struct Case {
        const char* name;
        std::vector<std::string> versions;
        bool cbor;
        std::string expected;
    } cases[] = {
        {"preview", {"FIDO_2_0", "FIDO_2_1_PRE"}, true, ""},
        {"final", {"FIDO_2_1"}, true, ""},
        {"final after others", {"U2F_V2", "FIDO_2_0", "FIDO_2_1"}, true, ""},
        {"2.0 only", {"U2F_V2", "FIDO_2_0"}, true,
         "Authentication key does not support credential management"},
        {"wrong case", {"fido_2_1"}, true, "Authentication key does not support credential management"},
        {"no versions", {}, true, "Authentication key does not support credential management"},
        {"U2F only", {"U2F_V2"}, false, "Failed to get key metadata"},
    };
    for (const Case& c : cases) {
        FakeAuthenticator::Options options;
        options.versions = c.versions;
        options.cbor = c.cbor;
        FakeAuthenticator key(options);
        FakeFIDODevices devices;
        devices.attach(key);
        EXPECT_EQ(openError(devices), c.expected) << c.name;
        EXPECT_FALSE(key.isOpen()) << c.name << ": the key stays open after the holder is gone";
    }
}

TEST(FIDOOpenTest, OnlyTheFirstListedKeyIsUsedAndItStaysOpenWithItsHolder) {
    FakeAuthenticator first;
    FakeAuthenticator second;
    FakeFIDODevices devices;
    devices.attach(first);
    devices.attach(second);
    {
        QD::FIDODevice device = QD::openFidoDevice(devices);
        EXPECT_TRUE(first.isOpen());
        EXPECT_EQ(first.countRequests(FakeAuthenticator::kGetInfo), 2u);  // libfido2's and ours
    }
    EXPECT_FALSE(first.isOpen());
    // Reading the metadata and handing the device to the caller must share one opening.
    EXPECT_EQ(first.opens(), 1);
    EXPECT_EQ(second.opens(), 0);

    // A first key that cannot serve is not replaced by the second one.
    first.setPlugged(false);
    QD::Testkit::LogCapture log;  // keeps the Critical line out of the test's output
    EXPECT_EQ(openError(devices), "critical: No authentication keys found");
    EXPECT_EQ(second.opens(), 0);
}

TEST(FIDORelyingPartyTest, IdsOfTheSystemAreTheOnesWithThePrefix) {
    // The node id is given in upper case and must appear in lower case, since the prefix match and
    // the comparison of ids depend on the exact text.
    EXPECT_EQ(QD::fidoRelyingPartyId(QD::Protocol::NodeId("0123456789ABCDEF")), "tindrel-0123456789abcdef");

    // Only the prefix is checked, not what follows it. "tindrel-" therefore yields an empty text,
    // which differs from no value, and the caller has to validate the rest.
    struct Case {
        std::string id;
        std::optional<std::string> network;
    } cases[] = {
        {"tindrel-0123456789abcdef", "0123456789abcdef"},
        {"tindrel-anything at all", "anything at all"},
        {"tindrel-", ""},
        {"tindrel", std::nullopt},
        {"tindrel0123456789abcdef", std::nullopt},
        {"Tindrel-0123456789abcdef", std::nullopt},
        {"example.com", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto text = QD::fidoNetworkIdText(c.id);
        EXPECT_EQ(text ? std::optional<std::string>(std::string(*text)) : std::nullopt, c.network) << c.id;
    }
}

TEST(FIDOClientDataTest, HashCoversSessionKeyAndLittleEndianSeconds) {
    const auto key = QD::Crypto::Secp256R1::generateKeyPair();
    // All eight bytes differ, so a wrong byte order changes the hash. The loop appends 08 first
    // and 01 last.
    const std::uint64_t seconds = 0x0102030405060708ULL;
    Bytes bytes(key.public_key.begin(), key.public_key.end());
    for (int i = 0; i < 8; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(seconds >> (8 * i)));
    }
    EXPECT_EQ(QD::fidoClientDataHash(key.public_key, seconds),
              QD::Crypto::SHA256::hash(bytes.data(), bytes.size()));
    EXPECT_NE(QD::fidoClientDataHash(key.public_key, seconds + 1),
              QD::fidoClientDataHash(key.public_key, seconds));
}

Bytes authenticatorData(std::size_t size) {
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) {
        // The step of 7 gives distinct bytes for sizes up to 256, here 1, 8, 15 up to 253 at index
        // 36, so shifted or swapped content shows.
        data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    return data;
}

Bytes cborBytes(const Bytes& content) {
    return nlohmann::json::to_cbor(nlohmann::json::binary(content));
}

TEST(FIDOAuthenticatorDataTest, OnlyOneByteStringOfExactly37BytesIsAccepted) {
    const Bytes data = authenticatorData(37);
    const auto decoded = QD::decodeFIDOAuthenticatorData(cborBytes(data).data(), cborBytes(data).size());
    EXPECT_EQ(Bytes(decoded.begin(), decoded.end()), data);

    // A longer length field and a byte string in chunks say the same.
    Bytes wide = {0x59, 0x00, 0x25};
    // 0x59 announces a two-byte length, 0x0025 = 37, where the shortest form is 0x58 0x25.
    wide.insert(wide.end(), data.begin(), data.end());
    EXPECT_EQ(QD::decodeFIDOAuthenticatorData(wide.data(), wide.size()), decoded);
    // 0x5f opens a string of unstated length and 0x45 a chunk of 5 bytes. The next chunk has 32,
    // making 37 in all, and 0xff closes the string.
    Bytes chunked = {0x5f, 0x45};
    chunked.insert(chunked.end(), data.begin(), data.begin() + 5);
    chunked.push_back(0x58);
    chunked.push_back(32);
    chunked.insert(chunked.end(), data.begin() + 5, data.end());
    chunked.push_back(0xff);
    EXPECT_EQ(QD::decodeFIDOAuthenticatorData(chunked.data(), chunked.size()), decoded);

    // These are well-formed byte strings of the wrong length, including both neighbours of 37.
    // They end in a std::runtime_error, whereas malformed CBOR or another type ends in the JSON
    // library's own exception, which this catch would not take.
    for (std::size_t size : {0u, 36u, 38u, 200u}) {
        const Bytes cbor = cborBytes(authenticatorData(size));
        try {
            QD::decodeFIDOAuthenticatorData(cbor.data(), cbor.size());
            ADD_FAILURE() << size << " bytes accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid authenticator data received from token");
        }
    }

    Bytes trailing = cborBytes(data);
    trailing.push_back(0);
    // 0xd8 0x40 puts tag 64 in front of an otherwise valid string. The text below has the right
    // length of 37 but the wrong type.
    Bytes tagged = {0xd8, 0x40};
    const Bytes plain = cborBytes(data);
    tagged.insert(tagged.end(), plain.begin(), plain.end());
    const Bytes cut(plain.begin(), plain.end() - 1);
    const Bytes text = nlohmann::json::to_cbor(std::string(37, 'a'));
    const Bytes number = nlohmann::json::to_cbor(37);
    for (const Bytes& malformed : {trailing, tagged, cut, text, number, Bytes{}}) {
        EXPECT_THROW(QD::decodeFIDOAuthenticatorData(malformed.data(), malformed.size()),
                     nlohmann::json::exception);
    }
}

Bytes derOf(const Bytes& r, const Bytes& s) {
    ECDSA_SIG* signature = ECDSA_SIG_new();
    BIGNUM* rn = BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr);
    BIGNUM* sn = BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr);
    // The signature takes ownership of both numbers here, so they must not be freed separately.
    // i2d_ECDSA_SIG allocates the output because der is null, and that buffer needs OPENSSL_free.
    ECDSA_SIG_set0(signature, rn, sn);
    unsigned char* der = nullptr;
    const int length = i2d_ECDSA_SIG(signature, &der);
    Bytes out(der, der + length);
    OPENSSL_free(der);
    ECDSA_SIG_free(signature);
    return out;
}

TEST(FIDOSignatureTest, DecodesIntoRightAlignedHalvesAndRefusesWhatDoesNotFit) {
    Bytes r(32, 0x11);
    Bytes s(32, 0x22);
    r[0] = 0xf0;  // DER adds a zero byte in front of it
    auto decoded = QD::decodeFIDOSignature(derOf(r, s).data(), derOf(r, s).size());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(Bytes(decoded->begin(), decoded->begin() + 32), r);
    EXPECT_EQ(Bytes(decoded->begin() + 32, decoded->end()), s);

    // DER stores integers without leading zeros, so a short r must be padded on the left: two
    // bytes land at 32 - 2 = 30 and 31.
    const Bytes shortR = {0x05, 0x06};
    decoded = QD::decodeFIDOSignature(derOf(shortR, s).data(), derOf(shortR, s).size());
    ASSERT_TRUE(decoded);
    Bytes expected(32, 0);
    expected[30] = 0x05;
    expected[31] = 0x06;
    EXPECT_EQ(Bytes(decoded->begin(), decoded->begin() + 32), expected);

    const Bytes valid = derOf(r, s);
    Bytes trailing = valid;
    trailing.push_back(0);
    const Bytes cut(valid.begin(), valid.end() - 1);
    // With 0x7f in front no sign byte is added, so all 33 bytes belong to the value and cannot fit
    // into a 32-byte half.
    const Bytes tooLong = derOf(Bytes(33, 0x7f), s);
    const Bytes negative = {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0xff};  // s = -1
    // The last entry is an empty sequence, valid DER but without r and s. Each of these must give
    // an empty result, not an exception.
    for (const Bytes& bad : {trailing, cut, tooLong, negative, Bytes{}, Bytes{0x30, 0x00}}) {
        EXPECT_FALSE(QD::decodeFIDOSignature(bad.data(), bad.size()));
    }
}

}  // namespace
