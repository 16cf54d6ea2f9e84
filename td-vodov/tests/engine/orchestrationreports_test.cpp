// The reports that the node sends to the orchestrator on its own initiative.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/orchestrationharness.h"
#include "qd/httprequest.h"

namespace {

using namespace QD::Testkit;
using QD::ConnectionLogEntry;
using QD::IPv4Address;
using Harness = OrchestrationHarness;
using Priority = QD::OrchestrationClient::EventPriority;

// Builds one log entry as the connection tracker would hand it over. The client becomes the source
// of the tuple and the server its destination, which is the mapping that the client_* and server_*
// columns below rely on. Fields not set here keep the zero of the value initialisation.
ConnectionLogEntry event(std::uint32_t kind, std::chrono::milliseconds sinceEpoch, const char* client,
                         std::uint16_t clientPort, const char* server, std::uint16_t serverPort, std::uint8_t protocol,
                         std::uint64_t received, std::uint64_t sent) {
    ConnectionLogEntry entry{};
    entry.event = kind;
    entry.tuple.src = IPv4Address(client);
    entry.tuple.dst = IPv4Address(server);
    entry.tuple.srcPort = clientPort;
    entry.tuple.dstPort = serverPort;
    entry.tuple.protocol = protocol;
    entry.received = received;
    entry.sent = sent;
    // Callers may pass seconds as well as milliseconds, since whole seconds convert to
    // milliseconds without loss.
    entry.timestamp = std::chrono::system_clock::time_point(sinceEpoch);
    return entry;
}

// With no bytes sent and no events there is nothing to report, so no frame goes out at all, not
// even one with empty data.
TEST(Metrics, EmptyPeriodSendsNothing) {
    Harness h;
    h.client().sendMetrics(0, {});
    EXPECT_TRUE(h.takeFrames().empty());
}

// Each member of the data is left out when it is empty. A byte count alone gives a frame without
// "connections", and events with a count of 0 give a frame without "sent". takeFrames() also
// empties the harness's list, so each check sees just the frames since the previous one.
TEST(Metrics, OnlyTheMembersThatHaveSomethingToSay) {
    Harness h;
    h.client().sendMetrics(1234, {});
    EXPECT_EQ(h.takeFrames(), std::vector<json>{json({{"type", "metrics"}, {"data", {{"sent", 1234}}}})});

    // The 900 ms tell cutting from rounding: 1700000000900 ms must become 1700000000 s, where
    // rounding to the nearest second would give 1700000001.
    h.client().sendMetrics(0, {event(0, std::chrono::milliseconds(1700000000900), "172.16.0.2", 40000, "172.16.0.5",
                                     443, 6, 10, 20)});
    const std::vector<json> frames = h.takeFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_FALSE(frames[0]["data"].contains("sent"));
    // The whole second before the event's time.
    EXPECT_EQ(frames[0]["data"]["connections"]["timestamps"], json::array({1700000000}));
}

// The report is a set of parallel arrays, one per field, so index i has to mean the same event in
// each of them. The three events differ in nearly all their values, which makes a swapped column
// or a changed order show up.
TEST(Metrics, ColumnsDescribeTheEventsInOrder) {
    Harness h;
    h.client().sendMetrics(99, {event(1, std::chrono::seconds(100), "172.16.0.2", 40000, "172.16.0.5", 443, 6, 10, 20),
                                event(4, std::chrono::seconds(200), "172.16.0.3", 5353, "172.16.0.6", 53, 17, 1, 2),
                                event(9, std::chrono::seconds(300), "172.16.0.4", 1, "172.16.0.7", 0, 1, 0, 0)});
    const std::vector<json> frames = h.takeFrames();
    ASSERT_EQ(frames.size(), 1u);
    // Kind 1 reads "connection_ended" and kind 4 "connection_timed_out". Kind 9 has no text and
    // gives an empty string instead of being dropped, because a missing element would shift later
    // events against the other columns.
    const json expected = {
        {"timestamps", {100, 200, 300}},
        {"events", {"connection_ended", "connection_timed_out", ""}},
        {"client_addresses", {"172.16.0.2", "172.16.0.3", "172.16.0.4"}},
        {"client_ports", {40000, 5353, 1}},
        {"server_addresses", {"172.16.0.5", "172.16.0.6", "172.16.0.7"}},
        {"server_ports", {443, 53, 0}},
        {"ip_protocols", {6, 17, 1}},
        {"received", {10, 1, 0}},
        {"sent", {20, 2, 0}},
    };
    EXPECT_EQ(frames[0]["data"], json({{"sent", 99}, {"connections", expected}}));
    // The other event texts.
    h.client().sendMetrics(0, {event(0, {}, "1.1.1.1", 1, "2.2.2.2", 2, 6, 0, 0),
                               event(2, {}, "1.1.1.1", 1, "2.2.2.2", 2, 6, 0, 0),
                               event(3, {}, "1.1.1.1", 1, "2.2.2.2", 2, 6, 0, 0)});
    EXPECT_EQ(h.takeFrames()[0]["data"]["connections"]["events"],
              json({"connection_established", "terminated_by_policy", "connection_refused"}));
}

// Each of the four calls gives one frame, in the order of the calls. Node ids are written as 16
// hexadecimal digits with leading zeros, so 0x1f becomes "000000000000001f", and an IPv6 address
// is written with its eight groups in full, without the "::" short form.
TEST(PeerReports, AddressesKeysAndDisconnects) {
    Harness h;
    h.client().setPeerTransportAddress(nodeId(0x1f), QD::TransportAddress(IPv4Address("192.0.2.1"), 4500));
    h.client().setPeerTransportAddress(nodeId(2), QD::TransportAddress(QD::IPv6Address("2001:db8::1"), 1));
    // The key is a text of 128 characters and is expected in the frame exactly as given here.
    const QD::Crypto::Secp256R1::PublicKey key(std::string(128, 'c'));
    h.client().registerNodePublicKey(nodeId(3), "invite-1", key);
    h.client().disconnectNode(nodeId(4));
    const std::vector<json> expected = {
        {{"type", "peer_address"}, {"data", {{"id", "000000000000001f"}, {"address", "192.0.2.1"}, {"port", 4500}}}},
        {{"type", "peer_address"},
         {"data", {{"id", "0000000000000002"}, {"address", "2001:0db8:0000:0000:0000:0000:0000:0001"}, {"port", 1}}}},
        {{"type", "register_node_public_key"},
         {"data", {{"id", "0000000000000003"}, {"registration_token", "invite-1"}, {"public_key", std::string(128, 'c')}}}},
        {{"type", "disconnect_node"}, {"data", {{"id", "0000000000000004"}}}},
    };
    EXPECT_EQ(h.takeFrames(), expected);
}

// An event takes two ways at once: as a frame to the orchestrator, where the priority is one
// letter, and as a line in the node's own log. Error and Critical keep their own letters in the
// frame but both appear as Warning in the log. A value outside the enumeration has an empty letter
// and no log line, yet its frame is still sent.
TEST(Events, PriorityLettersAndLogLines) {
    struct Case {
        Priority priority;
        const char* letter;
        const char* logged;  // priority name of the log line, or nullptr
    };
    const std::vector<Case> cases = {
        {Priority::Info, "I", "Info"},
        {Priority::Warning, "W", "Warning"},
        {Priority::Error, "E", "Warning"},
        {Priority::Critical, "C", "Warning"},
        {static_cast<Priority>(7), "", nullptr},
    };
    Harness h;
    for (const Case& c : cases) {
        // The harness is shared by the cases, and each logs the same text, so an older line would
        // spoil the count below.
        h.log.clear();
        h.client().addEvent("tag", c.priority, "disk full");
        EXPECT_EQ(h.takeFrames(), std::vector<json>{json({{"type", "add_event"},
                                                          {"data", {{"tag", "tag"}, {"priority", c.letter}, {"event", "disk full"}}}})})
            << c.letter;
        std::size_t lines = 0;
        for (const auto& line : h.log.lines()) {
            if (line.message == "disk full") {
                ++lines;
                // The fallback "none" keeps a null pointer out of the comparison if a line turns
                // up where none is expected; the case then fails with a readable text.
                EXPECT_EQ(line.priority, c.logged != nullptr ? c.logged : "none");
            }
        }
        EXPECT_EQ(lines, c.logged != nullptr ? 1u : 0u) << c.letter;
    }
}

// The event text is used as a format string for the log line, so an unclosed brace breaks the
// logging. That failure ends in an Error line of its own and must not keep the event from the
// orchestrator.
TEST(Events, MalformedFormatIsLoggedAsSuchAndStillSent) {
    Harness h;
    h.client().addEvent("tag", Priority::Info, "bad {");
    EXPECT_TRUE(h.log.contains("Error", "Malformed log message at "));
    EXPECT_EQ(h.takeFrames().size(), 1u);
}

TEST(ProxyLog, RequestTexts) {
    Harness h;
    QD::HTTPRequest connect("CONNECT", "intra.example:443", "1.1");
    connect.headers_.emplace("Host", "intra.example:443");
    QD::HTTPRequest lower("connect", "intra.example:443", "1.1");
    lower.headers_.emplace("host", "intra.example:443");
    QD::HTTPRequest get("GET", "/index.html", "1.1");
    get.headers_.emplace("HOST", "wiki.example");
    QD::HTTPRequest noHost("GET", "/x", "1.1");
    h.client().proxyLogCallback(3, "172.16.0.2:50000", connect);
    h.client().proxyLogCallback(3, "c", lower);
    h.client().proxyLogCallback(4, "c", get);
    h.client().proxyLogCallback(5, "c", noHost);
    std::vector<std::string> texts;
    for (const json& frame : h.takeFrames()) {
        EXPECT_EQ(frame["type"], "proxy_log");
        ASSERT_EQ(frame["data"]["entries"].size(), 1u);
        texts.push_back(frame["data"]["entries"][0]["request"]);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"CONNECT intra.example:443", "connect http://intra.example:443intra.example:443",
                                               "GET http://wiki.example/index.html", "GET http:///x"}));
    // The loop above looked at the request text alone; this repeats one call to compare the whole
    // entry, with the proxy's number and the client's address.
    h.client().proxyLogCallback(3, "172.16.0.2:50000", connect);
    EXPECT_EQ(h.takeFrames()[0]["data"],
              json({{"entries", {{{"proxy_id", 3}, {"client", "172.16.0.2:50000"}, {"request", "CONNECT intra.example:443"}}}}}));
}

// The value is an array with mixed types, not an object, which shows that the client puts it under
// "data" without expecting a shape.
TEST(EndpointStatus, DataIsTheCallersValue) {
    Harness h;
    h.client().sendEndpointStatus(json::array({1, "two"}));
    EXPECT_EQ(h.takeFrames(), std::vector<json>{json({{"type", "endpoint_status"}, {"data", {1, "two"}}})});
}

}  // namespace
