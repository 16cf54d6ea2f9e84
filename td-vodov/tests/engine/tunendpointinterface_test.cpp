// The tunnel endpoint interface on a node with a recording transport and tunnel device: packets
// that the system sends into the tunnel are refused, answered, returned or carried to the owning
// node (opened there by a scripted remote node), and the node's own addresses follow the
// orchestrator's endpoint configuration.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/ippackets.h"
#include "testkit/logcapture.h"
#include "testkit/testnode.h"
#include "testkit/wirenode.h"

namespace {

using namespace std::chrono_literals;
using namespace QD::Testkit;
using namespace QD::Testkit::IP;
using QD::ConnTracker;
using QD::EndpointInterface;
using QD::IPv4Address;
using QD::IPv4Prefix;
using QD::Node;
using QD::PacketBuffer;
using QD::TransportAddress;
using QD::Protocol::MsgType;

// SetUp gives the orchestrator's metadata and the session this same address. The port and address
// only have to agree between the two, as the transport is a fake.
const TransportAddress kWireAddress(IPv4Address("192.0.2.9"), 41000);
// Policies count their destinations from this subnet's base, so the addresses used as policy
// destinations have to lie inside it.
const IPv4Prefix kSubnet(IPv4Address("10.1.0.0"), 16);
// This node's endpoint, the remote node's, and one that nobody owns.
const std::string kOwn = "10.1.0.5";
// Inside the subnet and owned by the scripted remote node: SetUp publishes it together with kOwn,
// which makes it the one foreign address that a packet can be carried to.
const std::string kRemote = "10.1.0.9";
// SetUp leaves this address out of the published owners. A policy can still admit it, which
// separates "allowed but without an owner" from "denied".
const std::string kNobody = "10.1.0.77";

// Builds an endpoint in which just the IPv4 address matters: the first field is 0 and the MAC
// address is default constructed.
EndpointInterface::EndpointConfiguration endpointAt(const std::string& address) {
    return {0, IPv4Address(address), QD::MacAddress()};
}

// A policy of the subnet that admits the given protocols (any when empty) to the given
// destinations.
ConnTracker::Policy allowTo(std::initializer_list<const char*> destinations,
                            std::optional<QD::BitVector> protocols = std::nullopt) {
    ConnTracker::Policy policy;
    policy.base = kSubnet.address();
    policy.protocols = std::move(protocols);
    for (const char* destination : destinations) {
        policy.destinations.set(IPv4Prefix::toHostOrder(IPv4Address(destination)) - kSubnet.address());
    }
    return policy;
}

// A client node with the tunnel endpoint interface at 10.1.0.5 and a session with a scripted
// orchestrator that owns 10.1.0.9.
class TunEndpointTest : public ::testing::Test {
protected:
    void SetUp() override {
        advance(loop, clock, 0s);
        node = std::make_unique<TestNode>(loop, Node::Role::Client, nodeId(1), 0, TestNode::Transport::Fake,
                                          TestNode::Endpoint::Tun);
        node->node().setOrchestrators({remote.meta(true, kWireAddress)});
        // A fatal failure here makes the test framework skip the test body, so no test runs
        // without a session to carry its packets.
        ASSERT_TRUE(establishSession(*node->fakeTransport(), node->id(), remote, kWireAddress));
        node->node().orchestrationClient().publishEndpointNodes(
            {{IPv4Address(kOwn), node->id()}, {IPv4Address(kRemote), remote.id()}});
        // Configuring the address writes to the tunnel device and the log. The two lines below
        // discard those traces, so that tests which expect no output or no log line start from
        // nothing.
        endpoint().setEndpoints(EndpointInterface::MappingMode::None, kSubnet, {endpointAt(kOwn)}, {});
        node->tun().take();
        log.clear();
    }

    QD::TunEndpointInterface& endpoint() { return node->tunEndpoint(); }
    // One policy for all three addresses and any protocol. It is not part of SetUp: a test that
    // doesn't call this or set policies itself runs without a policy.
    void allowAll() { node->node().connTracker().setPolicies({allowTo({kOwn.c_str(), kRemote.c_str(), kNobody.c_str()})}); }

    // The system sends `packet` into the tunnel.
    void fromSystem(const Bytes& packet) {
        // The handler gets writable memory and may change the packet in place, for instance when
        // it clamps a segment size. Working on a copy keeps the caller's bytes intact for the
        // comparison afterwards. Exceptions from the handler pass through to the test.
        Bytes copy = packet;
        node->tun().ipv4_handler_(PacketBuffer(copy.data(), copy.size(), nullptr));
    }

    // The Data messages that reached the remote node since the last call.
    std::vector<Bytes> dataAtRemote() {
        // Opens each recorded datagram as the remote node and keeps the payloads of Data messages
        // in sending order; other message types are dropped. Taking the datagrams empties the
        // record, so a second call returns just what was sent in between.
        std::vector<Bytes> data;
        for (const auto& datagram : node->fakeTransport()->take()) {
            const WireNode::Opened opened = remote.open(datagram.bytes);
            if (opened.type == MsgType::Data) {
                data.push_back(opened.payload);
            }
        }
        return data;
    }
    // What was written to the system since the last call.
    std::vector<Bytes> toSystem() { return node->tun().take(); }

    // The order of these members matters: the loop refers to the clock and the node to the loop.
    // Members are destroyed in reverse, so the node goes first, while everything it refers to
    // still exists.
    QD::Test::ManualClock clock;
    QD::EventLoop loop{clock};
    LogCapture log;
    WireNode remote{nodeId(9)};
    std::unique_ptr<TestNode> node;
};

// ---- Size -------------------------------------------------------------------------------------

TEST_F(TunEndpointTest, DontFragmentPacketsOverTheMTUAreAnsweredWithFragmentationNeeded) {
    allowAll();
    // 28 bytes are the IPv4 header (20) and the UDP header (8), so this packet is exactly 1280
    // bytes long, the largest that passes with don't-fragment set.
    const Bytes fits = udp(kOwn, kRemote, 5000, 53, 1280 - 28, kDF);
    fromSystem(fits);
    EXPECT_EQ(dataAtRemote(), std::vector<Bytes>{fits});

    // With header options the answer quotes them too, and 8 bytes behind them.
    const Bytes options{0x01, 0x01, 0x01, 0x00};
    // Both packets are 1281 bytes, one over the limit. The second has a 24-byte header, 20 plus 4
    // bytes of options, and therefore 1257 bytes behind it.
    for (const Bytes& tooBig : {udp(kOwn, kRemote, 5000, 53, 1281 - 28, kDF),
                                ipv4(kOwn, kRemote, kUDP, Bytes(1281 - 24, 0xab), kDF, options)}) {
        SCOPED_TRACE(tooBig.size());
        fromSystem(tooBig);
        EXPECT_TRUE(dataAtRemote().empty());
        const std::vector<Bytes> answers = toSystem();
        ASSERT_EQ(answers.size(), 1u);
        const Bytes& icmp = answers[0];
        // The quote is the whole header and 8 bytes more: 28 bytes for the plain packet, 32 for
        // the one with options. With the answer's own 20-byte IPv4 and 8-byte ICMP headers this
        // gives 56 and 60 bytes.
        const std::size_t quoted = headerLength(tooBig) + 8;
        ASSERT_EQ(icmp.size(), 20u + 8 + quoted);
        EXPECT_TRUE(ipv4HeaderValid(icmp));
        EXPECT_EQ(icmp[9], kICMP);
        EXPECT_EQ(get16(icmp, 6), kDF);
        EXPECT_EQ(icmp[8], 128);
        // The answer swaps the addresses of the refused packet, so to the system it appears to
        // come from the destination it tried to reach.
        EXPECT_EQ(sourceOf(icmp), kRemote);
        EXPECT_EQ(destinationOf(icmp), kOwn);
        // Type 3, code 4 is "destination unreachable, fragmentation needed". Of the four bytes
        // behind the checksum the first two are unused and zero, and the last two carry the MTU
        // that the sender should use for its next packets.
        EXPECT_EQ(icmp[20], 3);
        EXPECT_EQ(icmp[21], 4);
        EXPECT_EQ(get16(icmp, 24), 0);
        EXPECT_EQ(get16(icmp, 26), 1280);
        EXPECT_TRUE(icmpChecksumValid(icmp));
        EXPECT_EQ(Bytes(icmp.begin() + 28, icmp.end()), Bytes(tooBig.begin(), tooBig.begin() + quoted));
    }
}

// One packet and the fragments it has to leave in. A packet that fits is listed as a single piece
// with its own flags and offset.
struct FragmentCase {
    const char* name;
    std::size_t options;          // header option bytes
    std::size_t payload;          // bytes behind the header
    std::uint16_t flagsAndOffset; // of the packet itself
    // Expected pieces: payload size, and flags with the offset in 8-byte units.
    std::vector<std::pair<std::size_t, std::uint16_t>> pieces;
};

// Each case gets a new fixture object and its own SetUp, so no session, policy or recorded packet
// carries over from one case to the next.
class TunEndpointFragments : public TunEndpointTest, public ::testing::WithParamInterface<FragmentCase> {};

TEST_P(TunEndpointFragments, LongPacketsLeaveInFragmentsThatReassemble) {
    allowAll();
    const FragmentCase& c = GetParam();
    Bytes payload(c.payload);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        // i * 31 alone would repeat every 256 bytes; i / 256 shifts each block by one, so byte 0
        // is 0 but byte 256 is 1. Pieces that are swapped, repeated or cut at the wrong place then
        // show up in the comparison with the payload.
        payload[i] = static_cast<std::uint8_t>(i * 31 + i / 256);
    }
    // The header length counts 4-byte words, so the cases use option sizes that are multiples of
    // 4. These options only take up room and reduce what fits into a piece.
    const Bytes options(c.options, 0x01);  // no-operation options
    const Bytes packet = ipv4(kOwn, kRemote, kUDP, payload, c.flagsAndOffset, options, 0x4242);
    fromSystem(packet);

    const std::vector<Bytes> pieces = dataAtRemote();
    ASSERT_EQ(pieces.size(), c.pieces.size());
    Bytes reassembled;
    // Each piece repeats the full header with its options, so the same header length applies to
    // all of them.
    const std::size_t h = 20 + c.options;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        SCOPED_TRACE(i);
        const Bytes& piece = pieces[i];
        const auto& [size, flagsAndOffset] = c.pieces[i];
        ASSERT_EQ(piece.size(), h + size);
        EXPECT_LE(piece.size(), 1280u);
        EXPECT_TRUE(ipv4HeaderValid(piece));
        // The total length field has to be rewritten for each piece; a copied one would still
        // announce the length of the unfragmented packet.
        EXPECT_EQ(get16(piece, 2), h + size);
        EXPECT_EQ(get16(piece, 6), flagsAndOffset);
        // Everything else of the header, options included, is copied.
        for (std::size_t at : {0u, 1u, 4u, 5u, 8u, 9u}) {
            EXPECT_EQ(piece[at], packet[at]) << at;
        }
        // Bytes 12 to the end of the header are the two addresses and the options. The bytes
        // compared nowhere with the original are the total length (2, 3), flags and offset (6, 7)
        // and header checksum (10, 11), which differ from piece to piece.
        EXPECT_EQ(Bytes(piece.begin() + 12, piece.begin() + h), Bytes(packet.begin() + 12, packet.begin() + h));
        // The pieces are joined in the order they were sent, without sorting by offset. The
        // comparison below therefore also requires that they leave in ascending order.
        reassembled.insert(reassembled.end(), piece.begin() + h, piece.end());
    }
    EXPECT_EQ(reassembled, payload);
    EXPECT_TRUE(toSystem().empty());
}

// Every fragment but the last of a packet carries a multiple of 8 bytes, since offsets count
// 8-byte units. Of the 1260 bytes behind a plain header 1256 are usable, which is 157 units: 2600
// bytes become 1256 + 1256 + 88 at offsets 0, 157 and 314. A packet that is a fragment itself adds
// its own offset: 10 + 157 = 167, 20 + 157 = 177.
INSTANTIATE_TEST_SUITE_P(
    Cases, TunEndpointFragments,
    ::testing::Values(
        FragmentCase{"Fits", 0, 1260, 0, {{1260, 0}}},
        FragmentCase{"OneByteOver", 0, 1261, 0, {{1256, kMF}, {5, 157}}},
        FragmentCase{"DontFragmentUpToTheMTU", 0, 1260, kDF, {{1260, kDF}}},
        FragmentCase{"ThreePieces", 0, 2600, 0, {{1256, kMF}, {1256, kMF | 157}, {88, 314}}},
        // 1280 - 28 rounded down to a multiple of 8 is 1248.
        FragmentCase{"WithOptions", 8, 1300, 0, {{1248, kMF}, {52, 156}}},
        // A fragment of a longer packet keeps its place, and its last piece its more-fragments.
        FragmentCase{"MiddleFragment", 0, 1400, kMF | 10, {{1256, kMF | 10}, {144, kMF | 167}}},
        FragmentCase{"LastFragment", 0, 1400, 20, {{1256, kMF | 20}, {144, 177}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- TCP maximum segment size -----------------------------------------------------------------

struct MSSCase {
    const char* name;
    std::uint8_t flags;
    // The raw option bytes, each option as kind, length and value, except for the single-byte
    // kinds 0 (end of list) and 1 (no operation).
    Bytes options;
    std::optional<std::uint16_t> expected;  // MSS after forwarding; the packet is unchanged otherwise
};

class TunEndpointMSS : public TunEndpointTest, public ::testing::WithParamInterface<MSSCase> {};

// The limit is 1240: the 1280 bytes of the tunnel less 20 for the IPv4 and 20 for the TCP header.
// Larger values in a SYN are lowered to it and smaller ones stay, as raising them would promise
// more than the sender can take.
TEST_P(TunEndpointMSS, SynMaximumSegmentSizeIsClampedWithAValidChecksum) {
    allowAll();
    const MSSCase& c = GetParam();
    TCP segment;
    segment.flags = c.flags;
    segment.options = c.options;
    // The acknowledgment number has meaning only with the ACK flag, so it stays 0 in segments
    // without it.
    segment.acknowledgment = (c.flags & kACK) ? 77 : 0;
    const Bytes packet = tcp(kOwn, kRemote, segment);
    fromSystem(packet);
    const std::vector<Bytes> sent = dataAtRemote();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(tcpChecksumValid(sent[0]));
    EXPECT_EQ(mssOf(sent[0]), c.expected);
    // Compares optionals, so a packet without a usable MSS option on both sides belongs here too.
    // Such a packet has to arrive byte for byte as it was sent, checksum included.
    if (c.expected == mssOf(packet)) {
        EXPECT_EQ(sent[0], packet);
    } else {
        // Only the option's value and the checksum changed.
        std::size_t differing = 0;
        for (std::size_t i = 0; i < packet.size(); ++i) {
            differing += sent[0][i] != packet[i];
        }
        // Two bytes of value and two of checksum can change at most. Fewer may differ: going from
        // 1241 (0x04d9) to 1240 (0x04d8) alters just one byte of the value.
        EXPECT_LE(differing, 4u);
    }
}

// Kind 2, length 4, value 0x05b4 = 1460, the usual size on a link with an MTU of 1500.
const Bytes kMSS1460{2, 4, 0x05, 0xb4};

// The cases walk the option list. At an odd offset the value spans two of the 16-bit words that
// the checksum adds up, so a checksum adjusted as if it filled one word would come out wrong.
// "AfterOtherOptions" skips two no-operations, a 10-byte and a 2-byte option before it finds
// 0x2328 = 9000. In "OnlyTheFirstMSS" the first value, 512, is low enough, and the second, 1460,
// stays as it is. Kind 0 ends the list, so what follows it is not an option.
INSTANTIATE_TEST_SUITE_P(
    Cases, TunEndpointMSS,
    ::testing::Values(MSSCase{"Syn1460", kSYN, kMSS1460, 1240},
                      MSSCase{"SynAck1460", kSYN | kACK, kMSS1460, 1240},
                      MSSCase{"Syn1241", kSYN, {2, 4, 0x04, 0xd9}, 1240},
                      MSSCase{"Syn1240", kSYN, {2, 4, 0x04, 0xd8}, 1240},
                      MSSCase{"Syn536", kSYN, {2, 4, 0x02, 0x18}, 536},
                      MSSCase{"AckIsNotLookedAt", kACK, kMSS1460, 1460},
                      // Behind a single no-operation byte the value sits at an odd offset.
                      MSSCase{"OddOffset", kSYN, {1, 2, 4, 0xff, 0xff}, 1240},
                      MSSCase{"AfterOtherOptions", kSYN, {1, 1, 8, 10, 1, 2, 3, 4, 5, 6, 7, 8, 4, 2, 2, 4, 0x23, 0x28}, 1240},
                      MSSCase{"OnlyTheFirstMSS", kSYN, {2, 4, 0x02, 0x00, 2, 4, 0x05, 0xb4}, 512},
                      MSSCase{"EndBeforeMSS", kSYN, {0, 2, 4, 0x05, 0xb4}, std::nullopt},
                      MSSCase{"NoOptions", kSYN, {}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A malformed segment is refused with an exception that leaves the handler. It is neither carried
// on nor answered, although the policy admits its addresses and protocol.
TEST_F(TunEndpointTest, MalformedOptionsOfAnAllowedSynDropIt) {
    allowAll();
    struct Case {
        Bytes options;
        const char* error;
    };
    // The four ways to fail: a length of 1, less than the kind and length bytes themselves; a kind
    // in the last byte with no length behind it; a length of 8 where only 4 bytes are left; and an
    // MSS option with length 3 instead of 4.
    for (const Case& c : {Case{{3, 1, 0, 0}, "Invalid TCP option length"},
                          Case{{1, 1, 1, 8}, "Invalid TCP option length"},
                          Case{{4, 8, 0, 0}, "Invalid TCP option length"},
                          Case{{2, 3, 0x05, 0xb4}, "Invalid TCP MSS option length"}}) {
        TCP segment;
        segment.options = c.options;
        try {
            fromSystem(tcp(kOwn, kRemote, segment));
            ADD_FAILURE() << c.error;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.error);
        }
    }
    Bytes shortOffset = tcp(kOwn, kRemote, TCP{});
    // Byte 12 of the TCP header, behind 20 bytes of IPv4 header, holds the header length in its
    // upper half, in 4-byte words. 4 words are 16 bytes, less than the 20 that a TCP header has at
    // least.
    shortOffset[20 + 12] = 0x40;
    try {
        fromSystem(shortOffset);
        ADD_FAILURE();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Invalid TCP header length");
    }
    EXPECT_TRUE(dataAtRemote().empty());
    EXPECT_TRUE(toSystem().empty());
}

// Only the first fragment carries the TCP header: a later one that happens to look like a SYN
// with an MSS option is data, and is neither clamped nor answered.
TEST_F(TunEndpointTest, ClampsAndResetsReadOnlyTheFirstFragment) {
    // kNobody is left out of the policy here, so packets to it are denied by it, not merely
    // without an owner.
    node->node().connTracker().setPolicies({allowTo({kRemote.c_str()})});
    TCP lookalike;
    lookalike.options = kMSS1460;
    lookalike.payload = 100;

    // More-fragments with offset 0 marks a first fragment, which does carry the TCP header, so its
    // 1460 is lowered to 1240.
    const Bytes first = tcp(kOwn, kRemote, lookalike, kMF);
    fromSystem(first);
    std::vector<Bytes> sent = dataAtRemote();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(mssOf(sent[0]), 1240);

    // Offset 100 means 800 bytes into the original packet. Were these bytes read as a TCP header,
    // the 1460 in them would be overwritten and the payload corrupted; they have to arrive
    // unchanged.
    Bytes later = tcp(kOwn, kRemote, lookalike, 100);
    fromSystem(later);
    EXPECT_EQ(dataAtRemote(), std::vector<Bytes>{later});

    // Denied by its hosts: dropped without an answer built from its payload.
    fromSystem(tcp(kOwn, kNobody, lookalike, 100));
    // The same for UDP, here a fragment from the middle: it gets no ICMP answer either.
    fromSystem(udp(kOwn, kNobody, 1, 2, 40, kMF | 100));
    EXPECT_TRUE(toSystem().empty());
    EXPECT_TRUE(dataAtRemote().empty());
}

// ---- Denied packets -----------------------------------------------------------------------------

TEST_F(TunEndpointTest, DeniedSegmentsAreAnsweredWithResets) {
    // Only UDP is allowed.
    node->node().connTracker().setPolicies({allowTo({kRemote.c_str()}, QD::BitVector{kUDP})});
    // Only a segment whose flags are exactly SYN is answered with RST and ACK; other flags give a
    // bare RST.
    struct Case {
        std::uint8_t flags;
        std::uint8_t answerFlags;
        std::uint32_t answerSequence;
        std::uint32_t answerAcknowledgment;
    };
    // The answer's sequence number is the segment's acknowledgment number, 0xdead, even where the
    // ACK flag is missing. A plain SYN is acknowledged with 5000 + 1 = 5001: the SYN counts as
    // one, the 10 bytes of payload don't count. With 0x40 added the flags are no longer a plain
    // SYN, so the acknowledgment is 0.
    for (const Case& c : {Case{kSYN, kRST | kACK, 0xdead, 5001}, Case{kACK, kRST, 0xdead, 0},
                          Case{kSYN | 0x40, kRST, 0xdead, 0}, Case{kPSH | kACK, kRST, 0xdead, 0}}) {
        SCOPED_TRACE(static_cast<int>(c.flags));
        TCP segment;
        segment.sourcePort = 41234;
        segment.destinationPort = 22;
        segment.sequence = 5000;
        segment.acknowledgment = 0xdead;
        segment.flags = c.flags;
        segment.payload = 10;
        fromSystem(tcp(kOwn, kRemote, segment));
        const std::vector<Bytes> answers = toSystem();
        ASSERT_EQ(answers.size(), 1u);
        const Bytes& reset = answers[0];
        // 20 bytes of IPv4 and 20 of TCP header: the reset carries no options and none of the
        // segment's payload.
        ASSERT_EQ(reset.size(), 40u);
        EXPECT_TRUE(ipv4HeaderValid(reset));
        EXPECT_EQ(reset[9], kTCP);
        EXPECT_EQ(sourceOf(reset), kRemote);
        EXPECT_EQ(destinationOf(reset), kOwn);
        // Ports are swapped like the addresses, so that the system matches the reset to the
        // connection that it tried to open from port 41234.
        EXPECT_EQ(get16(reset, 20), 22);
        EXPECT_EQ(get16(reset, 22), 41234);
        EXPECT_EQ(get32(reset, 24), c.answerSequence);
        EXPECT_EQ(get32(reset, 28), c.answerAcknowledgment);
        // The upper half is the header length: 5 words, 20 bytes. The window (34) and the urgent
        // pointer (38) are zero.
        EXPECT_EQ(reset[32], 0x50);
        EXPECT_EQ(reset[33], c.answerFlags);
        EXPECT_EQ(get16(reset, 34), 0);
        EXPECT_EQ(get16(reset, 38), 0);
        EXPECT_TRUE(tcpChecksumValid(reset));
    }
    // A reset is never answered.
    TCP reset;
    reset.flags = kRST | kACK;
    fromSystem(tcp(kOwn, kRemote, reset));
    EXPECT_TRUE(toSystem().empty());
    EXPECT_TRUE(dataAtRemote().empty());
}

TEST_F(TunEndpointTest, DeniedOtherProtocolsAreAnsweredWithHostUnreachable) {
    // With only TCP admitted, UDP and ICMP to the same host are denied by their protocol.
    node->node().connTracker().setPolicies({allowTo({kRemote.c_str()}, QD::BitVector{kTCP})});
    for (const Bytes& packet : {udp(kOwn, kRemote, 5353, 53, 30), icmpEcho(kOwn, kRemote, 7, 56),
                                udp(kOwn, kRemote, 5353, 53, 3)}) {
        SCOPED_TRACE(packet.size());
        fromSystem(packet);
        const std::vector<Bytes> answers = toSystem();
        ASSERT_EQ(answers.size(), 1u);
        const Bytes& icmp = answers[0];
        // The quote is 28 bytes whatever the size of the packet: its 20-byte header and the 8
        // bytes behind it. The smallest packet here, UDP with 3 bytes of payload, is 31 bytes long
        // and still fills it.
        ASSERT_EQ(icmp.size(), 20u + 8 + 28);
        EXPECT_TRUE(ipv4HeaderValid(icmp));
        EXPECT_EQ(sourceOf(icmp), kRemote);
        EXPECT_EQ(destinationOf(icmp), kOwn);
        // Type 3, code 1 is "host unreachable". The four bytes behind the checksum stay zero, as
        // this code has no MTU to report.
        EXPECT_EQ(icmp[20], 3);
        EXPECT_EQ(icmp[21], 1);
        EXPECT_EQ(get32(icmp, 24), 0u);
        EXPECT_TRUE(icmpChecksumValid(icmp));
        EXPECT_EQ(Bytes(icmp.begin() + 28, icmp.end()), Bytes(packet.begin(), packet.begin() + 28));
    }
    EXPECT_TRUE(dataAtRemote().empty());
}

TEST_F(TunEndpointTest, AnswersToASourceThatIsNotThisNodeAreRefused) {
    node->node().connTracker().setPolicies({allowTo({kRemote.c_str()}, QD::BitVector{kUDP})});
    try {
        fromSystem(tcp("10.1.0.6", kRemote, TCP{}));
        ADD_FAILURE();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "TunEndpointInterface: Invalid destination");
    }
    // The same for the size answer: UDP is admitted, but at 2000 bytes with don't-fragment set the
    // packet calls for an ICMP message to 10.1.0.6.
    EXPECT_THROW(fromSystem(udp("10.1.0.6", kRemote, 1, 2, 2000 - 28, kDF)), std::runtime_error);
    EXPECT_TRUE(toSystem().empty());
    EXPECT_TRUE(dataAtRemote().empty());
}

// ---- Own packets, missing policies and owners ---------------------------------------------------

TEST_F(TunEndpointTest, PacketsForThisNodeComeStraightBackWithoutAPolicy) {
    // The large MSS shows that a packet to the node itself bypasses clamping as well: it comes
    // back with its 1460 unchanged.
    TCP syn;
    syn.options = kMSS1460;
    const Bytes packet = tcp(kOwn, kOwn, syn);
    // Bytes that the read returned behind the packet are cut off; a packet may start further on
    // in its buffer.
    Bytes read(4 + packet.size() + 3, 0xee);
    std::copy(packet.begin(), packet.end(), read.begin() + 4);
    PacketBuffer buffer(read.data(), read.size(), nullptr);
    buffer.setPosition(4);
    node->tun().ipv4_handler_(std::move(buffer));

    EXPECT_EQ(toSystem(), std::vector<Bytes>{packet});
    EXPECT_TRUE(dataAtRemote().empty());
}

TEST_F(TunEndpointTest, WithoutPolicyOrOwnerPacketsAreDroppedSilently) {
    // SetUp sets no policies, so these two packets have none that covers them. Unlike a packet
    // that a policy denies, they cause neither a reset nor an ICMP message.
    fromSystem(udp(kOwn, kRemote, 1, 2, 10));
    fromSystem(tcp(kOwn, kRemote, TCP{}));
    allowAll();
    fromSystem(udp(kOwn, kNobody, 1, 2, 10));
    fromSystem(tcp(kOwn, kNobody, TCP{}));
    EXPECT_TRUE(dataAtRemote().empty());
    EXPECT_TRUE(toSystem().empty());
    EXPECT_TRUE(log.lines().empty());

    // The counterpart: with a policy and an owner the same kind of packet arrives, so the silence
    // above isn't due to a broken session.
    fromSystem(udp(kOwn, kRemote, 1, 2, 10));
    EXPECT_EQ(dataAtRemote().size(), 1u);
}

TEST_F(TunEndpointTest, MalformedPacketsAreRefused) {
    allowAll();
    const Bytes good = udp(kOwn, kRemote, 1, 2, 10);
    struct Case {
        const char* name;
        Bytes packet;
        const char* error;
    };
    // Each variant spoils one header field. 0x65 is version 6 with a valid length, 0x44 is version
    // 4 with a header of 4 words (16 bytes), and a total length of 19 can't even hold the smallest
    // header.
    Bytes version6 = good;
    version6[0] = 0x65;
    Bytes header16 = good;
    header16[0] = 0x44;
    Bytes total19 = good;
    put16(total19, 2, 19);
    Bytes longer = good;
    put16(longer, 2, static_cast<std::uint16_t>(good.size() + 1));
    Bytes options = good;  // 24 bytes of header announced in a 38-byte packet, total 22
    options[0] = 0x46;
    put16(options, 2, 22);
    // Two kinds of error: header fields that are invalid or contradict each other fail to parse,
    // while a buffer that holds fewer bytes than the fixed header or the announced total fails for
    // lack of space.
    for (const Case& c : {Case{"Version6", version6, "Failed to parse IPv4 packet"},
                          Case{"HeaderLength16", header16, "Failed to parse IPv4 packet"},
                          Case{"TotalLength19", total19, "Failed to parse IPv4 packet"},
                          Case{"TotalBelowHeader", options, "Failed to parse IPv4 packet"},
                          Case{"LongerThanRead", longer, "Not enough space in PacketBuffer"},
                          Case{"Short", Bytes(good.begin(), good.begin() + 19), "Not enough space in PacketBuffer"}}) {
        SCOPED_TRACE(c.name);
        try {
            fromSystem(c.packet);
            ADD_FAILURE();
        } catch (const std::exception& error) {
            EXPECT_STREQ(error.what(), c.error);
        }
    }
    EXPECT_TRUE(dataAtRemote().empty());
    EXPECT_TRUE(toSystem().empty());
}

// ---- Endpoint configuration and frames --------------------------------------------------------

TEST_F(TunEndpointTest, EndpointsReplaceTheOwnAddressOnlyWhenItChanges) {
    const auto none = EndpointInterface::MappingMode::None;
    const IPv4Prefix subnet(IPv4Address("10.1.0.0"), 16);
    // A second node that SetUp hasn't configured, to observe the state before the first endpoint
    // arrives.
    TestNode fresh(loop, Node::Role::Client, nodeId(2), 0, TestNode::Transport::Fake, TestNode::Endpoint::Tun);
    QD::TunEndpointInterface& endpoint = fresh.tunEndpoint();
    EXPECT_EQ(endpoint.subnet().address(), 0u);
    EXPECT_EQ(endpoint.endpointAddress(), std::nullopt);

    // An empty endpoint list leaves the interface unconfigured: the subnet passed along with it
    // isn't taken over either, so the mask is still 0.
    endpoint.setEndpoints(none, subnet, {}, {});
    EXPECT_EQ(endpoint.subnet().mask(), 0u);
    endpoint.setEndpoints(none, subnet, {endpointAt("10.1.0.7")}, {});
    // Mode and mappings differ from the call before, but address and subnet don't. The device is
    // therefore not set again and the address is not logged a second time.
    endpoint.setEndpoints(EndpointInterface::MappingMode::S, subnet, {endpointAt("10.1.0.7")}, {{"x", 1}});
    EXPECT_EQ(log.count("Debug", "Got new address: 10.1.0.7"), 1u);
    using Setting = FakeTunDevice::IPv4Setting;
    EXPECT_EQ(fresh.tun().ipv4Addresses(), (std::vector<Setting>{Setting{IPv4Address("10.1.0.7"), 16}}));
    EXPECT_EQ(endpoint.endpointAddress(), IPv4Address("10.1.0.7"));
    EXPECT_EQ(endpoint.subnet().address(), subnet.address());
    EXPECT_EQ(endpoint.subnet().mask(), 0xffff0000u);

    try {
        endpoint.setEndpoints(none, IPv4Prefix(IPv4Address("10.2.0.0"), 24),
                              {endpointAt("10.2.0.3"), endpointAt("10.2.0.4")}, {});
        ADD_FAILURE();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "TAPEndpointInterface: Only one endpoint address is supported");
    }
    // The call with two endpoints failed before it changed anything: address and subnet are still
    // those of the last successful call.
    EXPECT_EQ(endpoint.endpointAddress(), IPv4Address("10.1.0.7"));
    EXPECT_EQ(endpoint.subnet().address(), subnet.address());

    // A new address, and the same address in another subnet, are new lists.
    endpoint.setEndpoints(none, subnet, {endpointAt("10.1.0.8")}, {});
    endpoint.setEndpoints(none, IPv4Prefix(IPv4Address("10.1.0.0"), 24), {endpointAt("10.1.0.8")}, {});
    // The device records each setting it was given, in order; the interface itself keeps only the
    // latest, as the single entry below shows. Changing the prefix from 16 to 24 is enough for a
    // new setting.
    EXPECT_EQ(fresh.tun().ipv4Addresses(),
              (std::vector<Setting>{{IPv4Address("10.1.0.7"), 16}, {IPv4Address("10.1.0.8"), 16},
                                    {IPv4Address("10.1.0.8"), 24}}));
    ASSERT_EQ(endpoint.addresses().size(), 1u);
    EXPECT_EQ(endpoint.addresses()[0].mask(), 0xffffff00u);
}

TEST_F(TunEndpointTest, OrchestratorRoleAlsoOwnsTheSubnetsFirstAddress) {
    TestNode orchestrator(loop, Node::Role::Orchestrator, nodeId(3), 0, TestNode::Transport::Fake,
                          TestNode::Endpoint::Tun);
    QD::TunEndpointInterface& endpoint = orchestrator.tunEndpoint();
    endpoint.setEndpoints(EndpointInterface::MappingMode::None, kSubnet, {endpointAt("10.1.0.7")}, {});
    const std::vector<IPv4Prefix> own = endpoint.addresses();
    ASSERT_EQ(own.size(), 2u);
    EXPECT_EQ(IPv4Prefix::fromHostOrder(own[0].address()), IPv4Address("10.1.0.1"));
    EXPECT_EQ(IPv4Prefix::fromHostOrder(own[1].address()), IPv4Address("10.1.0.7"));
    EXPECT_EQ(own[0].mask(), 0xffff0000u);
    EXPECT_EQ(own[1].mask(), 0xffff0000u);
    // Only the first entry of the list is set on the device and logged, while frames are granted
    // for both addresses.
    EXPECT_EQ(orchestrator.tun().ipv4Addresses(),
              (std::vector<FakeTunDevice::IPv4Setting>{{IPv4Address("10.1.0.1"), 16}}));
    EXPECT_EQ(log.count("Debug", "Got new address: 10.1.0.1"), 1u);
    EXPECT_EQ(endpoint.allocateFrame(IPv4Address("10.1.0.1"), 3).length(), 3u);
    EXPECT_EQ(endpoint.allocateFrame(IPv4Address("10.1.0.7"), 3).length(), 3u);
}

TEST_F(TunEndpointTest, FramesOnlyForOwnAddresses) {
    const PacketBuffer frame = endpoint().allocateFrame(IPv4Address(kOwn), 57);
    EXPECT_EQ(frame.length(), 57u);
    EXPECT_EQ(frame.position(), 0u);
    for (const char* other : {"10.1.0.6", "10.1.0.50", "10.1.1.5", "0.0.0.0"}) {
        try {
            endpoint().allocateFrame(IPv4Address(other), 57);
            ADD_FAILURE() << other;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "TunEndpointInterface: Invalid destination");
        }
    }
    // A frame goes to the device whole.
    Bytes bytes = udp(kRemote, kOwn, 1, 2, 5);
    PacketBuffer out = endpoint().allocateFrame(IPv4Address(kOwn), bytes.size());
    std::memcpy(out.data(), bytes.data(), bytes.size());
    // Moves the position past the IPv4 header. The device still has to receive the packet from its
    // first byte, header included.
    out.setPosition(20);
    endpoint().sendFrame(*reinterpret_cast<QD::IPv4Header*>(out.data()), std::move(out));
    EXPECT_EQ(toSystem(), std::vector<Bytes>{bytes});

    // Settings are handed on as they are and in order, the null address with an empty domain list
    // too.
    endpoint().setDNSSettings(IPv4Address("10.1.0.1"), {"corp.example", "example"});
    endpoint().setDNSSettings(QD::kIPv4NullAddress, {});
    using DNS = FakeTunDevice::DNSSetting;
    EXPECT_EQ(node->tun().dnsSettings(), (std::vector<DNS>{{IPv4Address("10.1.0.1"), {"corp.example", "example"}},
                                                           {QD::kIPv4NullAddress, {}}}));
}

// Packet threads look the own addresses up while the event loop replaces them: each lookup sees
// a whole list, the old one or the new one.
TEST_F(TunEndpointTest, OwnAddressesAreReplacedWhilePacketThreadsReadThem) {
    // The loop below alternates between these two, so at any moment one is an own address and the
    // other is refused. Readers ask for both and so meet either outcome.
    const std::vector<IPv4Address> candidates{IPv4Address("10.1.0.5"), IPv4Address("10.1.0.6")};
    std::atomic<bool> stop{false};
    std::atomic<int> found{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                for (const IPv4Address& address : candidates) {
                    try {
                        if (endpoint().allocateFrame(address, 20).length() == 20) {
                            found.fetch_add(1);
                        } else {
                            wrong.fetch_add(1);
                        }
                    } catch (const std::runtime_error& error) {
                        // A refusal is expected for whichever address isn't set at that moment.
                        // Any other message counts as wrong; exceptions of other types aren't
                        // caught and would end the whole process.
                        if (std::string(error.what()) != "TunEndpointInterface: Invalid destination") {
                            wrong.fetch_add(1);
                        }
                    }
                }
            }
        });
    }
    // At least 2000 replacements, and on until the readers have found an address at least once,
    // however the threads are scheduled.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int replacements = 0;
    for (; replacements < 2000 || (found.load() == 0 && std::chrono::steady_clock::now() < deadline);
         ++replacements) {
        // Switching the address on each pass matters, because setting the same address again would
        // be no replacement.
        endpoint().setEndpoints(EndpointInterface::MappingMode::None, kSubnet,
                                {{0, candidates[replacements % 2], {}}}, {});
    }
    // The readers use this function's locals by reference, so they have to be joined before it
    // returns. After the joins the counters are final.
    stop.store(true);
    for (auto& thread : readers) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(found.load(), 0);
    // The counter was raised once more after the last call, so the last address used is the one at
    // replacements - 1: after 2000 passes that is 1999 % 2 = 1, 10.1.0.6.
    EXPECT_EQ(endpoint().endpointAddress(), candidates[(replacements - 1) % 2]);
}

}  // namespace
