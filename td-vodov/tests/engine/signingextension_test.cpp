#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/extensions.h"
#include "testkit/fakeidentity.h"
#include "tindrel/engine/handshakeerror.h"
#include "tindrel/engine/protocol.h"
#include "tindrel/engine/signingextension.h"

namespace {

using QD::CheckedSigningExtension;
using QD::HandshakeError;
using QD::PacketBuffer;
using QD::Crypto::Secp256R1::EVPKey;
using QD::Crypto::Secp256R1::KeyPair;
using QD::Crypto::Secp256R1::generateKeyPair;
using QD::Testkit::ExtensionKeys;

constexpr std::uint64_t kNowSeconds = 1'700'000'000;
constexpr std::int64_t kNowMicros = static_cast<std::int64_t>(kNowSeconds) * 1'000'000;
constexpr std::int64_t kHourMicros = 3'600'000'000;

// The keys are made once: signing is what the table exercises, not key generation.
const KeyPair& sessionKey() {
    static const KeyPair key = generateKeyPair();
    return key;
}
const KeyPair& registrationKey() {
    static const KeyPair key = generateKeyPair();
    return key;
}
const KeyPair& otherKey() {
    static const KeyPair key = generateKeyPair();
    return key;
}

ExtensionKeys keys() { return {sessionKey().public_key, registrationKey().private_key}; }

struct Outcome {
    std::optional<CheckedSigningExtension> result;
    std::optional<std::uint32_t> code;  // HandshakeError
    std::string other;                  // text of any other exception
    std::size_t position = 0;           // cursor afterwards
};

// Checks `block` behind a 3-byte prefix (the cursor starts on the block) with `trailing` extra
// bytes after it, with `registered` as the given key object when there is one, else as bytes.
Outcome checkOnce(const std::vector<std::uint8_t>& block, std::int64_t last, std::int64_t now,
                  const QD::Crypto::Secp256R1::PublicKey& registered, const EVPKey* object,
                  std::size_t trailing) {
    std::vector<std::uint8_t> bytes = {0xaa, 0xbb, 0xcc};
    bytes.insert(bytes.end(), block.begin(), block.end());
    bytes.insert(bytes.end(), trailing, 0x5a);
    PacketBuffer buffer(bytes.data(), bytes.size(), [](std::uint8_t*) {});
    buffer.skip(3);
    Outcome outcome;
    try {
        outcome.result = object ? QD::checkSigningExtension(buffer, registered, *object, last, now)
                                : QD::checkSigningExtension(buffer, registered, last, now);
    } catch (const HandshakeError& e) {
        outcome.code = e.code();
    } catch (const std::exception& e) {
        outcome.other = e.what();
    }
    outcome.position = buffer.position();
    return outcome;
}

// The check with the registered key as bytes; the same check with the key as a prebuilt object
// must come to the same outcome, which is compared here for every case.
Outcome check(std::vector<std::uint8_t> block, std::int64_t last, std::int64_t now,
              const QD::Crypto::Secp256R1::PublicKey& registered = registrationKey().public_key,
              std::size_t trailing = 0) {
    const Outcome outcome = checkOnce(block, last, now, registered, nullptr, trailing);
    // A key that is no point of the curve has no object: the empty one falls back to the bytes.
    EVPKey object;
    try {
        object = EVPKey::fromPublicKey(registered);
    } catch (const std::runtime_error&) {
    }
    const Outcome withObject = checkOnce(block, last, now, registered, &object, trailing);
    EXPECT_EQ(withObject.code, outcome.code);
    EXPECT_EQ(withObject.other, outcome.other);
    EXPECT_EQ(withObject.position, outcome.position);
    EXPECT_EQ(withObject.result.has_value(), outcome.result.has_value());
    if (withObject.result && outcome.result) {
        EXPECT_EQ(withObject.result->key, outcome.result->key);
        EXPECT_EQ(withObject.result->timestamp_us, outcome.result->timestamp_us);
        // Only the registered key comes back with its object: the session key of an extension
        // has to be built by the caller.
        EXPECT_EQ(withObject.result->key_object.get(), outcome.result->timestamp_us ? nullptr : object.get());
        EXPECT_FALSE(outcome.result->key_object);
    }
    return outcome;
}

struct Case {
    const char* name;
    std::uint8_t type;
    std::uint64_t timestamp;  // as written into the extension
    std::int64_t last;        // highest accepted so far, microseconds
    std::int64_t now;         // receiver's clock, microseconds
    bool forged;              // signed by a key other than the registered one
    std::optional<std::uint32_t> code;  // expected error; accepted when empty
    std::int64_t acceptedMicros;        // expected stored time stamp when accepted
};

class SigningExtensionCheck : public ::testing::TestWithParam<Case> {};

TEST_P(SigningExtensionCheck, Table) {
    const Case& c = GetParam();
    ExtensionKeys k = keys();
    if (c.forged) {
        k.registration_key = otherKey().private_key;
    }
    const Outcome outcome = check(QD::Testkit::makeExtensionBlock(c.type, k, c.timestamp), c.last,
                                  c.now, registrationKey().public_key, 5);
    EXPECT_EQ(outcome.other, "");
    if (c.code) {
        EXPECT_FALSE(outcome.result.has_value());
        EXPECT_EQ(outcome.code, c.code);
        return;
    }
    ASSERT_TRUE(outcome.result.has_value()) << "code " << outcome.code.value_or(99);
    EXPECT_EQ(outcome.result->key, sessionKey().public_key);
    EXPECT_EQ(outcome.result->timestamp_us, c.acceptedMicros);
    // The cursor is after the block; trailing bytes are not read.
    EXPECT_EQ(outcome.position, 3 + 1 + QD::Protocol::signingExtensionSize(c.type));
}

constexpr std::uint64_t kHourAheadSeconds = kNowSeconds + 3600;

INSTANTIATE_TEST_SUITE_P(
    Extensions, SigningExtensionCheck,
    ::testing::Values(
        Case{"Fido", 1, kNowSeconds, 0, kNowMicros, false, {}, kNowMicros},
        Case{"App", 2, kNowSeconds, 0, kNowMicros, false, {}, kNowMicros},
        Case{"Sso", 3, kNowSeconds, 0, kNowMicros, false, {}, kNowMicros},
        Case{"FidoForged", 1, kNowSeconds, 0, kNowMicros, true, 7, 0},
        Case{"AppForged", 2, kNowSeconds, 0, kNowMicros, true, 7, 0},
        Case{"SsoForged", 3, kNowSeconds, 0, kNowMicros, true, 7, 0},
        // Every unit of the time stamp comes out in seconds.
        Case{"Milliseconds", 2, kNowSeconds * 1000 + 999, 0, kNowMicros, false, {}, kNowMicros},
        Case{"Microseconds", 2, kNowSeconds * 1000000 + 999999, 0, kNowMicros, false, {}, kNowMicros},
        Case{"Nanoseconds", 2, kNowSeconds * 1000000000 + 1, 0, kNowMicros, false, {}, kNowMicros},
        Case{"ExactlyAnHourAhead", 1, kHourAheadSeconds, 0, kNowMicros, false, {},
             kNowMicros + kHourMicros},
        Case{"AnHourAndASecondAhead", 1, kHourAheadSeconds + 1, 0, kNowMicros, false, 8, 0},
        Case{"AnHourAndAMicrosecondAhead", 3, kHourAheadSeconds, 0, kNowMicros - 1, false, 8, 0},
        Case{"AnHourAheadInMilliseconds", 2, kHourAheadSeconds * 1000, 0, kNowMicros, false, {},
             kNowMicros + kHourMicros},
        // Fractions of a second are cut off before the comparison.
        Case{"AnHourAndAMillisecondAhead", 2, kHourAheadSeconds * 1000 + 1, 0, kNowMicros, false, {},
             kNowMicros + kHourMicros},
        Case{"AnHourAndASecondInMilliseconds", 2, (kHourAheadSeconds + 1) * 1000, 0, kNowMicros,
             false, 8, 0},
        // Older than the last one accepted from this peer; equal is fine; a new peer takes any age.
        Case{"Older", 2, kNowSeconds - 1, kNowMicros, kNowMicros, false, 9, 0},
        Case{"Equal", 2, kNowSeconds, kNowMicros, kNowMicros, false, {}, kNowMicros},
        Case{"NewPeerAnyAge", 3, 1, 0, kNowMicros, false, {}, 1'000'000},
        Case{"Zero", 2, 0, 0, kNowMicros, false, {}, 0},
        // A stale stamp that the registered key did not sign is a forgery, not an expiry.
        Case{"ForgedStale", 2, kNowSeconds - 100, kNowMicros, kNowMicros, true, 7, 0},
        Case{"ForgedFuture", 1, kNowSeconds + 7200, 0, kNowMicros, true, 7, 0},
        // Stamps of 2^63 and more are refused outright, never wrapped into the past.
        Case{"TwoToThe63", 2, 1ULL << 63, kNowMicros, kNowMicros, false, 8, 0},
        Case{"AllOnes", 3, ~0ULL, kNowMicros, kNowMicros, false, 8, 0},
        Case{"LargestSigned", 2, (1ULL << 63) - 1, 0, kNowMicros, false, 8, 0}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(SigningExtension, AbsentBlockGivesTheRegisteredKey) {
    const Outcome outcome = check({}, kNowMicros, kNowMicros);
    ASSERT_TRUE(outcome.result.has_value());
    EXPECT_EQ(outcome.result->key, registrationKey().public_key);
    EXPECT_FALSE(outcome.result->timestamp_us.has_value());
    EXPECT_EQ(outcome.position, 3u);
}

TEST(SigningExtension, UnknownTypes) {
    for (int type : {0, 4, 255}) {
        std::vector<std::uint8_t> block(200, 0);
        block[0] = static_cast<std::uint8_t>(type);
        EXPECT_EQ(check(block, 0, kNowMicros).code, 6u) << type;
    }
}

TEST(SigningExtension, TooShort) {
    for (std::uint8_t type : {1, 2, 3}) {
        std::vector<std::uint8_t> block = QD::Testkit::makeExtensionBlock(type, keys(), kNowSeconds);
        block.pop_back();
        const Outcome outcome = check(block, 0, kNowMicros);
        EXPECT_FALSE(outcome.result.has_value());
        EXPECT_EQ(outcome.other, "Not enough space in PacketBuffer") << int(type);
    }
    EXPECT_EQ(check({1}, 0, kNowMicros).other, "Not enough space in PacketBuffer");
}

// Any change to the signed bytes, including the eight issuer bytes of type 3 and the authenticator
// data of type 1, or to the signature breaks the signature.
TEST(SigningExtension, EveryCoveredByteCounts) {
    struct Probe {
        std::uint8_t type;
        std::size_t offset;  // within the extension
    };
    for (const Probe probe : {Probe{1, 0}, Probe{1, 70}, Probe{1, 72}, Probe{1, 108}, Probe{1, 172},
                              Probe{2, 0}, Probe{2, 71}, Probe{2, 135}, Probe{3, 0}, Probe{3, 7},
                              Probe{3, 79}, Probe{3, 143}}) {
        std::vector<std::uint8_t> block = QD::Testkit::makeExtensionBlock(probe.type, keys(), kNowSeconds);
        block[1 + probe.offset] ^= 0x01;
        EXPECT_EQ(check(block, 0, kNowMicros).code, 7u)
            << "type " << int(probe.type) << " offset " << probe.offset;
    }
}

// The session key vouched for is what comes back, and it differs from the key that signed.
TEST(SigningExtension, ReturnsTheVouchedSessionKey) {
    QD::Testkit::FakeIdentity identity(QD::Protocol::NodeId("0000000000000001"),
                                       QD::Protocol::NodeId("00000000000000ff"), 3);
    std::vector<std::uint8_t> block = {identity.extension()};
    block.insert(block.end(), identity.extensionData(),
                 identity.extensionData() + identity.extensionSize());
    const Outcome outcome = check(block, 0, QD::systemTimeMicros(),
                                  identity.registrationKeyPair().public_key);
    ASSERT_TRUE(outcome.result.has_value()) << outcome.other << outcome.code.value_or(99);
    EXPECT_EQ(outcome.result->key, identity.signingKey().public_key);
    EXPECT_NE(outcome.result->key, identity.registrationKeyPair().public_key);
}

// A registered key that is not a point on the curve never accepts anything.
TEST(SigningExtension, InvalidRegisteredKeyAcceptsNothing) {
    const Outcome outcome = check(QD::Testkit::makeExtensionBlock(2, keys(), kNowSeconds), 0,
                                  kNowMicros, QD::Crypto::Secp256R1::PublicKey());
    EXPECT_FALSE(outcome.result.has_value());
    EXPECT_TRUE(outcome.code == 7u || !outcome.other.empty());
}

TEST(SigningExtension, NormalisesToSeconds) {
    EXPECT_EQ(QD::normaliseExtensionTimestamp(1'700'000'000ULL), 1'700'000'000ULL);
    EXPECT_EQ(QD::normaliseExtensionTimestamp(1'700'000'000'000ULL), 1'700'000'000ULL);
    EXPECT_EQ(QD::normaliseExtensionTimestamp(1'700'000'000'000'000'000ULL), 1'700'000'000ULL);
    EXPECT_EQ(QD::normaliseExtensionTimestamp(1'000'000'000'000ULL), 1'000'000'000'000ULL);
    EXPECT_EQ(QD::normaliseExtensionTimestamp(1'000'000'000'001ULL), 1'000'000'000ULL);
}

}  // namespace
