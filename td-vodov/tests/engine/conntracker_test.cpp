/*
 * Drives a connection tracker on one thread with hand-built packets and a clock that moves only
 * when a test moves it, then compares verdicts, remembered entries and log events with exact
 * values. Most tests share a fixture whose log callback collects events, while small builders
 * assemble the policy lists. Each judged packet may create an entry, add to its byte counts, renew
 * its expiry or report an event, so the calls inside a test depend on their order. Replacing the
 * policies raises a version number, and entries made under an older version are checked again at
 * their next packet. Expiry shows only after the clock has moved and the loop has stepped through
 * the sweep.
 */
#include "tindrel/engine/conntracker.h"

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "manualclock.h"
#include "qd/eventloop.h"
#include "qd/ipv4prefix.h"
#include "testpackets.h"
#include "tindrel/engine/tcpheader.h"

namespace {

using namespace std::chrono_literals;
using QD::BitVector;
using QD::ConnectionLogEntry;
using QD::ConnTracker;
using QD::ConnTuple;
using QD::IPv4Address;
using QD::IPv4Prefix;
using QD::TCPHeader;
using namespace QD::Test;

using Verdict = ConnTracker::Verdict;
using Policy = ConnTracker::Policy;

constexpr std::uint8_t kSYN = TCPHeader::kSYN;
constexpr std::uint8_t kACK = TCPHeader::kACK;
constexpr std::uint8_t kFIN = TCPHeader::kFIN;
constexpr std::uint8_t kRST = TCPHeader::kRST;

// The overlay subnet whose address is the base of the host sets.
const std::uint32_t kBase = IPv4Prefix::toHostOrder(IPv4Address("10.1.0.0"));
// All four addresses lie just above kBase, so their bits in a host set are simply 2, 3, 7 and 8.
const IPv4Address kClient("10.1.0.2");
const IPv4Address kOtherClient("10.1.0.3");
const IPv4Address kServer("10.1.0.7");
const IPv4Address kOtherServer("10.1.0.8");

// The set of host offsets of `addresses` from `base`, as the orchestration client fills it.
BitVector hosts(std::initializer_list<const char*> addresses, std::uint32_t base = kBase) {
    BitVector set;
    for (const char* text : addresses) {
        const std::uint32_t address = IPv4Prefix::toHostOrder(IPv4Address(text));
        if (address >= base) {
            set.set(address - base);
        }
    }
    return set;
}

// A policy that admits anything towards `destinations`.
Policy to(std::initializer_list<const char*> destinations, bool log = false) {
    // Protocols, ports and sources stay unset, which means no restriction. That differs from a set
    // that is present but empty, which admits nothing.
    Policy policy;
    policy.base = kBase;
    policy.log = log;
    policy.destinations = hosts(destinations);
    return policy;
}

// Replaces all three restrictions at once, so one that is passed as {} is cleared even if the
// given policy had it. In the calls below {} means "not restricted", while BitVector{} means
// "restricted to an empty list". The policy is taken by value, so the caller's object keeps its
// own settings.
Policy with(Policy policy, std::optional<BitVector> protocols, std::optional<BitVector> ports,
            std::optional<BitVector> sources = std::nullopt) {
    policy.protocols = std::move(protocols);
    policy.ports = std::move(ports);
    policy.sources = std::move(sources);
    return policy;
}

// Keeps the order of the arguments, which matters because the first policy that admits a tuple
// also decides whether the verdict is a logged one. With no arguments it returns an empty list;
// setting that denies traffic, unlike a tracker that was never given policies, which answers
// NoPolicy.
template <typename... P>
std::vector<Policy> policies(P... each) {
    std::vector<Policy> list;
    (list.push_back(std::move(each)), ...);
    return list;
}

// A tracker over a loop whose clock the test moves; the loop has run once, so the coarse clock
// holds the start time. Events are collected.
class ConnTrackerTest : public ::testing::Test {
protected:
    // The members are already built when this body runs, so the tracker exists before the loop's
    // first step. The callback captures this and appends to events, so events must outlive the
    // tracker.
    ConnTrackerTest() {
        loop.step();
        tracker.setLogCallback(
            [this](const ConnectionLogEntry& entry) { events.push_back(entry); });
    }

    // This is more than a query: a call may create or end an entry, add the packet's length to the
    // counts, change the TCP state and report an event. Judging the same packet twice can
    // therefore give two different verdicts.
    Verdict judge(const TestPacket& packet) {
        return tracker.isForwardAllowed(packet.header(), packet.buffer);
    }
    // Looks the entry up by the addresses and ports read from the packet, so it suits only packets
    // that carry a complete transport header.
    std::optional<ConnTracker::ConnectionState> entry(const TestPacket& packet) {
        return tracker.connection(ConnTuple::fromIPv4Header(packet.header(), packet.buffer));
    }

    // Moves the clock on and runs what is due. Whole seconds keep the coarse clock exact.
    void advance(std::chrono::nanoseconds by) {
        // The clock has to move before the step, so that the step sees the new time and runs the
        // timers that have become due.
        clock.advance(by);
        loop.step();
    }
    // Ten sweep steps 100 ms apart, which visit the whole table once; the clock moves 1 s.
    void sweepRound() {
        // The tests do not rely on which of the steps visits a given entry. They place an expiry
        // either at or before the start of a round, so that the entry must be gone afterwards, or
        // after its end, so that it must still be there.
        for (unsigned i = 0; i < ConnTracker::kSweepParts; ++i) {
            advance(100ms);
        }
    }

    // Builds the result of an admitting tuple check: the policy version in the upper 32 bits and
    // the verdict in the lower ones. Version 2, for example, gives 0x200000000 plus the verdict.
    // The version is widened first because shifting a 32-bit value by 32 is undefined.
    std::uint64_t encoded(Verdict verdict, std::uint32_t version) {
        return std::uint64_t{version} << 32 | verdict;
    }

    // The order of these members matters. The loop refers to the clock and the tracker to the
    // loop, so each is built after what it uses. Being last, the tracker is destroyed first, while
    // the loop and the event list its callback writes to still exist.
    const std::chrono::seconds start_{100000};
    ManualClock clock{start_};
    QD::EventLoop loop{clock};
    std::vector<ConnectionLogEntry> events;
    ConnTracker tracker{loop};
};

TEST_F(ConnTrackerTest, WithoutPoliciesEveryPacketGetsNoPolicyAndNothingIsRemembered) {
    const TestPacket packets[] = {
        tcpPacket(kClient, 50000, kServer, 443, kSYN),
        tcpPacket(kServer, 443, kClient, 50000, kACK),
        udpPacket(kClient, 5353, kServer, 53),
        icmpPacket(kClient, kServer, 8, 1),
        icmpPacket(kServer, kClient, 3, 0),
        ipv4Packet(kClient, kServer, 6, {1, 2, 3, 4, 5}, 157),
    };
    for (const TestPacket& packet : packets) {
        EXPECT_EQ(judge(packet), ConnTracker::NoPolicy);
    }
    advance(3601s);  // after the grace period, too
    for (const TestPacket& packet : packets) {
        EXPECT_EQ(judge(packet), ConnTracker::NoPolicy);
        // The last packet has a fragment offset of 157 and only five bytes of data, so no ports
        // can be read from it and a lookup by tuple makes no sense.
        if (packet.header().fragmentOffset() == 0) {
            EXPECT_FALSE(entry(packet));
        }
    }
    EXPECT_EQ(tracker.policyVersion(), 0u);
    EXPECT_EQ(tracker.isARPAllowed(kClient, kServer), ConnTracker::NoPolicy);
    // Without policies, version 0 names no configuration that could admit anything.
    const ConnTuple tuple{kClient, kServer, 50000, 443, 6, true};
    // The 0 passed here equals the current version, a match that admits a tuple at once when
    // policies are set. Before the first setPolicies the answer must be a bare 0 instead, with or
    // without the host-only check.
    EXPECT_EQ(tracker.isConnTupleAllowed(tuple, 0, false), 0u);
    EXPECT_EQ(tracker.isConnTupleAllowed(tuple, 0, true), 0u);
}

// Runs each row against the same tracker by replacing its policies, so the version rises with
// every row and the expected value has to be built from the current one. The host-only flag skips
// protocols and ports but still applies the source list.
TEST_F(ConnTrackerTest, PolicyMatching) {
    struct Case {
        const char* name;
        std::vector<Policy> policies;
        ConnTuple tuple;
        bool hostsOnly;
        Verdict expected;
    };
    // The source port is fixed at 50000, which lets one row list exactly that port and show that
    // only the destination port is compared.
    const auto tcp = [](const char* src, const char* dst, std::uint16_t dstPort) {
        return ConnTuple{IPv4Address(src), IPv4Address(dst), 50000, dstPort, 6, true};
    };
    const auto withProtocol = [](ConnTuple tuple, std::uint8_t protocol) {
        tuple.protocol = protocol;
        return tuple;
    };
    const ConnTuple toServer = tcp("10.1.0.2", "10.1.0.7", 80);
    const ConnTuple toOther = tcp("10.1.0.2", "10.1.0.8", 80);
    Policy logged = to({"10.1.0.7"}, true);
    Policy baseZero = to({});
    baseZero.base = 0;
    baseZero.destinations = hosts({"10.1.0.7", "255.255.255.254"}, 0);
    // With this bit set, a match made by the wrapping subtraction alone would turn the expected
    // Denied into Allowed. The destination has to be compared with the base first.
    Policy belowBase = to({});
    belowBase.destinations.set(0xffffffffu);  // what 10.0.255.255 - base would wrap to

    const Case cases[] = {
        {"destination only admits that host", policies(to({"10.1.0.7"})), toServer, false,
         ConnTracker::Allowed},
        {"destination only: other host", policies(to({"10.1.0.7"})), toOther, false,
         ConnTracker::Denied},
        {"destination only: any protocol", policies(to({"10.1.0.7"})), withProtocol(toServer, 47),
         false, ConnTracker::Allowed},
        {"destination only: any source", policies(to({"10.1.0.7"})),
         tcp("192.168.1.1", "10.1.0.7", 80), false, ConnTracker::Allowed},
        {"destination only: source below the base", policies(to({"10.1.0.7"})),
         tcp("9.9.9.9", "10.1.0.7", 80), false, ConnTracker::Allowed},
        {"empty destination set", policies(to({})), toServer, false, ConnTracker::Denied},
        {"empty protocol list admits nothing", policies(with(to({"10.1.0.7"}), BitVector{}, {})),
         toServer, false, ConnTracker::Denied},
        {"empty protocol list, hosts only", policies(with(to({"10.1.0.7"}), BitVector{}, {})),
         toServer, true, ConnTracker::Allowed},
        {"protocol listed", policies(with(to({"10.1.0.7"}), BitVector{6, 17}, {})), toServer, false,
         ConnTracker::Allowed},
        {"protocol not listed", policies(with(to({"10.1.0.7"}), BitVector{17}, {})), toServer,
         false, ConnTracker::Denied},
        {"port listed", policies(with(to({"10.1.0.7"}), {}, BitVector{80, 443})), toServer, false,
         ConnTracker::Allowed},
        {"port not listed", policies(with(to({"10.1.0.7"}), {}, BitVector{443})), toServer, false,
         ConnTracker::Denied},
        {"listed port as source port only", policies(with(to({"10.1.0.7"}), {}, BitVector{50000})),
         toServer, false, ConnTracker::Denied},
        {"port not listed, hosts only", policies(with(to({"10.1.0.7"}), {}, BitVector{443})),
         toServer, true, ConnTracker::Allowed},
        {"empty port list", policies(with(to({"10.1.0.7"}), {}, BitVector{})), toServer, false,
         ConnTracker::Denied},
        {"source listed", policies(with(to({"10.1.0.7"}), {}, {}, hosts({"10.1.0.2"}))), toServer,
         false, ConnTracker::Allowed},
        {"source not listed", policies(with(to({"10.1.0.7"}), {}, {}, hosts({"10.1.0.3"}))),
         toServer, false, ConnTracker::Denied},
        {"source not listed, hosts only",
         policies(with(to({"10.1.0.7"}), {}, {}, hosts({"10.1.0.3"}))), toServer, true,
         ConnTracker::Denied},
        {"source below the base", policies(with(to({"10.1.0.7"}), {}, {}, hosts({"10.1.0.2"}))),
         tcp("9.9.9.9", "10.1.0.7", 80), false, ConnTracker::Denied},
        {"empty source list", policies(with(to({"10.1.0.7"}), {}, {}, BitVector{})), toServer,
         false, ConnTracker::Denied},
        {"destination below the base never matches", policies(belowBase),
         tcp("10.1.0.2", "10.0.255.255", 80), false, ConnTracker::Denied},
        {"base 0 holds full addresses", policies(baseZero), toServer, false, ConnTracker::Allowed},
        {"base 0, highest addresses", policies(baseZero), tcp("10.1.0.2", "255.255.255.254", 80),
         false, ConnTracker::Allowed},
        {"logging policy", policies(logged), toServer, false, ConnTracker::AllowedLogged},
        {"first admitting policy decides: plain", policies(to({"10.1.0.7"}), logged), toServer,
         false, ConnTracker::Allowed},
        {"first admitting policy decides: logged", policies(logged, to({"10.1.0.7"})), toServer,
         false, ConnTracker::AllowedLogged},
        {"a later policy admits", policies(to({"10.1.0.9"}), logged), toServer, false,
         ConnTracker::AllowedLogged},
        {"empty list denies", policies(), toServer, false, ConnTracker::Denied},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tracker.setPolicies(c.policies);
        const std::uint32_t version = tracker.policyVersion();
        // Only an admitting answer carries the version; a denial is the plain verdict with the
        // upper half zero.
        const std::uint64_t expected = c.expected >= ConnTracker::Allowed
                                           ? encoded(c.expected, version)
                                           : std::uint64_t{c.expected};
        // setPolicies has just run, so the version is at least 1 and the 0 passed here is out of
        // date. That makes the tracker consult the policies instead of accepting the tuple at
        // once.
        EXPECT_EQ(tracker.isConnTupleAllowed(c.tuple, 0, c.hostsOnly), expected);
        // Asks the policies one by one and expects the same outcome as from the whole list. This
        // covers only admitted or not, since a bool cannot tell a plain verdict from a logged one.
        bool any = false;
        for (const Policy& policy : c.policies) {
            any = any || policy.allowed(c.tuple, c.hostsOnly);
        }
        EXPECT_EQ(any, c.expected >= ConnTracker::Allowed);
    }
}

// A caller that passes the current version is taken to hold an admission made under it, so the
// policies are not consulted. Hence even a tuple that no policy admits gets Allowed with version
// 2, and one under a logging policy gets the plain verdict. With the outdated version 1 both are
// really checked, giving Denied and AllowedLogged.
TEST_F(ConnTrackerTest, TupleCheckWithTheCurrentVersionIsAllowedAtOnce) {
    tracker.setPolicies(policies(to({"10.1.0.7"})));
    tracker.setPolicies(policies(to({"10.1.0.7"}, true)));
    ASSERT_EQ(tracker.policyVersion(), 2u);
    const ConnTuple nobodys{kClient, kOtherServer, 1, 2, 6, true};
    const ConnTuple logged{kClient, kServer, 1, 2, 6, true};
    EXPECT_EQ(tracker.isConnTupleAllowed(nobodys, 2, false), encoded(ConnTracker::Allowed, 2));
    EXPECT_EQ(tracker.isConnTupleAllowed(logged, 2, false), encoded(ConnTracker::Allowed, 2));
    EXPECT_EQ(tracker.isConnTupleAllowed(nobodys, 1, false), ConnTracker::Denied);
    EXPECT_EQ(tracker.isConnTupleAllowed(logged, 1, false), encoded(ConnTracker::AllowedLogged, 2));
}

TEST_F(ConnTrackerTest, HostPairsAreCheckedInBothDirectionsWithoutProtocolsOrPorts) {
    tracker.setPolicies(
        policies(with(to({"10.1.0.7"}, true), BitVector{17}, BitVector{53}, hosts({"10.1.0.2"}))));
    EXPECT_EQ(tracker.isARPAllowed(kClient, kServer), ConnTracker::AllowedLogged);
    EXPECT_EQ(tracker.isARPAllowed(kServer, kClient), ConnTracker::AllowedLogged);
    EXPECT_EQ(tracker.isARPAllowed(kOtherClient, kServer), ConnTracker::Denied);
    EXPECT_EQ(tracker.isARPAllowed(kServer, kOtherClient), ConnTracker::Denied);
    EXPECT_EQ(tracker.isARPAllowed(kClient, kOtherServer), ConnTracker::Denied);
}

TEST_F(ConnTrackerTest, TcpLifeCycleReportsItsEventsWithTheInitiatorAsSource) {
    tracker.setPolicies(policies(with(to({"10.1.0.7"}, true), BitVector{6}, BitVector{443})));
    const ConnTuple key{kClient, kServer, 50000, 443, 6, true};

    EXPECT_EQ(judge(tcpPacket(kClient, 50000, kServer, 80, kSYN)), ConnTracker::Denied);
    EXPECT_FALSE(tracker.connection(ConnTuple{kClient, kServer, 50000, 80, 6, true}));

    // AllowedLogged goes to a packet for which the policies were consulted, such as the first of a
    // connection. Packets that match an entry of the current version get plain Allowed, even if
    // the connection is logged.
    EXPECT_EQ(judge(tcpPacket(kClient, 50000, kServer, 443, kSYN)), ConnTracker::AllowedLogged);
    auto state = tracker.connection(key);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->tcpState, ConnTracker::Opening);
    EXPECT_EQ(state->version, 1u);
    EXPECT_TRUE(state->log);
    // received counts the bytes that travel in the initiator's direction and sent those that come
    // back. A segment without data counts 40 bytes, 20 for the IPv4 header and 20 for the TCP
    // header.
    EXPECT_EQ(state->received, 40u);
    EXPECT_EQ(state->expiry, QD::EventLoop::TimePoint(start_ + 60s));

    // A SYN+ACK in the initiator's own direction is no answer.
    EXPECT_EQ(judge(tcpPacket(kClient, 50000, kServer, 443, kSYN | kACK)), ConnTracker::Allowed);
    EXPECT_EQ(tracker.connection(key)->tcpState, ConnTracker::Opening);
    EXPECT_TRUE(events.empty());

    advance(5s);
    EXPECT_EQ(judge(tcpPacket(kServer, 443, kClient, 50000, kSYN | kACK)), ConnTracker::Allowed);
    state = tracker.connection(key.reversed());  // either direction finds it
    ASSERT_TRUE(state);
    EXPECT_EQ(state->key, key);
    EXPECT_EQ(state->tcpState, ConnTracker::Established);
    EXPECT_EQ(state->expiry, QD::EventLoop::TimePoint(start_ + 5s + 7200s));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, ConnectionLogEntry::ConnectionEstablished);
    EXPECT_EQ(ConnectionLogEntry::eventText(events[0].event), "connection_established");
    EXPECT_TRUE(events[0].tuple.sameDirection(key));
    // The packet that causes an event is already in its counts. The 80 bytes are the SYN and the
    // initiator's own SYN+ACK, and the 40 bytes sent are the server's answer that completed the
    // opening.
    EXPECT_EQ(events[0].received, 80u);
    EXPECT_EQ(events[0].sent, 40u);
    // The timestamp is real wall-clock time and does not follow the manual clock, so the test can
    // only bound it: not in the future and less than 60 s old.
    EXPECT_LE(events[0].timestamp, std::chrono::system_clock::now());
    EXPECT_GT(events[0].timestamp, std::chrono::system_clock::now() - 60s);

    EXPECT_EQ(judge(tcpPacket(kClient, 50000, kServer, 443, kACK, 100)), ConnTracker::Allowed);
    EXPECT_EQ(judge(tcpPacket(kServer, 443, kClient, 50000, kACK, 1000)), ConnTracker::Allowed);
    EXPECT_EQ(judge(tcpPacket(kServer, 443, kClient, 50000, kFIN | kACK)), ConnTracker::Allowed);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].event, ConnectionLogEntry::ConnectionEnded);
    EXPECT_EQ(ConnectionLogEntry::eventText(events[1].event), "connection_ended");
    EXPECT_TRUE(events[1].tuple.sameDirection(key));
    // The counts are totals since the start of the connection, not since the last event. The
    // client adds 40 + 100 bytes; the server adds 40 + 1000 bytes and then 40 for its FIN.
    EXPECT_EQ(events[1].received, 80u + 140u);
    EXPECT_EQ(events[1].sent, 40u + 1040u + 40u);
    EXPECT_EQ(tracker.connection(key)->tcpState, ConnTracker::Closing);
    EXPECT_EQ(tracker.connection(key)->expiry, QD::EventLoop::TimePoint(start_ + 5s + 10s));

    // The second FIN and the last ACK report nothing and keep the entry closing.
    advance(3s);
    EXPECT_EQ(judge(tcpPacket(kClient, 50000, kServer, 443, kFIN | kACK)), ConnTracker::Allowed);
    EXPECT_EQ(judge(tcpPacket(kServer, 443, kClient, 50000, kACK)), ConnTracker::Allowed);
    EXPECT_EQ(events.size(), 2u);
    state = tracker.connection(key);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->tcpState, ConnTracker::Closing);
    EXPECT_EQ(state->expiry, QD::EventLoop::TimePoint(start_ + 8s + 10s));

    // Closing entries leave 10 s after their last packet, without an event.
    advance(8s);
    // This round runs from 16 s to 17 s after the start, before the expiry at 18 s. The next one
    // begins at exactly 18 s and has to remove the entry.
    sweepRound();
    EXPECT_TRUE(tracker.connection(key));
    advance(1s);
    sweepRound();
    EXPECT_FALSE(tracker.connection(key));
    EXPECT_EQ(events.size(), 2u);
}

TEST_F(ConnTrackerTest, ResetOrFinWhileOpeningIsARefusal) {
    tracker.setPolicies(policies(to({"10.1.0.7"}, true)));
    struct Case {
        const char* name;
        std::uint8_t answer;
    };
    std::uint16_t port = 40000;
    for (const Case& c : {Case{"rst+ack", kRST | kACK}, Case{"rst", kRST}, Case{"fin", kFIN}}) {
        SCOPED_TRACE(c.name);
        events.clear();
        // The entry of the previous case is still in the table in its closing state, so each case
        // needs a port of its own to begin with a fresh connection.
        ++port;
        EXPECT_EQ(judge(tcpPacket(kClient, port, kServer, 22, kSYN)), ConnTracker::AllowedLogged);
        EXPECT_EQ(judge(tcpPacket(kServer, 22, kClient, port, c.answer)), ConnTracker::Allowed);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].event, ConnectionLogEntry::ConnectionRefused);
        EXPECT_EQ(ConnectionLogEntry::eventText(events[0].event), "connection_refused");
        EXPECT_EQ(events[0].tuple.src, kClient);
        EXPECT_EQ(events[0].tuple.srcPort, port);
        EXPECT_EQ(events[0].received, 40u);
        EXPECT_EQ(events[0].sent, 40u);
        const auto state = tracker.connection(ConnTuple{kClient, kServer, port, 22, 6, true});
        ASSERT_TRUE(state);
        EXPECT_EQ(state->tcpState, ConnTracker::Closing);
        // A late SYN+ACK does not revive it.
        EXPECT_EQ(judge(tcpPacket(kServer, 22, kClient, port, kSYN | kACK)), ConnTracker::Allowed);
        EXPECT_EQ(events.size(), 1u);
    }
}

TEST_F(ConnTrackerTest, UnloggedConnectionsAndLoggedNonTcpFlowsReportNothing) {
    tracker.setPolicies(policies(to({"10.1.0.7"}), to({"10.1.0.8"}, true)));
    // Not logged: the whole life of a TCP connection, then its termination by policy.
    EXPECT_EQ(judge(tcpPacket(kClient, 50000, kServer, 443, kSYN)), ConnTracker::Allowed);
    EXPECT_EQ(judge(tcpPacket(kServer, 443, kClient, 50000, kSYN | kACK)), ConnTracker::Allowed);
    EXPECT_EQ(tracker.connection(ConnTuple{kClient, kServer, 50000, 443, 6, true})->tcpState,
              ConnTracker::Established);
    EXPECT_FALSE(tracker.connection(ConnTuple{kClient, kServer, 50000, 443, 6, true})->log);
    EXPECT_EQ(judge(tcpPacket(kClient, 50000, kServer, 443, kFIN | kACK)), ConnTracker::Allowed);
    EXPECT_EQ(judge(tcpPacket(kClient, 50001, kServer, 443, kSYN)), ConnTracker::Allowed);

    // Logged policy, but UDP and ICMP: verdict 3 for the first packet, never an event.
    EXPECT_EQ(judge(udpPacket(kClient, 5000, kOtherServer, 53, 20)), ConnTracker::AllowedLogged);
    EXPECT_EQ(judge(udpPacket(kOtherServer, 53, kClient, 5000, 50)), ConnTracker::Allowed);
    EXPECT_EQ(judge(icmpPacket(kClient, kOtherServer, 8, 7)), ConnTracker::AllowedLogged);
    // The verdict and the entry's flag are separate things: the first packet of this UDP flow was
    // answered AllowedLogged, yet the entry is not marked for events, because connection events
    // are reported for TCP only.
    EXPECT_FALSE(tracker.connection(ConnTuple{kClient, kOtherServer, 5000, 53, 17, true})->log);

    tracker.setPolicies(policies());
    EXPECT_EQ(judge(tcpPacket(kClient, 50001, kServer, 443, kACK)), ConnTracker::Denied);
    EXPECT_EQ(judge(udpPacket(kClient, 5000, kOtherServer, 53)), ConnTracker::Denied);
    advance(61s);  // the opening TCP entry and the ICMP entry expire
    sweepRound();
    EXPECT_TRUE(events.empty());
}

TEST_F(ConnTrackerTest, EchoRequestAndReplyShareOneEntryAndUnreachablesMakeNone) {
    tracker.setPolicies(policies(with(to({"10.1.0.7"}), BitVector{1}, {})));
    advance(3601s);  // no grace: the reply is admitted only through the request's entry
    // This reply is denied only because no request has been seen yet. The same packet passes after
    // the request below, so the two steps cannot be swapped.
    EXPECT_EQ(judge(icmpPacket(kServer, kClient, 0, 0x4242, 56)), ConnTracker::Denied);

    EXPECT_EQ(judge(icmpPacket(kClient, kServer, 8, 0x4242, 56)), ConnTracker::Allowed);
    EXPECT_EQ(judge(icmpPacket(kServer, kClient, 0, 0x4242, 56)), ConnTracker::Allowed);
    EXPECT_EQ(judge(icmpPacket(kServer, kClient, 0, 0x4242, 56)), ConnTracker::Allowed);
    // An echo exchange is remembered with the identifier as its source port and 0 as its
    // destination port, which is why a reply with the identifier 0x4343 finds no entry.
    const auto state = tracker.connection(ConnTuple{kClient, kServer, 0x4242, 0, 1, true});
    ASSERT_TRUE(state);
    EXPECT_EQ(state->key.srcPort, 0x4242);
    // Each packet is 84 bytes long: 20 of IPv4 header, 8 of ICMP header and 56 of data. One
    // request and two replies give 84 received and 168 sent.
    EXPECT_EQ(state->received, 84u);
    EXPECT_EQ(state->sent, 2 * 84u);
    EXPECT_EQ(judge(icmpPacket(kServer, kClient, 0, 0x4343, 56)), ConnTracker::Denied);

    // Destination unreachable: by host pair, in either direction, never remembered.
    EXPECT_EQ(judge(icmpPacket(kServer, kClient, 3, 0, 28)), ConnTracker::Allowed);
    EXPECT_EQ(judge(icmpPacket(kClient, kServer, 3, 0, 28)), ConnTracker::Allowed);
    EXPECT_EQ(judge(icmpPacket(kClient, kOtherServer, 3, 0, 28)), ConnTracker::Denied);
    EXPECT_FALSE(tracker.connection(ConnTuple{kServer, kClient, 0, 0, 1, true}));
    EXPECT_FALSE(tracker.connection(ConnTuple{kClient, kServer, 0, 0, 1, true}));
    // Seven bytes are one short of an ICMP header. Even a message that would be judged by its
    // hosts alone must have a complete header.
    EXPECT_THROW(judge(QD::Test::ipv4Packet(kServer, kClient, 1, {3, 0, 0, 0, 0, 0, 0})),
                 std::out_of_range);
}

TEST_F(ConnTrackerTest, LaterFragmentsAreJudgedByHostsBeforeTheirBytesAreRead) {
    tracker.setPolicies(
        policies(with(to({"10.1.0.7"}), BitVector{6}, BitVector{443}, hosts({"10.1.0.2"}))));
    const std::uint16_t more = QD::IPv4Header::kMoreFragments;
    // Five bytes are too few for a TCP, UDP or ICMP header, so any attempt to read one would throw
    // instead of giving a verdict.
    const std::vector<std::uint8_t> tail = {1, 2, 3, 4, 5};
    struct Case {
        const char* name;
        IPv4Address src;
        IPv4Address dst;
        std::uint8_t protocol;
        std::uint16_t flagsAndOffset;
        Verdict expected;
    };
    // A fragment counts as a later one by its offset, whether or not more are to follow: the
    // middle piece has offset 1, which is 8 bytes into the data. Both directions pass by the host
    // pair, and only addresses outside the destination or source list cause a denial.
    const Case cases[] = {
        {"tcp tail", kClient, kServer, 6, 157, ConnTracker::Allowed},
        {"tcp tail, backwards", kServer, kClient, 6, 157, ConnTracker::Allowed},
        {"middle piece", kClient, kServer, 6, static_cast<std::uint16_t>(more | 1),
         ConnTracker::Allowed},
        {"udp tail: protocols not consulted", kClient, kServer, 17, 157, ConnTracker::Allowed},
        {"icmp tail", kServer, kClient, 1, 157, ConnTracker::Allowed},
        {"unknown source", kOtherClient, kServer, 6, 157, ConnTracker::Denied},
        {"unknown destination", kClient, kOtherServer, 17, 157, ConnTracker::Denied},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TestPacket fragment = ipv4Packet(c.src, c.dst, c.protocol, tail, c.flagsAndOffset);
        EXPECT_EQ(judge(fragment), c.expected);
    }

    // The first fragment takes the normal road: its transport header decides.
    const auto first = [&](std::uint16_t port, std::size_t payload) {
        TestPacket packet = tcpPacket(kClient, 50000, kServer, port, kSYN, payload);
        packet.header().flagsAndOffset = more;
        return packet;
    };
    EXPECT_EQ(judge(first(80, 1000)), ConnTracker::Denied);
    EXPECT_EQ(judge(first(443, 1000)), ConnTracker::Allowed);
    const auto state = tracker.connection(ConnTuple{kClient, kServer, 50000, 443, 6, true});
    ASSERT_TRUE(state);
    EXPECT_EQ(state->received, 1040u);
    // These are the same five bytes that passed above, but at offset 0. Now they are read as the
    // start of a TCP header and found too short.
    EXPECT_THROW(judge(ipv4Packet(kClient, kServer, 6, tail, more)), std::out_of_range);
    // Later fragments neither made nor touched an entry.
    EXPECT_EQ(tracker.connection(ConnTuple{kClient, kServer, 50000, 443, 6, true})->received,
              1040u);
}

TEST_F(ConnTrackerTest, GracePeriodReadmitsOpenConnectionsInTheDirectionAPolicyAdmits) {
    tracker.setPolicies(policies(with(to({"10.1.0.7"}, true), BitVector{6}, BitVector{443})));
    const ConnTuple fromClient{kClient, kServer, 50000, 443, 6, false};

    // The server's segment comes first: the connection is the client's, to port 443.
    EXPECT_EQ(judge(tcpPacket(kServer, 443, kClient, 50000, kACK, 100)),
              ConnTracker::AllowedLogged);
    auto state = tracker.connection(fromClient);
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->key.sameDirection(fromClient));
    EXPECT_EQ(state->tcpState, ConnTracker::Established);
    // The counts follow the direction of the connection and not that of the first packet seen. The
    // server's segment of 40 + 100 bytes therefore goes to sent, and nothing has been received
    // yet.
    EXPECT_EQ(state->received, 0u);
    EXPECT_EQ(state->sent, 140u);
    EXPECT_EQ(state->expiry, QD::EventLoop::TimePoint(start_ + 7200s));

    // The same policies again: the connection is checked in its own direction and stays.
    tracker.setPolicies(policies(with(to({"10.1.0.7"}, true), BitVector{6}, BitVector{443})));
    // Setting equal policies still raises the version, so this packet is checked again and gets
    // the logged verdict once more. The check uses the remembered direction; the reverse one,
    // towards the client's port 50000, is admitted by no policy and would end the connection.
    EXPECT_EQ(judge(tcpPacket(kClient, 50000, kServer, 443, kACK)), ConnTracker::AllowedLogged);
    EXPECT_TRUE(events.empty());
    state = tracker.connection(fromClient);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->version, 2u);
    EXPECT_EQ(state->received, 40u);
    EXPECT_EQ(judge(tcpPacket(kClient, 50000, kServer, 443, kFIN | kACK)), ConnTracker::Allowed);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, ConnectionLogEntry::ConnectionEnded);
    EXPECT_TRUE(events[0].tuple.sameDirection(fromClient));

    // A segment that no policy admits either way.
    EXPECT_EQ(judge(tcpPacket(kServer, 80, kClient, 50001, kACK)), ConnTracker::Denied);

    // Until the end of the grace period and not after it.
    advance(3599s);
    EXPECT_EQ(judge(tcpPacket(kOtherClient, 50002, kServer, 443, kACK)),
              ConnTracker::AllowedLogged);
    EXPECT_TRUE(tracker.connection(ConnTuple{kOtherClient, kServer, 50002, 443, 6, false}));
    // The end of the period is exclusive: at 3599 s a plain ACK is still taken in, at 3600 s it is
    // not. From then on an unknown connection has to begin with a SYN.
    advance(1s);
    EXPECT_EQ(judge(tcpPacket(kOtherClient, 50003, kServer, 443, kACK)), ConnTracker::Denied);
    EXPECT_EQ(judge(tcpPacket(kServer, 443, kOtherClient, 50004, kACK)), ConnTracker::Denied);
    EXPECT_FALSE(tracker.connection(ConnTuple{kOtherClient, kServer, 50003, 443, 6, false}));
    // New connections still open, and remembered ones go on.
    EXPECT_EQ(judge(tcpPacket(kOtherClient, 50003, kServer, 443, kSYN)),
              ConnTracker::AllowedLogged);
    EXPECT_EQ(judge(tcpPacket(kServer, 443, kOtherClient, 50002, kACK)), ConnTracker::Allowed);

    // The grace period may be extended, never shortened.
    tracker.setGracePeriod(60s);
    EXPECT_EQ(judge(tcpPacket(kOtherClient, 50005, kServer, 443, kACK)),
              ConnTracker::AllowedLogged);
    // The call before this one, made at 3600 s, moved the end to 3660 s. This one would move it
    // back to 3610 s and is ignored, so an ACK at 3630 s is still admitted and one at 3660 s is
    // denied.
    tracker.setGracePeriod(10s);
    advance(30s);
    EXPECT_EQ(judge(tcpPacket(kOtherClient, 50006, kServer, 443, kACK)),
              ConnTracker::AllowedLogged);
    advance(30s);
    EXPECT_EQ(judge(tcpPacket(kOtherClient, 50007, kServer, 443, kACK)), ConnTracker::Denied);
}

TEST_F(ConnTrackerTest, PolicyChangeEndsConnectionsThatItNoLongerAdmits) {
    const auto ports = [](std::initializer_list<std::uint32_t> list) {
        return policies(with(to({"10.1.0.7"}, true), {}, BitVector(list)));
    };
    tracker.setPolicies(ports({22, 443}));
    const ConnTuple web{kClient, kServer, 50000, 443, 6, true};
    const ConnTuple shell{kClient, kServer, 50001, 22, 6, true};
    for (const ConnTuple& t : {web, shell}) {
        EXPECT_EQ(judge(tcpPacket(t.src, t.srcPort, t.dst, t.dstPort, kSYN)),
                  ConnTracker::AllowedLogged);
        EXPECT_EQ(judge(tcpPacket(t.dst, t.dstPort, t.src, t.srcPort, kSYN | kACK)),
                  ConnTracker::Allowed);
        EXPECT_EQ(judge(tcpPacket(t.src, t.srcPort, t.dst, t.dstPort, kACK, 60)),
                  ConnTracker::Allowed);
    }
    // Drops the two connection_established events, so that the counts below cover only what the
    // policy changes cause.
    events.clear();

    tracker.setPolicies(ports({443}));
    // The shell connection's next packet (here the server's) ends it.
    EXPECT_EQ(judge(tcpPacket(kServer, 22, kClient, 50001, kACK, 200)), ConnTracker::Denied);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, ConnectionLogEntry::TerminatedByPolicy);
    EXPECT_EQ(ConnectionLogEntry::eventText(events[0].event), "terminated_by_policy");
    EXPECT_TRUE(events[0].tuple.sameDirection(shell));
    // The packet that ends the connection is counted although it is denied. The client sent 40 +
    // 100 bytes; the server sent 40 and then this last segment of 40 + 200.
    EXPECT_EQ(events[0].received, 40u + 100u);
    EXPECT_EQ(events[0].sent, 40u + 240u);
    EXPECT_FALSE(tracker.connection(shell));
    // The grace period is still running, but no policy admits port 22 any more, so the ACK is not
    // taken in again. With the entry gone there is nothing left to end, hence no second event.
    EXPECT_EQ(judge(tcpPacket(kClient, 50001, kServer, 22, kACK)), ConnTracker::Denied);
    EXPECT_EQ(events.size(), 1u);

    // The web connection is still admitted: it keeps its entry and counts, under the new version.
    EXPECT_EQ(judge(tcpPacket(kServer, 443, kClient, 50000, kACK, 10)), ConnTracker::AllowedLogged);
    auto state = tracker.connection(web);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->version, 2u);
    EXPECT_EQ(state->tcpState, ConnTracker::Established);
    EXPECT_EQ(state->received, 140u);
    EXPECT_EQ(state->sent, 90u);
    EXPECT_EQ(judge(tcpPacket(kServer, 443, kClient, 50000, kACK)), ConnTracker::Allowed);

    // An empty list ends it too.
    tracker.setPolicies(policies());
    EXPECT_EQ(judge(tcpPacket(kClient, 50000, kServer, 443, kACK)), ConnTracker::Denied);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].event, ConnectionLogEntry::TerminatedByPolicy);
    // The client's denied ACK raises received from 140 to 180. The 130 bytes sent are the earlier
    // 90 and the server's plain ACK of 40, so the counts survived the first policy change.
    EXPECT_EQ(events[1].received, 180u);
    EXPECT_EQ(events[1].sent, 130u);
    EXPECT_FALSE(tracker.connection(web));
}

TEST_F(ConnTrackerTest, IdleConnectionsExpire) {
    tracker.setPolicies(policies(to({"10.1.0.7"}, true)));
    const ConnTuple opening{kClient, kServer, 50000, 443, 6, true};
    const ConnTuple established{kClient, kServer, 50001, 443, 6, true};
    const ConnTuple udp{kClient, kServer, 5353, 53, 17, true};
    const ConnTuple renewed{kClient, kServer, 5354, 53, 17, true};
    // The 10 bytes of data make this a packet of 50 bytes, which matters for the timeout event
    // checked further down.
    EXPECT_EQ(judge(tcpPacket(kClient, 50000, kServer, 443, kSYN, 10)), ConnTracker::AllowedLogged);
    EXPECT_EQ(judge(tcpPacket(kClient, 50001, kServer, 443, kSYN)), ConnTracker::AllowedLogged);
    EXPECT_EQ(judge(tcpPacket(kServer, 443, kClient, 50001, kSYN | kACK)), ConnTracker::Allowed);
    EXPECT_EQ(judge(udpPacket(kClient, 5353, kServer, 53)), ConnTracker::AllowedLogged);
    EXPECT_EQ(judge(udpPacket(kClient, 5354, kServer, 53)), ConnTracker::AllowedLogged);
    events.clear();

    advance(30s);
    EXPECT_EQ(judge(udpPacket(kServer, 53, kClient, 5354)), ConnTracker::Allowed);  // renews
    advance(28s);
    sweepRound();  // 59 s
    EXPECT_TRUE(tracker.connection(opening));
    EXPECT_TRUE(tracker.connection(udp));
    EXPECT_TRUE(events.empty());
    advance(1s);
    sweepRound();  // 61 s
    EXPECT_FALSE(tracker.connection(opening));
    EXPECT_FALSE(tracker.connection(udp));
    EXPECT_TRUE(tracker.connection(renewed));
    EXPECT_TRUE(tracker.connection(established));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, ConnectionLogEntry::ConnectionTimedOut);
    EXPECT_EQ(ConnectionLogEntry::eventText(events[0].event), "connection_timed_out");
    EXPECT_TRUE(events[0].tuple.sameDirection(opening));
    // The timeout event of an unanswered connection carries zeros, although its SYN alone was 50
    // bytes long.
    EXPECT_EQ(events[0].received, 0u);
    EXPECT_EQ(events[0].sent, 0u);

    advance(29s);
    sweepRound();  // 91 s: 61 s after the renewing packet
    EXPECT_FALSE(tracker.connection(renewed));
    // The clock stands at 91 s. Moving it by 7200 - 93 = 7107 s gives 7198 s, and the round then
    // ends at 7199 s, one second before the established connection expires.
    advance(7200s - 93s);
    sweepRound();  // 7199 s
    EXPECT_TRUE(tracker.connection(established));
    advance(1s);
    sweepRound();  // 7201 s
    EXPECT_FALSE(tracker.connection(established));
    // Still only the event of the unanswered opening: the UDP flows and the idle established
    // connection left the table without one.
    EXPECT_EQ(events.size(), 1u);

    // A packet of an expired connection is a new packet: after the grace period an ACK is denied.
    advance(3600s);
    EXPECT_EQ(judge(tcpPacket(kServer, 443, kClient, 50001, kACK)), ConnTracker::Denied);
}

TEST_F(ConnTrackerTest, AFullTableDeniesNewConnections) {
    tracker.setPolicies(policies(to({"10.1.0.7"})));
    // One datagram whose source port is edited in place for each new flow.
    TestPacket packet = udpPacket(kClient, 0, kServer, 53);
    // The UDP header follows 20 bytes of IPv4 header and starts with the source port. The
    // reference points into the packet's own buffer, so each assignment changes the packet that is
    // judged next.
    auto& sourcePort = *reinterpret_cast<QD::NetworkU16*>(packet.buffer.data() + 20);
    // Each source port must occur once for the table to fill up, so kTableSize may not exceed
    // 65536; beyond that the cast would wrap and hit existing entries. The counter is wider than a
    // port because a 16-bit one could not get past 65535 to end such a loop.
    for (std::uint32_t port = 0; port < ConnTracker::kTableSize; ++port) {
        sourcePort = static_cast<std::uint16_t>(port);
        ASSERT_EQ(judge(packet), ConnTracker::Allowed) << port;
    }
    const TestPacket next = udpPacket(kOtherClient, 1, kServer, 53);
    EXPECT_EQ(judge(next), ConnTracker::Denied);
    EXPECT_EQ(judge(tcpPacket(kOtherClient, 1, kServer, 80, kSYN)), ConnTracker::Denied);
    EXPECT_FALSE(entry(next));
    // Remembered flows go on.
    EXPECT_EQ(judge(udpPacket(kServer, 53, kClient, 1234)), ConnTracker::Allowed);
    EXPECT_EQ(judge(udpPacket(kClient, 65535, kServer, 53)), ConnTracker::Allowed);

    advance(60s);
    // The clock stood still while the table was filled, so the untouched flows all expire at 60 s,
    // and this one round frees their places.
    sweepRound();
    EXPECT_EQ(judge(next), ConnTracker::Allowed);
    EXPECT_TRUE(entry(next));
}

TEST_F(ConnTrackerTest, ShortHeadersThrowAndLeaveTheTableAlone) {
    tracker.setPolicies(policies(to({"10.1.0.7"})));
    // Each packet is one byte short of its header: 19 of 20 bytes for TCP, 7 of 8 for UDP and
    // ICMP. The ICMP bytes are 8, so its type reads as an echo request. The policy admits any
    // protocol to this host, so only the length can stop them.
    const TestPacket packets[] = {
        ipv4Packet(kClient, kServer, 6, std::vector<std::uint8_t>(19, 0)),
        ipv4Packet(kClient, kServer, 17, std::vector<std::uint8_t>(7, 0)),
        ipv4Packet(kClient, kServer, 1, std::vector<std::uint8_t>(7, 8)),
    };
    for (const TestPacket& packet : packets) {
        // Written out instead of using EXPECT_THROW because the text of the exception is checked
        // as well as its type.
        try {
            judge(packet);
            ADD_FAILURE() << "protocol " << int{packet.header().protocol} << " did not throw";
        } catch (const std::out_of_range& error) {
            EXPECT_STREQ(error.what(), "Not enough space in PacketBuffer");
        }
        EXPECT_FALSE(
            tracker.connection(ConnTuple{kClient, kServer, 0, 0, packet.header().protocol, true}));
    }
}

// Does without the fixture because the tracker has to be destroyed while its loop lives on, hence
// the inner scope around it.
TEST(ConnTrackerLifetime, TheSweepStopsWithTheTracker) {
    ManualClock clock(5000s);
    QD::EventLoop loop(clock);
    loop.step();
    unsigned swept = 0;
    {
        ConnTracker tracker(loop);
        tracker.setPolicies(policies(to({"10.1.0.7"}, true)));
        tracker.setLogCallback([&](const ConnectionLogEntry&) { ++swept; });
        const TestPacket syn = tcpPacket(kClient, 1, kServer, 2, kSYN);
        ASSERT_EQ(tracker.isForwardAllowed(syn.header(), syn.buffer), ConnTracker::AllowedLogged);
        clock.advance(61s);
        loop.step();
        for (int i = 0; i < 10; ++i) {
            clock.advance(100ms);
            loop.step();
        }
        // The SYN expires 60 s after it was judged, and the ten steps after the jump of 61 s cover
        // the whole table. Exactly one timeout event shows that the loop's timer does this without
        // a direct call.
        EXPECT_EQ(swept, 1u);  // the timer ran the sweep
    }
    for (int i = 0; i < 3; ++i) {
        clock.advance(1s);
        loop.step();
    }
    // A sweep timer that was still registered would be due within 100 ms and keep the timeout at
    // or below that. It would also call into a tracker that no longer exists during the steps
    // above.
    EXPECT_GT(loop.pollTimeout(), 100);  // only the coarse clock's timer is left
}

}  // namespace
