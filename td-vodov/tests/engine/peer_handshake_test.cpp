// The signed handshake of a node, driven byte by byte by a scripted remote node over a recording
// transport: session keys and their direction, the checks of Hello and KeyExchange and of the
// signing extension, registrations and HandshakeErrors, and the pacing of repeated messages.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testkit/extensions.h"
#include "testkit/logcapture.h"
#include "testkit/testnode.h"
#include "testkit/wirenode.h"
#include "tindrel/engine/handshakeerror.h"

namespace {

using namespace std::chrono_literals;
using namespace QD::Testkit;
using QD::Node;
using QD::Peer;
using QD::TransportAddress;
using QD::Protocol::MsgType;
using QD::Protocol::Unauthenticated;

const TransportAddress kWireAddress(QD::IPv4Address("192.0.2.7"), 41000);

std::uint64_t wordOf(const Bytes& datagram) { return WireNode::header(datagram).word.get(); }

// A node under test on a fake clock and a recording transport, with the clock's first second
// already on the loop's coarse clock.
class HandshakeTest : public ::testing::Test {
protected:
    void SetUp() override { advance(loop, clock, 0s); }

    std::unique_ptr<TestNode> makeNode(Node::Role role, std::uint64_t id, std::uint8_t extension = 0) {
        return std::make_unique<TestNode>(loop, role, nodeId(id), extension, TestNode::Transport::Fake);
    }

    // Publishes `wire` in the node's directory (orchestrator flag as given).
    static void know(TestNode& node, const WireNode& wire, bool orchestrator = false) {
        node.node().orchestrationClient().publishNodeMeta({{wire.id(), wire.meta(orchestrator)}});
    }

    static std::vector<Bytes> sentBy(TestNode& node) {
        std::vector<Bytes> out;
        for (auto& datagram : node.fakeTransport()->take()) {
            out.push_back(std::move(datagram.bytes));
        }
        return out;
    }

    QD::Test::ManualClock clock;
    QD::EventLoop loop{clock};
    LogCapture log;
};

// ---- Session keys ------------------------------------------------------------------------------

struct DirectionCase {
    std::uint64_t node;
    std::uint64_t remote;
    const char* node_sends;  // the info label of the node's sending key
};

void PrintTo(const DirectionCase& c, std::ostream* out) {
    *out << std::hex << "node " << c.node << ", remote " << c.remote << ", node sends " << c.node_sends;
}

class SessionKeyDirection : public HandshakeTest, public ::testing::WithParamInterface<DirectionCase> {};

// The remote opens with Hello; the node answers, both derive keys, and frames in both directions
// open only with the labels of the id rule. A successful exchange also shows the keys agree.
TEST_P(SessionKeyDirection, KeysFollowTheIdRule) {
    const DirectionCase c = GetParam();
    auto node = makeNode(Node::Role::Orchestrator, c.node);
    WireNode wire(nodeId(c.remote));
    know(*node, wire);
    FakeTransport& transport = *node->fakeTransport();

    transport.deliver(kWireAddress, wire.hello());
    std::vector<Bytes> sent = sentBy(*node);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(wordOf(sent[0]), 1u);  // KeyExchange, at once
    const QD::Protocol::KeyExchangeMsg answer = WireNode::keyExchangeOf(sent[0]);
    EXPECT_EQ(answer.echoed_challenge, wire.challenge);
    EXPECT_TRUE(signedBy(answer.signature, node->identity().signingKey().public_key, &answer, 128));
    EXPECT_EQ(node->stateOf(wire.id()), Peer::State::Disconnected);

    const std::string nodeSends = c.node_sends;
    const char* nodeReceives = nodeSends == "dir1" ? "dir2" : "dir1";
    wire.deriveKeys(answer.ephemeral_key, nodeReceives, c.node_sends);
    transport.deliver(kWireAddress, wire.keyExchange(answer.challenge));
    EXPECT_EQ(node->stateOf(wire.id()), Peer::State::SendingKeyExchange);
    sent = sentBy(*node);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(wordOf(sent[0]), 1u);
    const WireNode::Opened first = wire.open(sent[1]);
    EXPECT_EQ(first.counter, 16u);  // the first frame of a session
    EXPECT_EQ(first.type, MsgType::KeepAlive);
    EXPECT_EQ(keepAliveValue(first.payload), 0u);

    transport.deliver(kWireAddress, wire.frame(16, MsgType::KeepAlive, keepAlivePayload(65)));
    EXPECT_EQ(node->stateOf(wire.id()), Peer::State::Connected);
    sent = sentBy(*node);
    ASSERT_EQ(sent.size(), 1u);
    const WireNode::Opened reply = wire.open(sent[0]);
    EXPECT_EQ(reply.counter, 17u);
    EXPECT_EQ(reply.type, MsgType::KeepAliveReply);
    EXPECT_EQ(keepAliveValue(reply.payload), 65u);
    EXPECT_EQ(node->peer(wire.id())->transportAddress(), kWireAddress);
}

INSTANTIATE_TEST_SUITE_P(
    Ids, SessionKeyDirection,
    ::testing::Values(DirectionCase{0x10, 0x20, "dir2"},  // remote greater
                      DirectionCase{0x20, 0x10, "dir1"},  // remote lower
                      DirectionCase{0x10, 0x10, "dir2"},  // equal counts as greater
                      // Compared byte by byte from the first byte, not as a little-endian number.
                      DirectionCase{0x00000000000000ff, 0x0100000000000000, "dir2"}));

TEST_F(HandshakeTest, RepeatedRemoteKeyChangesNothingAndOnlyProbes) {
    auto node = makeNode(Node::Role::Orchestrator, 1);
    WireNode wire(nodeId(2));
    know(*node, wire);
    FakeTransport& transport = *node->fakeTransport();
    transport.deliver(kWireAddress, wire.hello());
    const auto answer = WireNode::keyExchangeOf(sentBy(*node).at(0));
    wire.deriveKeys(answer.ephemeral_key, "dir1", "dir2");
    transport.deliver(kWireAddress, wire.keyExchange(answer.challenge));
    ASSERT_EQ(sentBy(*node).size(), 2u);
    transport.deliver(kWireAddress, wire.frame(16, MsgType::KeepAlive, keepAlivePayload(70)));
    ASSERT_EQ(node->stateOf(wire.id()), Peer::State::Connected);
    sentBy(*node);

    // The same ephemeral key again (for example the remote's repetition): no new keys, no new
    // state, only a KeepAlive that the existing keys open. The Hello that asks for the node's
    // challenge has one of its own, as a peer's next Hello always has.
    QD::Crypto::randomizeBuffer(wire.challenge.data(), wire.challenge.size());
    transport.deliver(kWireAddress, wire.hello());
    const auto again = WireNode::keyExchangeOf(sentBy(*node).at(0));
    transport.deliver(kWireAddress, wire.keyExchange(again.challenge));
    EXPECT_EQ(node->stateOf(wire.id()), Peer::State::Connected);
    const std::vector<Bytes> sent = sentBy(*node);
    ASSERT_EQ(sent.size(), 1u);
    const WireNode::Opened probe = wire.open(sent[0]);
    EXPECT_EQ(probe.type, MsgType::KeepAlive);
    EXPECT_EQ(probe.counter, 18u);
}

// ---- Rejections --------------------------------------------------------------------------------

TEST_F(HandshakeTest, HelloRejections) {
    struct Case {
        const char* name;
        std::function<Bytes(WireNode&)> hello;
        std::uint32_t code;
    };
    const std::vector<Case> cases = {
        {"bad challenge signature",
         [](WireNode& w) {
             Bytes d = w.hello();
             d[16 + 40] ^= 0x01;
             return d;
         },
         QD::HandshakeError::kHelloSignature},
        {"extension type 0",
         [](WireNode& w) {
             w.extension_block[0] = 0;
             return w.hello();
         },
         QD::HandshakeError::kUnknownExtension},
        {"extension type 4",
         [](WireNode& w) {
             w.extension_block[0] = 4;
             return w.hello();
         },
         QD::HandshakeError::kUnknownExtension},
        {"extension signed by another key",
         [](WireNode& w) {
             const WireNode other(QD::Testkit::nodeId(99), 2);
             w.extension_block = other.extension_block;
             return w.hello();
         },
         QD::HandshakeError::kExtensionSignature},
        // Two hours ahead: no delay before the check brings it back under the hour. The exact
        // boundary is the signing extension's own test, with a fixed clock.
        {"extension two hours ahead",
         [](WireNode& w) {
             w.setExtension(2, unixSeconds() + 2 * 3600);
             return w.hello();
         },
         QD::HandshakeError::kExtensionFromFuture},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto node = makeNode(Node::Role::Orchestrator, 1);
        WireNode wire(nodeId(2), 2);
        know(*node, wire);
        log.clear();
        node->fakeTransport()->deliver(kWireAddress, c.hello(wire));
        EXPECT_EQ(log.count("Warning", std::string("Handshake error: ") + QD::HandshakeError::text(c.code)), 1u);
        EXPECT_EQ(node->fakeTransport()->sentCount(), 0u);
    }
}

TEST_F(HandshakeTest, HelloWithoutRegisteredKeyIsRefusedSilently) {
    auto node = makeNode(Node::Role::Orchestrator, 1);
    WireNode wire(nodeId(2));
    QD::NodeMeta meta = wire.meta(false);
    meta.public_key = {};
    node->node().orchestrationClient().publishNodeMeta({{wire.id(), meta}});
    node->fakeTransport()->deliver(kWireAddress, wire.hello());
    EXPECT_TRUE(log.contains("Warning", "Received Hello but no public key has been set"));
    EXPECT_EQ(node->fakeTransport()->sentCount(), 0u);
}

// A peer keeps its registered key's object between handshakes; a new key replaces it at once: the
// old key's Hellos are refused from then on and the new key's accepted, and back again.
TEST_F(HandshakeTest, ChangedRegisteredKeyIsTheOneThatVerifies) {
    struct Case {
        std::uint8_t extension;
        std::uint32_t code;  // for a Hello under a key other than the registered one
    };
    for (const Case c : {Case{0, QD::HandshakeError::kHelloSignature}, Case{2, QD::HandshakeError::kExtensionSignature}}) {
        SCOPED_TRACE(int(c.extension));
        auto node = makeNode(Node::Role::Orchestrator, 1);
        FakeTransport& transport = *node->fakeTransport();
        WireNode first(nodeId(2), c.extension);
        WireNode second(nodeId(2), c.extension);
        // Accepted: the Hello is answered with a KeyExchange. Refused: nothing is answered.
        const auto answers = [&](WireNode& wire) {
            sentBy(*node);
            transport.deliver(kWireAddress, wire.hello());
            const std::vector<Bytes> sent = sentBy(*node);
            if (sent.empty()) {
                return false;
            }
            EXPECT_EQ(sent.size(), 1u);
            EXPECT_EQ(wordOf(sent[0]), static_cast<std::uint64_t>(Unauthenticated::KeyExchange));
            return true;
        };

        know(*node, first);
        EXPECT_TRUE(answers(first));
        EXPECT_TRUE(answers(first));  // the kept object verifies again
        log.clear();
        EXPECT_FALSE(answers(second));
        EXPECT_EQ(log.count("Warning", std::string("Handshake error: ") + QD::HandshakeError::text(c.code)), 1u);
        node->node().setPeerPublicKey(second.id(), second.registeredKey());
        EXPECT_FALSE(answers(first));
        EXPECT_TRUE(answers(second));
        node->node().setPeerPublicKey(first.id(), first.registeredKey());
        EXPECT_TRUE(answers(first));
        EXPECT_FALSE(answers(second));
    }
}

// A KeyExchange sent again with the same signed bytes carries the signature made the first time;
// a new challenge is signed anew. Every one verifies under the node's signing key.
TEST_F(HandshakeTest, RepeatedKeyExchangeIsSignedOnce) {
    auto node = makeNode(Node::Role::Orchestrator, 1);
    WireNode wire(nodeId(2));
    know(*node, wire);
    FakeTransport& transport = *node->fakeTransport();
    const auto answer = [&] {
        transport.deliver(kWireAddress, wire.hello());
        const std::vector<Bytes> sent = sentBy(*node);
        EXPECT_EQ(sent.size(), 1u);
        const auto message = WireNode::keyExchangeOf(sent.at(0));
        EXPECT_TRUE(signedBy(message.signature, node->identity().signingKey().public_key, &message,
                             offsetof(QD::Protocol::KeyExchangeMsg, signature)));
        return message;
    };
    const auto first = answer();
    const auto again = answer();
    EXPECT_EQ(again.challenge, first.challenge);
    EXPECT_EQ(again.ephemeral_key, first.ephemeral_key);
    EXPECT_EQ(again.signature, first.signature);

    wire.challenge.data()[0] ^= 0x01;  // another remote challenge: other signed bytes
    const auto other = answer();
    EXPECT_EQ(other.echoed_challenge, wire.challenge);
    EXPECT_NE(other.signature, first.signature);
}

TEST_F(HandshakeTest, ExtensionTimestampsInEveryUnitAndTheOneHourLead) {
    const std::uint64_t seconds = unixSeconds();
    // The same second in seconds, milliseconds, microseconds and nanoseconds: all accepted, as
    // none is older than the one before. A Hello a second, as a peer sends them, so that each is
    // answered.
    const std::uint64_t stamps[] = {seconds, seconds * 1000, seconds * 1'000'000, seconds * 1'000'000'000};
    auto node = makeNode(Node::Role::Orchestrator, 1);
    WireNode wire(nodeId(2), 3);
    know(*node, wire);
    for (const std::uint64_t stamp : stamps) {
        SCOPED_TRACE(stamp);
        wire.setExtension(3, stamp);
        node->fakeTransport()->deliver(kWireAddress, wire.hello());
        ASSERT_EQ(sentBy(*node).size(), 1u);
        advance(loop, clock, 1s);
    }
    wire.setExtension(3, seconds + 3600);
    node->fakeTransport()->deliver(kWireAddress, wire.hello());
    EXPECT_EQ(sentBy(*node).size(), 1u);
    EXPECT_FALSE(log.contains("Warning", "Handshake error"));
}

// An extension older than the last one accepted ends the other device's session with a signed
// HandshakeError, at most once a second.
TEST_F(HandshakeTest, ExpiredExtensionIsAnsweredWithASignedHandshakeError) {
    auto node = makeNode(Node::Role::Orchestrator, 1);
    WireNode wire(nodeId(2), 1);
    know(*node, wire);
    const std::uint64_t now = unixSeconds();
    wire.setExtension(1, now);
    node->fakeTransport()->deliver(kWireAddress, wire.hello());
    ASSERT_EQ(sentBy(*node).size(), 1u);
    advance(loop, clock, 1s);

    wire.setExtension(1, now - 10);
    node->fakeTransport()->deliver(kWireAddress, wire.hello());
    EXPECT_EQ(log.count("Warning", "Handshake error: Received expired signing extension"), 1u);
    std::vector<Bytes> sent = sentBy(*node);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(wordOf(sent[0]), 15u);
    const Bytes body = WireNode::bodyOf(sent[0]);
    QD::Protocol::HandshakeErrorHeader header;
    std::memcpy(&header, body.data(), sizeof(header));
    EXPECT_EQ(header.echoed_challenge, wire.challenge);
    const std::string text(body.begin() + sizeof(header), body.begin() + sizeof(header) + header.text_length.get());
    EXPECT_EQ(text, Peer::kSessionReplacedText);
    QD::Crypto::Secp256R1::Signature signature;
    ASSERT_EQ(body.size(), sizeof(header) + text.size() + signature.size());
    std::memcpy(signature.data(), body.data() + sizeof(header) + text.size(), signature.size());
    EXPECT_TRUE(signedBy(signature, node->identity().signingKey().public_key, body.data(),
                         sizeof(header) + text.size()));

    // Within the same second: refused again, but no second HandshakeError.
    node->fakeTransport()->deliver(kWireAddress, wire.hello());
    EXPECT_EQ(node->fakeTransport()->sentCount(), 0u);
    advance(loop, clock, 1s);
    node->fakeTransport()->deliver(kWireAddress, wire.hello());
    EXPECT_EQ(node->fakeTransport()->sentCount(), 1u);
}

// Only a wholly authentic Hello is judged by its time stamp: a forged one that carries a genuine
// old extension gets no signed HandshakeError, and one that carries a genuine newer extension
// does not make the sender's current extension look expired.
TEST_F(HandshakeTest, ForgedHelloCannotTriggerOrRaiseTheExpiry) {
    auto node = makeNode(Node::Role::Orchestrator, 1);
    WireNode wire(nodeId(2), 2);
    know(*node, wire);
    const std::uint64_t now = unixSeconds();
    wire.setExtension(2, now);
    node->fakeTransport()->deliver(kWireAddress, wire.hello());
    ASSERT_EQ(sentBy(*node).size(), 1u);
    advance(loop, clock, 2s);

    const auto forge = [&](std::uint64_t stamp) {
        wire.setExtension(2, stamp);
        Bytes hello = wire.hello();
        hello[16 + 33] ^= 0x80;  // the challenge signature
        return hello;
    };
    log.clear();
    node->fakeTransport()->deliver(kWireAddress, forge(now - 100));
    node->fakeTransport()->deliver(kWireAddress, forge(now + 100));
    EXPECT_EQ(log.count("Warning", "Handshake error: Failed to verify Hello"), 1u);
    EXPECT_FALSE(log.contains("Warning", "expired"));
    EXPECT_EQ(node->fakeTransport()->sentCount(), 0u);

    wire.setExtension(2, now);
    node->fakeTransport()->deliver(kWireAddress, wire.hello());
    const std::vector<Bytes> sent = sentBy(*node);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(wordOf(sent[0]), 1u);
}

TEST_F(HandshakeTest, KeyExchangeRejections) {
    auto node = makeNode(Node::Role::Orchestrator, 1);
    WireNode wire(nodeId(2));
    know(*node, wire);
    FakeTransport& transport = *node->fakeTransport();
    transport.deliver(kWireAddress, wire.hello());
    const auto answer = WireNode::keyExchangeOf(sentBy(*node).at(0));

    // A stale echo is answered by a Hello at once, whatever the pacing says.
    QD::Protocol::Challenge stale;
    stale[0] = 0x55;
    transport.deliver(kWireAddress, wire.keyExchange(stale));
    EXPECT_EQ(log.count("Warning", "Handshake error: Received invalid challenge"), 1u);
    std::vector<Bytes> sent = sentBy(*node);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(wordOf(sent[0]), 0u);
    EXPECT_EQ(WireNode::helloOf(sent[0]).challenge, answer.challenge);
    transport.deliver(kWireAddress, wire.keyExchange(stale));
    EXPECT_EQ(sentBy(*node).size(), 1u);

    Bytes forged = wire.keyExchange(answer.challenge);
    forged[16 + 130] ^= 0x01;
    transport.deliver(kWireAddress, forged);
    EXPECT_EQ(log.count("Warning", "Handshake error: Failed to verify KeyExchange"), 1u);
    EXPECT_EQ(node->stateOf(wire.id()), Peer::State::Disconnected);
    EXPECT_EQ(node->fakeTransport()->sentCount(), 0u);

    // Equal codes in a row are logged once.
    transport.deliver(kWireAddress, forged);
    EXPECT_EQ(log.count("Warning", "Handshake error: Failed to verify KeyExchange"), 1u);
}

TEST_F(HandshakeTest, HandshakeFromARelayedDatagramIsIgnored) {
    auto node = makeNode(Node::Role::Orchestrator, 1);
    WireNode wire(nodeId(2));
    know(*node, wire);
    Bytes hello = wire.hello();
    node->node().handleIncoming(TransportAddress(),
                                QD::PacketBuffer(hello.data(), hello.size(), [](std::uint8_t*) {}));
    EXPECT_EQ(node->fakeTransport()->sentCount(), 0u);
}

// ---- Registration ------------------------------------------------------------------------------

TEST_F(HandshakeTest, RegistrationReachesTheOrchestratorOncePerSecond) {
    auto node = makeNode(Node::Role::Orchestrator, 1);
    std::vector<nlohmann::json> frames;
    node->node().orchestrationClient().setFrameWriter([&](const std::string& text) {
        nlohmann::json frame = nlohmann::json::parse(text);
        if (frame["type"] == "register_node_public_key") {
            frames.push_back(std::move(frame));
        }
    });
    WireNode wire(nodeId(2), 2);
    QD::NodeMeta meta = wire.meta(false);
    meta.public_key = {};
    node->node().orchestrationClient().publishNodeMeta({{wire.id(), meta}});
    const auto key = QD::Crypto::Secp256R1::generateKeyPair().public_key;
    const std::string token(70, 't');  // cut to 63 characters
    const Bytes registration =
        wire.registerPublicKey(node->identity().signingKey().public_key, token, key);

    node->fakeTransport()->deliver(kWireAddress, registration);
    node->fakeTransport()->deliver(kWireAddress, registration);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]["type"], "register_node_public_key");
    EXPECT_EQ(frames[0]["data"]["id"], wire.id().toString());
    EXPECT_EQ(frames[0]["data"]["registration_token"], std::string(63, 't'));
    EXPECT_EQ(frames[0]["data"]["public_key"], key.toString());
    EXPECT_EQ(log.count("Info", "Received new public key: " + key.toString()), 1u);
    EXPECT_EQ(node->peer(wire.id())->transportAddress(), kWireAddress);

    advance(loop, clock, 1s);
    node->fakeTransport()->deliver(kWireAddress, registration);
    EXPECT_EQ(frames.size(), 2u);
}

TEST_F(HandshakeTest, RegistrationFromANodeWithAKeyIsRefused) {
    auto node = makeNode(Node::Role::Orchestrator, 1);
    WireNode wire(nodeId(2));
    know(*node, wire);
    node->fakeTransport()->deliver(
        kWireAddress, wire.registerPublicKey(node->identity().signingKey().public_key, "abc", wire.registeredKey()));
    EXPECT_TRUE(log.contains("Warning", "Received registration request when a public key is already set"));
}

// An unregistered client registers with its orchestrator every second, unpaced; the record
// opens with the orchestrator's signing key.
TEST_F(HandshakeTest, UnregisteredClientSendsItsRegistration) {
    auto node = makeNode(Node::Role::Client, 1, 2);
    node->identity().setRegistrationToken("invite-7");
    WireNode orchestrator(nodeId(9));
    node->node().setOrchestrators({orchestrator.meta(true, kWireAddress)});
    EXPECT_EQ(node->stateOf(orchestrator.id()), Peer::State::Registering);
    for (int second = 0; second < 3; ++second) {
        advance(loop, clock, second == 0 ? 0s : 1s);
        const std::vector<Bytes> sent = sentBy(*node);
        ASSERT_EQ(sent.size(), 1u);
        ASSERT_EQ(wordOf(sent[0]), 2u);
        const Bytes body = WireNode::bodyOf(sent[0]);
        ASSERT_EQ(body.size(), 240u);
        QD::Crypto::Secp256R1::PublicKey ephemeral(body.data());
        const auto secret = QD::Crypto::Secp256R1::deriveSharedSecret(orchestrator.signingKey().private_key, ephemeral);
        QD::Protocol::RegistrationRecord record;
        ASSERT_EQ(QD::Crypto::AES256_GCM::decrypt(&record, sizeof(record), body.data() + 64, 176,
                                                  QD::Crypto::AES256_GCM::Key(secret.data()), 1),
                  sizeof(record));
        EXPECT_STREQ(reinterpret_cast<const char*>(record.token), "invite-7");
        EXPECT_EQ(record.registration_key, node->identity().registrationPublicKey());
    }
}

// Registrations are sealed with nonce 1, so each one, also one whose record changed (here its
// token), comes under an ephemeral key of its own.
TEST_F(HandshakeTest, EachRegistrationIsSealedUnderAnEphemeralKeyOfItsOwn) {
    auto node = makeNode(Node::Role::Client, 1, 2);
    node->identity().setRegistrationToken("invite-0");
    WireNode orchestrator(nodeId(9));
    node->node().setOrchestrators({orchestrator.meta(true, kWireAddress)});
    ASSERT_EQ(node->stateOf(orchestrator.id()), Peer::State::Registering);
    std::set<std::string> keys;
    for (int second = 0; second < 3; ++second) {
        node->identity().setRegistrationToken("invite-" + std::to_string(second));
        advance(loop, clock, second == 0 ? 0s : 1s);
        const std::vector<Bytes> sent = sentBy(*node);
        ASSERT_EQ(sent.size(), 1u);
        ASSERT_EQ(wordOf(sent[0]), 2u);
        keys.insert(QD::Crypto::Secp256R1::PublicKey(WireNode::bodyOf(sent[0]).data()).toString());
    }
    EXPECT_EQ(keys.size(), 3u);
}

// ---- HandshakeError at the client --------------------------------------------------------------

class HandshakeErrorAtClient : public HandshakeTest {
protected:
    void SetUp() override {
        HandshakeTest::SetUp();
        node = makeNode(Node::Role::Client, 1);
        node->node().setOrchestrators({orchestrator.meta(true, kWireAddress)});
        advance(loop, clock, 0s);
        const std::vector<Bytes> sent = sentBy(*node);
        ASSERT_EQ(sent.size(), 1u);
        challenge = WireNode::helloOf(sent[0]).challenge;
    }

    void deliver(const Bytes& datagram) { node->fakeTransport()->deliver(kWireAddress, datagram); }

    std::unique_ptr<TestNode> node;
    WireNode orchestrator{nodeId(9)};
    QD::Protocol::Challenge challenge;
};

TEST_F(HandshakeErrorAtClient, AuthenticErrorFromTheOrchestratorEndsTheNode) {
    try {
        deliver(orchestrator.handshakeError(challenge, "Your session has ended."));
        FAIL() << "the node was not ended";
    } catch (const QD::Log::CriticalError& error) {
        EXPECT_EQ(error.message, "Your session has ended.");
    }
    EXPECT_TRUE(log.contains("Critical", "Your session has ended."));
}

TEST_F(HandshakeErrorAtClient, ErrorsThatAreNotAuthenticChangeNothing) {
    QD::Protocol::Challenge other = challenge;
    other[0] ^= 1;
    deliver(orchestrator.handshakeError(other, "wrong challenge"));
    Bytes forged = orchestrator.handshakeError(challenge, "bad signature");
    forged.back() ^= 1;
    deliver(forged);
    // Signed by the orchestrator's key, but sent in the name of a node that is no orchestrator.
    WireNode client(nodeId(5));
    node->node().orchestrationClient().publishNodeMeta({{client.id(), client.meta(false)}});
    deliver(client.handshakeError(challenge, "not an orchestrator"));
    EXPECT_FALSE(log.contains("Critical", ""));
    EXPECT_EQ(node->stateOf(orchestrator.id()), Peer::State::SendingHello);
}

// The first Connect of a peer for a node without a registered key goes out while the peer is
// being added: it needs the table, so it must not run inside the table's insertion.
TEST_F(HandshakeTest, FirstConnectGoesOutWhenThePeerIsAdded) {
    auto node = makeNode(Node::Role::Client, 1);
    WireNode orchestrator(nodeId(9));
    node->node().setOrchestrators({orchestrator.meta(true, kWireAddress)});
    ASSERT_TRUE(establishSession(*node->fakeTransport(), node->id(), orchestrator, kWireAddress));
    ASSERT_EQ(node->stateOf(orchestrator.id()), Peer::State::Connected);

    WireNode other(nodeId(5));
    QD::NodeMeta meta = other.meta(false);
    meta.public_key = {};
    node->node().orchestrationClient().publishNodeMeta({{other.id(), meta}});
    const auto peer = node->node().peer(other.id(), false);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->state(), Peer::State::SendingConnect);
    const std::vector<Bytes> sent = sentBy(*node);
    ASSERT_EQ(sent.size(), 1u);
    const WireNode::Opened connect = orchestrator.open(sent[0]);
    ASSERT_EQ(connect.type, MsgType::Connect);
    QD::Protocol::ConnectMsg message;
    ASSERT_EQ(connect.payload.size(), sizeof(message));
    std::memcpy(&message, connect.payload.data(), sizeof(message));
    EXPECT_EQ(message.target, other.id());
    EXPECT_EQ(message.ephemeral_key, peer->ephemeralPublicKey());
}

// ---- Pacing ------------------------------------------------------------------------------------

TEST_F(HandshakeTest, HellosArePacedSixtyAtOneSecondThenDoubling) {
    auto node = makeNode(Node::Role::Client, 1);
    WireNode orchestrator(nodeId(9));
    node->node().setOrchestrators({orchestrator.meta(true, kWireAddress)});
    std::vector<int> seconds;
    for (int second = 0; second <= 320; ++second) {
        advance(loop, clock, second == 0 ? 0s : 1s);
        for (const Bytes& datagram : sentBy(*node)) {
            ASSERT_EQ(wordOf(datagram), 0u);
            seconds.push_back(second);
        }
    }
    std::vector<int> expected;
    for (int second = 0; second <= 60; ++second) {
        expected.push_back(second);
    }
    for (int second : {62, 66, 74, 90, 122, 186, 250, 314}) {
        expected.push_back(second);
    }
    EXPECT_EQ(seconds, expected);

    // A state change starts the schedule again.
    node->peer(orchestrator.id())->setState(Peer::State::Registering);
    node->peer(orchestrator.id())->setState(Peer::State::SendingHello);
    advance(loop, clock, 1s);
    EXPECT_EQ(sentBy(*node).size(), 1u);
    advance(loop, clock, 1s);
    EXPECT_EQ(sentBy(*node).size(), 1u);
}

}  // namespace
