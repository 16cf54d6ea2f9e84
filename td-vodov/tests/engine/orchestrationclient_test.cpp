// The orchestration client's dispatch of orchestrator messages, its node directory (peer list,
// endpoint owners, node certificates) and the frames it sends.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qd/loglimiter.h"
#include "testkit/orchestrationharness.h"

namespace {

using namespace QD::Testkit;
using QD::Node;
using QD::Peer;
using Harness = OrchestrationHarness;

// 128 hex digits is a length the directory accepts as a public key. BadKeysCostOnlyThatNodesKey
// shows 127 and 130 characters being refused, so changing this length would break the tests that
// expect a stored key.
const std::string kKeyA(128, 'a');
const std::string kKeyB(128, 'b');

QD::Crypto::Secp256R1::PublicKey key(const std::string& text) { return QD::Crypto::Secp256R1::PublicKey(text); }

// ---- Dispatch ----

struct DispatchCase {
    const char* name;
    std::string text;
    // Matched as a substring, so a case can give only the stable start of the line, or run on into
    // the parser's own text where the exact byte matters.
    const char* warning;  // nullptr: no line at all
    // The default covers texts whose type can't be read: broken JSON, a missing type or a type
    // that is not a string. Cases with a readable type that has a handler override it, as "no
    // data" does with "type: peers".
    std::string type = "type: unknown";  // how a parse Warning names the message
};

// The two token cases pin the reported byte. The truncated text is 63 bytes long, so the parser
// stops at byte 64, one past the end. In the other, 18 bytes lead up to the token and its 17
// characters end at byte 35, which puts the control character at 36. Both expect "type: unknown",
// because the document never parsed far enough to yield a type.
TEST(OrchestrationDispatch, MalformedAndUnknownMessagesAreDroppedWithOneWarning) {
    const std::vector<DispatchCase> cases = {
        {"no data", R"({"type":"peers"})", "OrchestrationClient: Failed to parse incoming message: ", "type: peers"},
        {"unknown type", R"({"type":"bogus","data":1})", "OrchestrationClient: Unknown message type: bogus"},
        {"unknown type without data", R"({"type":"bogus"})", "OrchestrationClient: Unknown message type: bogus"},
        {"not JSON", "hello {", "OrchestrationClient: Failed to parse incoming message: "},
        {"type is a number", R"({"type":5,"data":{}})", "OrchestrationClient: Failed to parse incoming message: "},
        {"no type", R"({"data":{}})", "OrchestrationClient: Failed to parse incoming message: "},
        {"handler error", R"({"type":"node_certificate","data":{}})",
         "OrchestrationClient: Failed to parse incoming message: ", "type: node_certificate"},
        {"token in a broken message", R"({"type":"orchestrator_token","data":{"token":"T0KEN-S3CRET-0042)",
         "OrchestrationClient: Failed to parse incoming message: [json.exception.parse_error.101] syntax error at byte 64"},
        {"token in a bad control character", "{\"data\":{\"token\":\"T0KEN-S3CRET-0042\x01\"},\"type\":\"orchestrator_token\"}",
         "OrchestrationClient: Failed to parse incoming message: [json.exception.parse_error.101] syntax error at byte 36"},
    };
    // One client takes all the cases in turn, so each also shows that the message dropped before
    // it left the client able to handle the next.
    Harness h;
    for (const DispatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the count below would include the warnings of earlier cases.
        h.log.clear();
        h.deliverText(c.text);
        const std::vector<std::string> warnings = h.log.messages("Warning");
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
        // The two "Unknown message type" cases skip this block: their warning quotes the type
        // itself and is not checked for a "type: ..." part.
        if (std::string(c.warning).find("Failed to parse") != std::string::npos) {
            // What was wrong and the type when it names a handler, never the payload.
            EXPECT_EQ(warnings[0].find(c.text), std::string::npos) << warnings[0];
            EXPECT_NE(warnings[0].find(c.type), std::string::npos) << warnings[0];
        }
    }
}

// Sends 1000 rounds of six kinds, 6000 messages in all, and bounds both the number of warnings and
// their length. The limit has to be kept per kind: each kind must still show at least one line.
TEST(OrchestrationDispatch, AFloodOfBadMessagesWritesAFewShortLinesOfEachKind) {
    const std::string longText(5000, 'x');
    struct Kind {
        const char* name;
        std::string text;
        const char* warning;
    };
    // Most texts carry the 5000-character filler in the place a warning might quote. The version
    // case instead uses 99999999999, which is above the 32-bit int maximum of 2147483647, so
    // converting that part has to end in a warning and not in a wrapped number.
    const std::vector<Kind> kinds = {
        {"unknown type", json{{"type", "bogus-" + longText}, {"data", 1}}.dump(),
         "OrchestrationClient: Unknown message type: bogus-"},
        {"handler error", R"({"type":"node_certificate","data":{}})", "type: node_certificate"},
        {"bad endpoint type", json{{"type", "endpoint_config"}, {"data", {{"mode", longText}, {"endpoints", json::array()}}}}.dump(),
         "Invalid endpoint type received: xxx"},
        {"version part beyond int", json{{"type", "version"}, {"data", {{"version", "1.99999999999.0"}}}}.dump(), "type: version"},
        {"session address that is not https",
         json{{"type", "orchestrator_session"}, {"data", {{"url", "file:///" + longText}}}}.dump(),
         "Refusing orchestrator session address"},
        {"not JSON", "{" + longText, "Failed to parse incoming message: [json.exception.parse_error"},
    };
    constexpr int kRepeats = 1000;
    Harness h;
    h.deliver("version", {{"version", "1.0.0"}});
    // Drops whatever the valid version message logged, so that the counts below cover the flood
    // alone.
    h.log.clear();
    // Interleaved, so that a flood of one kind would hide the others if they shared a limit.
    for (int i = 0; i < kRepeats; ++i) {
        for (const Kind& kind : kinds) {
            h.deliverText(kind.text);
        }
    }
    const std::vector<std::string> warnings = h.log.messages("Warning");
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        // Counts by substring, so the text given for one kind must not occur in the warnings of
        // another.
        const std::size_t lines = h.log.count("Warning", kind.warning);
        EXPECT_GE(lines, 1u);
        // One burst per period; a slow run may see a second period begin.
        EXPECT_LE(lines, 2 * QD::LogLimiter::kDefaultBurst);
    }
    // The total allows one line per kind and period beyond the burst. With six kinds that is 12 *
    // (kDefaultBurst + 1), which also catches warnings that match none of the expected texts.
    EXPECT_LE(warnings.size(), 2 * kinds.size() * (QD::LogLimiter::kDefaultBurst + 1));
    for (const std::string& warning : warnings) {
        EXPECT_LE(warning.size(), 200u) << warning;
        // Quoted input has to be cut short: a warning may hold at most 99 filler characters in a
        // row out of the 5000 sent.
        EXPECT_EQ(warning.find(std::string(100, 'x')), std::string::npos) << warning;
    }
}

// The bytes are a well-formed node_certificate message that would be stored if it came as text, so
// the empty lookup at the end shows that the frame type alone decides.
TEST(OrchestrationDispatch, BinaryMessagesAreIgnoredSilently) {
    Harness h;
    const std::string text = R"({"type":"node_certificate","data":{"pem":"x"}})";
    h.client().messageCallback(QD::WebSocket::MessageType::Binary,
                               reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    // The condition holds whenever there is no Warning; lines at other levels are tolerated.
    EXPECT_TRUE(h.log.lines().empty() || h.log.messages("Warning").empty());
    EXPECT_EQ(h.client().nodeCertificate(h.identity().id()), std::nullopt);
}

// With "data" ahead of "type", a handler can't be chosen while the members are still being read in
// order; the whole object has to be available first.
TEST(OrchestrationDispatch, MembersMayComeInAnyOrder) {
    Harness h;
    h.deliverText(R"({"data":{"pem":"PEM"},"type":"node_certificate"})");
    EXPECT_EQ(h.client().nodeCertificate(h.identity().id()), "PEM");
}

TEST(OrchestrationSending, FramesAreCompactWithSortedKeys) {
    Harness h;
    // nullopt reports a successful connection, whereas an error text would report a failure. On
    // success the client sends its version frame unprompted, and that is the one text expected
    // here.
    h.client().connectCallback(std::nullopt);
    const std::vector<std::string> texts = h.takeTexts();
    ASSERT_EQ(texts.size(), 1u);
    // "data" sorts before "type" and "fw_version" before "protocol_version". The comparison is on
    // the exact bytes, so added spaces or another key order would fail it.
    EXPECT_EQ(texts[0], R"({"data":{"fw_version":"1.11.1","protocol_version":1},"type":"version"})");

    // Non-ASCII text goes out as UTF-8, unescaped.
    h.client().sendEndpointStatus({{"name", "Zoë"}});
    EXPECT_EQ(h.takeTexts(), std::vector<std::string>{"{\"data\":{\"name\":\"Zo\xc3\xab\"},\"type\":\"endpoint_status\"}"});
}

// The bytes FF and FE can't occur in UTF-8, so the JSON library refuses to serialize the string.
// The client has to turn that error into one warning and send nothing, without letting it reach
// the caller.
TEST(OrchestrationSending, InvalidUTF8IsLoggedAndLost) {
    Harness h;
    h.client().sendEndpointStatus(std::string("\xff\xfe"));
    EXPECT_TRUE(h.takeTexts().empty());
    EXPECT_EQ(h.log.count("Warning", "Failed to send to orchestrator: "), 1u);
}

// Covers three different senders, because each must cope with the lack of a connection on its own
// call and drop its message quietly.
TEST(OrchestrationSending, NothingIsSentOrLoggedWithoutConnection) {
    Harness h(Node::Role::Client, /*frameWriter=*/false);
    h.client().sendEndpointStatus({{"a", 1}});
    h.client().sendMetrics(100, {});
    h.client().disconnectNode(nodeId(5));
    EXPECT_FALSE(h.client().connected());
    EXPECT_TRUE(h.log.messages("Warning").empty());
}

// ---- Node directory ----

class Directory : public ::testing::Test {
protected:
    // A peer for `id` in the table, created from a directory record.
    void addPeer(const QD::Protocol::NodeId& id, const std::string& keyText) {
        // The record has to be published before the peer is asked for, since the new peer takes
        // its key from it. Tests that later compare the peer's key with kKeyA rely on this.
        h.client().publishNodeMeta({{id, QD::NodeMeta{id, id.toString(), key(keyText), false, {}}}});
        // A fatal assertion in a helper returns from the helper only; the calling test goes on.
        ASSERT_TRUE(h.node().peer(id, true));
    }
    // Orchestrators enter through setOrchestrators and not through the directory, which is why a
    // peer list that omits them can leave them in place.
    void addOrchestratorPeer(const QD::Protocol::NodeId& id) {
        QD::NodeMeta meta{id, "", key(kKeyA), true, QD::TransportAddress(QD::IPv4Address("127.0.0.9"), 4500)};
        h.node().setOrchestrators({meta});
        ASSERT_TRUE(h.node().peers().at(id));
    }
    // Looking up an id that is not in the table yields an empty result and does not throw, so this
    // is usable after a removal.
    bool hasPeer(const QD::Protocol::NodeId& id) { return static_cast<bool>(h.node().peers().at(id)); }

    Harness h;
};

TEST_F(Directory, PeerListRecordsWithDefaults) {
    h.deliver("peers", json::array({
                           {{"id", nodeId(1).toString()}},
                           {{"id", nodeId(2).toString()}, {"name", "laptop"}, {"is_orchestrator", true},
                            {"public_key", kKeyA}},
                           {{"id", h.identity().id().toString()}, {"name", "me"}},
                       }));
    const auto first = h.client().nodeMeta(nodeId(1));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id, nodeId(1));
    // A record without a name gets its id as text, 16 hex digits with leading zeros.
    EXPECT_EQ(first->name, "0000000000000001");
    EXPECT_FALSE(first->is_orchestrator);
    EXPECT_EQ(first->public_key, QD::Crypto::Secp256R1::PublicKey{});
    EXPECT_EQ(first->transport_address.kind, QD::TransportAddress::kNull);
    const auto second = h.client().nodeMeta(nodeId(2));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->name, "laptop");
    EXPECT_TRUE(second->is_orchestrator);
    EXPECT_EQ(second->public_key, key(kKeyA));
    // This node's own record is never in the directory.
    EXPECT_EQ(h.client().nodeMeta(h.identity().id()), std::nullopt);
}

// The second record has no key, so the one from the first is carried over, while the name and the
// orchestrator flag come from the later record.
TEST_F(Directory, LaterDuplicateReplacesNameButKeepsAValidKey) {
    h.deliver("peers", json::array({
                           {{"id", nodeId(1).toString()}, {"name", "one"}, {"public_key", kKeyA}},
                           {{"id", nodeId(1).toString()}, {"name", "two"}, {"is_orchestrator", true}},
                       }));
    const auto meta = h.client().nodeMeta(nodeId(1));
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->name, "two");
    EXPECT_TRUE(meta->is_orchestrator);
    EXPECT_EQ(meta->public_key, key(kKeyA));
}

// Each bad key leaves its node listed with an empty key, and the good record at the end is still
// taken. Nodes 1 and 2 have strings of the wrong length and get a warning each.
TEST_F(Directory, BadKeysCostOnlyThatNodesKey) {
    addPeer(nodeId(1), kKeyA);
    h.log.clear();
    h.deliver("peers", json::array({
                           {{"id", nodeId(1).toString()}, {"public_key", std::string(127, 'b')}},
                           {{"id", nodeId(2).toString()}, {"public_key", std::string(130, 'b')}},
                           {{"id", nodeId(3).toString()}, {"public_key", nullptr}},
                           {{"id", nodeId(4).toString()}, {"public_key", 7}},
                           {{"id", nodeId(5).toString()}, {"public_key", kKeyB}},
                       }));
    EXPECT_EQ(h.log.count("Warning", "Got invalid public key for node 0000000000000001"), 1u);
    EXPECT_EQ(h.log.count("Warning", "Got invalid public key for node 0000000000000002"), 1u);
    // Null and a number pass as "no key given", without a warning; this total of two would reveal
    // one.
    EXPECT_EQ(h.log.messages("Warning").size(), 2u);
    for (std::uint64_t n : {1, 2, 3, 4}) {
        const auto meta = h.client().nodeMeta(nodeId(n));
        ASSERT_TRUE(meta) << n;
        EXPECT_EQ(meta->public_key, QD::Crypto::Secp256R1::PublicKey{}) << n;
    }
    EXPECT_EQ(h.client().nodeMeta(nodeId(5))->public_key, key(kKeyB));
    // The peer keeps the key it had.
    EXPECT_EQ(h.node().peers().at(nodeId(1))->publicKey(), key(kKeyA));
}

// A valid key in a list overwrites that of a live peer, here A with B. The previous test is the
// counterpart: an invalid one leaves the peer's key alone.
TEST_F(Directory, ListedKeysReachExistingPeers) {
    addPeer(nodeId(1), kKeyA);
    h.deliver("peers", json::array({{{"id", nodeId(1).toString()}, {"public_key", kKeyB}}}));
    EXPECT_EQ(h.node().peers().at(nodeId(1))->publicKey(), key(kKeyB));
}

TEST_F(Directory, UnlistedPeersGoButOrchestratorsStay) {
    addPeer(nodeId(1), kKeyA);
    addOrchestratorPeer(nodeId(9));
    addPeer(nodeId(2), kKeyA);
    // Adding node 2 did not disturb node 1's peer, so its disappearance below is the work of the
    // peer list.
    ASSERT_TRUE(hasPeer(nodeId(1)));
    h.deliver("peers", json::array({{{"id", nodeId(2).toString()}}}));
    EXPECT_FALSE(hasPeer(nodeId(1)));
    EXPECT_TRUE(hasPeer(nodeId(2)));
    EXPECT_TRUE(hasPeer(nodeId(9)));

    // Null is an empty list: the directory empties and every peer but the orchestrator goes.
    h.deliver("peers", nullptr);
    EXPECT_EQ(h.client().nodeMeta(nodeId(2)), std::nullopt);
    EXPECT_FALSE(hasPeer(nodeId(2)));
    EXPECT_TRUE(hasPeer(nodeId(9)));
    EXPECT_TRUE(h.log.messages("Warning").empty());
}

// The member names "x" and "y" play no part; the ids come from the values, as if they were the
// elements of an array.
TEST_F(Directory, ObjectDataIsWalkedByItsValues) {
    h.deliver("peers", {{"x", {{"id", nodeId(1).toString()}}}, {"y", {{"id", nodeId(2).toString()}}}});
    EXPECT_TRUE(h.client().nodeMeta(nodeId(1)));
    EXPECT_TRUE(h.client().nodeMeta(nodeId(2)));
}

// The first five lists start with a valid new key for node 1 and then hold one bad element. The
// directory is replaced only after the whole list has been read, but keys go to peers during the
// walk. So after a failure the directory still says key A while the peer already has key B. The
// last two show that a number or a string is refused as a list, unlike null or an object.
TEST_F(Directory, MalformedListKeepsDirectoryButKeysAlreadyGiven) {
    addPeer(nodeId(1), kKeyA);
    const std::vector<json> bad = {
        json::array({{{"id", nodeId(1).toString()}, {"public_key", kKeyB}}, {{"name", "no id"}}}),
        json::array({{{"id", nodeId(1).toString()}, {"public_key", kKeyB}}, {{"id", "xyz"}}}),
        json::array({{{"id", nodeId(1).toString()}, {"public_key", kKeyB}}, {{"id", nodeId(3).toString()}, {"name", 5}}}),
        json::array({{{"id", nodeId(1).toString()}, {"public_key", kKeyB}},
                     {{"id", nodeId(3).toString()}, {"is_orchestrator", "yes"}}}),
        json::array({{{"id", nodeId(1).toString()}, {"public_key", kKeyB}}, {{"id", nodeId(3).toString()}, {"name", nullptr}}}),
        json(5),
        json("peers"),
    };
    for (const json& data : bad) {
        SCOPED_TRACE(data.dump());
        h.log.clear();
        h.deliver("peers", data);
        EXPECT_EQ(h.log.count("Warning", "OrchestrationClient: Failed to parse incoming message: "), 1u);
        // The directory is the one published before, and no peer was removed.
        const auto meta = h.client().nodeMeta(nodeId(1));
        ASSERT_TRUE(meta);
        EXPECT_EQ(meta->public_key, key(kKeyA));
        EXPECT_EQ(h.client().nodeMeta(nodeId(3)), std::nullopt);
        EXPECT_TRUE(hasPeer(nodeId(1)));
    }
    // Keys handed to peers before the bad element stay given.
    EXPECT_EQ(h.node().peers().at(nodeId(1))->publicKey(), key(kKeyB));
}

// Both nodes are listed without a key and differ only in state. Node 1 is in the middle of a
// handshake and is removed; node 2 is Disconnected and stays.
TEST(DirectoryOrchestratorRole, ListedWithoutKeyRemovesPeersThatAreNotDisconnected) {
    Harness h(Node::Role::Orchestrator);
    for (std::uint64_t n : {1, 2}) {
        h.client().publishNodeMeta({{nodeId(n), QD::NodeMeta{nodeId(n), "", key(kKeyA), false, {}}}});
        ASSERT_TRUE(h.node().peer(nodeId(n), true));
    }
    h.node().peers().at(nodeId(1))->setState(Peer::State::SendingHello);
    ASSERT_EQ(h.node().peers().at(nodeId(2))->state(), Peer::State::Disconnected);
    h.deliver("peers", json::array({{{"id", nodeId(1).toString()}}, {{"id", nodeId(2).toString()}}}));
    EXPECT_FALSE(h.node().peers().at(nodeId(1)));
    EXPECT_TRUE(h.node().peers().at(nodeId(2)));
    // Removal on the orchestrator role is reported.
    const std::vector<json> frames = h.takeFrames();
    // One frame and no more: node 2 was kept, so nothing may be reported for it.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], (json{{"type", "disconnect_node"}, {"data", {{"id", nodeId(1).toString()}}}}));
}

TEST(DirectoryEndpoints, FirstOwnerWinsAndEachListReplacesTheTable) {
    Harness h;
    h.deliver("global_endpoints", json::array({
                                      {{"address", "10.0.0.1"}, {"node_id", nodeId(1).toString()}},
                                      {{"address", "10.0.0.1"}, {"node_id", "not hex"}},
                                      {{"address", "10.0.0.2"}, {"node_id", nodeId(2).toString()}},
                                  }));
    EXPECT_TRUE(h.log.messages("Warning").empty());
    EXPECT_EQ(h.client().endpointToNodeId(QD::IPv4Address("10.0.0.1")), nodeId(1));
    EXPECT_EQ(h.client().endpointToNodeId(QD::IPv4Address("10.0.0.2")), nodeId(2));
    EXPECT_EQ(h.client().endpointToNodeId(QD::IPv4Address("10.0.0.3")), std::nullopt);

    // A malformed list leaves the table as it was.
    for (const json& bad : {json::array({{{"address", "10.0.0.300"}, {"node_id", nodeId(3).toString()}}}),
                            json::array({{{"address", "10.0.0.3"}}}),
                            json::array({{{"address", "10.0.0.3"}, {"node_id", 3}}}),
                            json::array({{{"address", "10.0.0.3"}, {"node_id", "xyz"}}})}) {
        h.deliver("global_endpoints", bad);
        EXPECT_EQ(h.client().endpointToNodeId(QD::IPv4Address("10.0.0.1")), nodeId(1)) << bad.dump();
        EXPECT_EQ(h.client().endpointToNodeId(QD::IPv4Address("10.0.0.3")), std::nullopt) << bad.dump();
    }

    // An empty list is valid and clears the table, in contrast to the malformed ones above.
    h.deliver("global_endpoints", json::array());
    EXPECT_EQ(h.client().endpointToNodeId(QD::IPv4Address("10.0.0.1")), std::nullopt);
}

// The text is stored as it comes, under this node's own id. A pem that is not a string is refused
// and leaves the earlier text in place.
TEST(DirectoryCertificates, NodeCertificateMessageStoresTheOwnCertificateUnchecked) {
    Harness h;
    h.deliver("node_certificate", {{"pem", "not a certificate"}});
    EXPECT_EQ(h.client().nodeCertificate(h.identity().id()), "not a certificate");
    h.deliver("node_certificate", {{"pem", 5}});
    EXPECT_EQ(h.client().nodeCertificate(h.identity().id()), "not a certificate");
}

// A KeepAlive from an orchestrator may carry no certificate text; the certificate that the next
// TLS connection to that orchestrator trusts stays.
TEST(DirectoryCertificates, EmptyTextKeepsTheStoredCertificate) {
    // The declaration order matters: the node is destroyed before the loop it was given, and the
    // loop before its clock.
    QD::Test::ManualClock clock;
    QD::EventLoop loop{clock};
    TestNode node(loop, QD::Node::Role::Client, nodeId(1), 0, TestNode::Transport::Fake);
    QD::OrchestrationClient& client = node.node().orchestrationClient();
    const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

    // For a node without an entry, empty text must not create one: the lookup gives nullopt and
    // not an empty string.
    client.setNodeCertificate(nodeId(9), "");
    EXPECT_EQ(client.nodeCertificate(nodeId(9)), std::nullopt);
    client.setNodeCertificate(nodeId(9), pem);
    client.setNodeCertificate(nodeId(9), "");
    EXPECT_EQ(client.nodeCertificate(nodeId(9)), pem);
    // Any text that is not empty replaces the stored one, whether or not it looks like a
    // certificate.
    client.setNodeCertificate(nodeId(9), "other");
    EXPECT_EQ(client.nodeCertificate(nodeId(9)), "other");
    EXPECT_EQ(client.nodeCertificate(nodeId(8)), std::nullopt);
}

// Writers on two threads at once (the packet thread's keep-alives and the loop's own
// certificate): every entry ends up in the table.
TEST(DirectoryCertificates, ConcurrentWritersKeepEveryEntry) {
    Harness h;
    constexpr int kPerThread = 200;
    // The ids are 1000 to 1199 on one thread and 5000 to 5199 on the other. As they don't overlap,
    // all 400 entries must exist at the end, and one lost when both threads update the table at
    // once shows up as a failed lookup.
    auto writer = [&](std::uint64_t base) {
        for (int i = 0; i < kPerThread; ++i) {
            h.client().setNodeCertificate(nodeId(base + i), "pem-" + std::to_string(base + i));
        }
    };
    std::thread other(writer, 1000);
    writer(5000);
    // The checks may start only when both writers are done; the join also makes the other thread's
    // writes visible here.
    other.join();
    for (std::uint64_t base : {1000, 5000}) {
        for (int i = 0; i < kPerThread; ++i) {
            EXPECT_EQ(h.client().nodeCertificate(nodeId(base + i)), "pem-" + std::to_string(base + i));
        }
    }
}

// A reader on another thread sees each new table at its first lookup after the publication.
TEST(DirectoryEndpoints, ReaderOnAnotherThreadSeesEachNewTable) {
    Harness h;
    std::mutex mutex;
    std::condition_variable cond;
    // The mutex guards these two counters, seen and stop. A question is open while asked is
    // greater than answered; the first call to ask takes asked from 0 to 1 and the reader brings
    // answered up to 1.
    int asked = 0;
    int answered = 0;
    std::optional<QD::Protocol::NodeId> seen;
    bool stop = false;
    // The same thread does all the lookups, so anything the client might keep per thread carries
    // over from one table to the next.
    std::thread reader([&] {
        std::unique_lock lock(mutex);
        for (;;) {
            // Waiting on the counters and not on the notification alone means that a question
            // asked before the reader first gets here is not missed.
            cond.wait(lock, [&] { return stop || asked > answered; });
            if (stop) {
                return;
            }
            seen = h.client().endpointToNodeId(QD::IPv4Address("10.0.0.1"));
            ++answered;
            cond.notify_all();
        }
    });
    const auto ask = [&] {
        std::unique_lock lock(mutex);
        ++asked;
        cond.notify_all();
        // Releases the mutex while waiting, which lets the reader take it and do the lookup.
        cond.wait(lock, [&] { return answered == asked; });
        // The result is copied while the lock is still held.
        return seen;
    };
    // The checks from here on must not be fatal ones: returning early would destroy a thread that
    // has not been joined, and that ends the process.
    EXPECT_EQ(ask(), std::nullopt);
    for (std::uint64_t n : {1, 2, 3}) {
        // Runs between two questions, while the reader is waiting, so the next lookup must already
        // give the new owner.
        h.deliver("global_endpoints", json::array({{{"address", "10.0.0.1"}, {"node_id", nodeId(n).toString()}}}));
        EXPECT_EQ(ask(), nodeId(n));
    }
    h.deliver("global_endpoints", nullptr);
    EXPECT_EQ(ask(), std::nullopt);
    {
        // Set under the mutex so that the change can't fall between the reader's check of stop and
        // its going to sleep, which would leave the join below waiting forever.
        std::lock_guard lock(mutex);
        stop = true;
        cond.notify_all();
    }
    reader.join();
}

}  // namespace
