// The TXT record of one orchestrator, the address checks and the record signature.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qd/crypto.h"
#include "tindrel/host/orchestratorrecord.h"

namespace {

using QD::IPv4Address;
using QD::IPv6Address;
using QD::OrchestratorRecord;
using QD::TransportAddress;
using QD::Crypto::Secp256R1::PublicKey;
using QD::Crypto::Secp256R1::Signature;

const std::string kKey(128, 'a');
const std::string kSignature(128, 'b');

struct RecordCase {
    const char* what;
    std::vector<std::string> texts;
    std::optional<std::uint16_t> port;  // empty: the record is not readable
};

TEST(OrchestratorRecordTest, TextsArePairsAndAllThreeAreRequired) {
    const std::string key = "key=" + kKey;
    const std::string signature = "signature=" + kSignature;
    const std::vector<RecordCase> cases = {
        {"complete", {"port=51820", key, signature}, 51820},
        {"any order, other texts ignored", {signature, "note=x", "plain text", key, "port=1"}, 1},
        {"the later port wins", {"port=1000", key, signature, "port=2000"}, 2000},
        {"the later of two bad ports wins too", {"port=1000", "port=abc", key, signature}, std::nullopt},
        {"highest port", {"port=65535", key, signature}, 65535},
        {"leading zeros", {"port=00080", key, signature}, 80},
        {"an empty last piece does not count", {"port=4500=", key, signature}, 4500},
        {"missing port", {key, signature}, std::nullopt},
        {"missing key", {"port=1", signature}, std::nullopt},
        {"missing signature", {"port=1", key}, std::nullopt},
        {"empty value is no pair", {"port=1", "key=", "", signature}, std::nullopt},
        {"an empty key= after a good one is ignored", {"port=1", key, "key=", signature}, 1},
        {"two separators is no pair", {"port=1", "key=" + kKey + "=x", signature}, std::nullopt},
        {"names are case-sensitive", {"Port=1", key, signature}, std::nullopt},
        {"port out of range", {"port=70000", key, signature}, std::nullopt},
        {"port zero", {"port=0", key, signature}, std::nullopt},
        {"port with a sign", {"port=+80", key, signature}, std::nullopt},
        {"port with blanks", {"port= 80", key, signature}, std::nullopt},
        {"port with trailing text", {"port=80x", key, signature}, std::nullopt},
        {"port not a number", {"port=abc", key, signature}, std::nullopt},
        {"short key", {"port=1", "key=" + kKey.substr(1), signature}, std::nullopt},
        {"key not hex", {"port=1", "key=" + std::string(128, 'g'), signature}, std::nullopt},
        {"long signature", {"port=1", key, signature + "00"}, std::nullopt},
    };
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<OrchestratorRecord> record = OrchestratorRecord::parse(c.texts);
        ASSERT_EQ(record.has_value(), c.port.has_value());
        if (record) {
            EXPECT_EQ(record->port, *c.port);
            EXPECT_EQ(record->key, PublicKey(kKey));
            EXPECT_EQ(record->signature, Signature(kSignature));
        }
    }
}

TEST(OrchestratorRecordTest, HexIsReadInEitherCase) {
    const std::string upper = "ABCDEF0123456789" + std::string(112, 'F');
    const auto record = OrchestratorRecord::parse({"port=9", "key=" + upper, "signature=" + upper});
    ASSERT_TRUE(record);
    EXPECT_EQ(record->key.toString(), "abcdef0123456789" + std::string(112, 'f'));
}

TEST(OrchestratorRecordTest, OnlyReachableAddressesAreUsable) {
    struct Case {
        TransportAddress address;
        bool usable;
    };
    const std::vector<Case> cases = {
        {TransportAddress(IPv4Address("192.0.2.7"), 51820), true},
        {TransportAddress(IPv4Address("127.0.0.1"), 1), true},
        {TransportAddress(IPv4Address("223.255.255.255"), 1), true},
        {TransportAddress(IPv4Address("192.0.2.7"), 0), false},
        {TransportAddress(IPv4Address("0.0.0.0"), 4500), false},
        {TransportAddress(IPv4Address("0.1.2.3"), 4500), false},
        {TransportAddress(IPv4Address("224.0.0.1"), 4500), false},
        {TransportAddress(IPv4Address("239.255.255.250"), 4500), false},
        {TransportAddress(IPv4Address("240.0.0.1"), 4500), false},
        {TransportAddress(IPv4Address("255.255.255.255"), 4500), false},
        {TransportAddress(IPv6Address("2001:db8::1"), 4500), true},
        {TransportAddress(IPv6Address("::1"), 4500), true},
        {TransportAddress(IPv6Address("::"), 4500), false},
        {TransportAddress(IPv6Address("ff02::1"), 4500), false},
        {TransportAddress(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address.toString());
        EXPECT_EQ(OrchestratorRecord::usableAddress(c.address), c.usable);
    }
}

TEST(OrchestratorRecordTest, SignatureBindsNetworkIdAndKey) {
    using namespace QD::Crypto;
    // A lighthouse key pair made for this test: a test fixture, not a key of any network.
    const Secp256R1::KeyPair lighthouseFixture = Secp256R1::generateKeyPair();
    const QD::Protocol::NodeId network("0123456789abcdef");
    QD::NodeMeta orchestrator;
    orchestrator.id = QD::Protocol::NodeId("a1b2c3d4e5f60718");
    orchestrator.public_key = Secp256R1::generateKeyPair().public_key;
    orchestrator.transport_address = TransportAddress(IPv4Address("192.0.2.7"), 51820);

    // The signed message: network id, node id, public key, as they are held.
    std::string message;
    message.append(reinterpret_cast<const char*>(network.data()), 8);
    message.append(reinterpret_cast<const char*>(orchestrator.id.data()), 8);
    message.append(reinterpret_cast<const char*>(orchestrator.public_key.data()), 64);
    const SHA256::Hash digest = SHA256::hash(message.data(), message.size());
    const Signature signature = Secp256R1::sign(lighthouseFixture.private_key, digest.data(), digest.size());

    EXPECT_TRUE(QD::verifyLighthouseOrchestrator(network, orchestrator, signature,
                                                 lighthouseFixture.public_key));

    // The transport address is not part of what is signed.
    QD::NodeMeta moved = orchestrator;
    moved.transport_address = TransportAddress(IPv4Address("198.51.100.1"), 1);
    EXPECT_TRUE(QD::verifyLighthouseOrchestrator(network, moved, signature, lighthouseFixture.public_key));

    // Everything that is signed counts.
    QD::NodeMeta otherId = orchestrator;
    otherId.id[7] ^= 1;
    EXPECT_FALSE(QD::verifyLighthouseOrchestrator(network, otherId, signature, lighthouseFixture.public_key));
    QD::NodeMeta otherKey = orchestrator;
    otherKey.public_key = Secp256R1::generateKeyPair().public_key;
    EXPECT_FALSE(QD::verifyLighthouseOrchestrator(network, otherKey, signature, lighthouseFixture.public_key));
    EXPECT_FALSE(QD::verifyLighthouseOrchestrator(QD::Protocol::NodeId("0123456789abcdee"), orchestrator,
                                                  signature, lighthouseFixture.public_key));
    EXPECT_FALSE(QD::verifyLighthouseOrchestrator(network, orchestrator, signature,
                                                  Secp256R1::generateKeyPair().public_key));

    // A lighthouse key that is no point of the curve cannot check anything.
    EXPECT_THROW(QD::verifyLighthouseOrchestrator(network, orchestrator, signature, PublicKey()),
                 std::runtime_error);
}

}  // namespace
