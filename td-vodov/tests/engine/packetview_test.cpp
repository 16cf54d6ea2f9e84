// The wire views of IPv4 and TCP headers, the compressed bit vector and the connection tuple.
#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qd/packetbuffer.h"
#include "testpackets.h"
#include "tindrel/engine/bitvector.h"
#include "tindrel/engine/conntracker.h"
#include "tindrel/engine/conntuple.h"
#include "tindrel/engine/ipv4header.h"
#include "tindrel/engine/tcpheader.h"

namespace {

using QD::ConnTuple;
using QD::IPv4Address;
using QD::IPv4Header;
using QD::PacketBuffer;
using QD::TCPHeader;
using namespace QD::Test;

TEST(PacketHeaders, IPv4HeaderIsViewedAndEditedInPlaceInNetworkOrder) {
    // A captured header: TCP, total length 60, id 0x1c46, don't fragment, 172.16.10.99 -> .12.
    std::uint8_t bytes[24] = {0xee, 0xee, 0xee, 0xee, 0x45, 0x00, 0x00, 0x3c,
                              0x1c, 0x46, 0x40, 0x00, 0x40, 0x06, 0xb1, 0xe6,
                              0xac, 0x10, 0x0a, 0x63, 0xac, 0x10, 0x0a, 0x0c};
    PacketBuffer buffer(bytes);
    // The header starts behind four 0xee filler bytes, so this checks that the view begins at the
    // cursor and not at the start of the buffer. The filler is compared again below, which would
    // show a write that lands in front of the header.
    buffer.setPosition(4);
    IPv4Header& header = buffer.peek<IPv4Header>();
    EXPECT_EQ(header.version(), 4u);
    EXPECT_EQ(header.headerLength(), 20u);
    EXPECT_EQ(header.totalLength, 60);
    EXPECT_EQ(header.identification, 0x1c46);
    // The flags and the fragment offset share one 16-bit word. Here it is 0x4000: the
    // don't-fragment bit alone, hence no more-fragments bit and an offset of 0.
    EXPECT_TRUE(header.dontFragment());
    EXPECT_FALSE(header.moreFragments());
    EXPECT_EQ(header.fragmentOffset(), 0);
    EXPECT_EQ(header.timeToLive, 64);
    EXPECT_EQ(header.protocol, 6);
    EXPECT_EQ(header.checksum, 0xb1e6);
    EXPECT_EQ(header.source, IPv4Address("172.16.10.99"));
    EXPECT_EQ(header.destination, IPv4Address("172.16.10.12"));

    header.totalLength = 0x0504;
    // The assignment replaces the whole word, so the don't-fragment bit goes as well. 157 is 0x9d,
    // and with the more-fragments bit the wire bytes become 0x20 0x9d.
    header.flagsAndOffset = IPv4Header::kMoreFragments | 157;
    // The length is given in bytes but stored in 32-bit words: 24 / 4 = 6, which with version 4
    // makes the byte 0x46.
    header.setVersionAndLength(4, 24);
    header.destination = IPv4Address("10.1.0.7");
    // The checksum bytes 0xb1 0xe6 stay as they were: setting fields does not update the checksum,
    // so code that edits a header has to do that itself.
    const std::array<std::uint8_t, 24> expected = {0xee, 0xee, 0xee, 0xee, 0x46, 0x00, 0x05, 0x04,
                                                   0x1c, 0x46, 0x20, 0x9d, 0x40, 0x06, 0xb1, 0xe6,
                                                   0xac, 0x10, 0x0a, 0x63, 0x0a, 0x01, 0x00, 0x07};
    EXPECT_EQ(std::to_array(bytes), expected);
    // The offset comes back as stored, in the 8-byte units of IPv4, and is not multiplied out to
    // bytes.
    EXPECT_EQ(header.fragmentOffset(), 157);
    EXPECT_TRUE(header.moreFragments());
    EXPECT_FALSE(header.dontFragment());
    EXPECT_EQ(header.headerLength(), 24u);
    EXPECT_EQ(buffer.position(), 4u);  // a view does not move the cursor

    // One byte less than the 20 that the fixed header takes. The view must be refused here, or
    // reading its last field would run past the array.
    std::uint8_t shortBytes[19] = {};
    PacketBuffer shortBuffer(shortBytes);
    EXPECT_THROW(shortBuffer.peek<IPv4Header>(), std::out_of_range);
}

TEST(PacketHeaders, TCPHeaderIsViewedAndEditedInPlaceInNetworkOrder) {
    std::uint8_t bytes[20] = {0xc3, 0x50, 0x01, 0xbb, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc,
                              0xde, 0xf0, 0x80, 0x12, 0xfa, 0xf0, 0x12, 0x34, 0x00, 0x07};
    PacketBuffer buffer(bytes);
    TCPHeader& tcp = buffer.peek<TCPHeader>();
    EXPECT_EQ(tcp.sourcePort, 50000);
    EXPECT_EQ(tcp.destinationPort, 443);
    EXPECT_EQ(tcp.sequenceNumber, 0x12345678u);
    EXPECT_EQ(tcp.acknowledgmentNumber, 0x9abcdef0u);
    // The high half of 0x80 is 8 words, so 32 bytes, although the buffer holds only 20. The view
    // covers the fixed header and does not check that the options are there, so a caller that goes
    // on to them must check the length.
    EXPECT_EQ(tcp.headerLength(), 32u);
    EXPECT_EQ(tcp.flags, TCPHeader::kSYN | TCPHeader::kACK);
    EXPECT_EQ(tcp.window, 0xfaf0);
    EXPECT_EQ(tcp.checksum, 0x1234);
    EXPECT_EQ(tcp.urgentPointer, 7);

    // The sum is done on the host value, 0x12345678 + 1 = 0x12345679, and stored in network order.
    // Adding to the raw bytes on a little-endian machine would change the first byte instead of
    // the last.
    tcp.acknowledgmentNumber = tcp.sequenceNumber + 1;
    tcp.sourcePort = tcp.destinationPort;
    tcp.setHeaderLength(20);
    tcp.flags = TCPHeader::kRST | TCPHeader::kACK;
    const std::array<std::uint8_t, 20> expected = {0x01, 0xbb, 0x01, 0xbb, 0x12, 0x34, 0x56,
                                                   0x78, 0x12, 0x34, 0x56, 0x79, 0x50, 0x14,
                                                   0xfa, 0xf0, 0x12, 0x34, 0x00, 0x07};
    EXPECT_EQ(std::to_array(bytes), expected);
}

TEST(BitVector, SetsAndTestsSingleBitsWithMemoryByCountNotMagnitude) {
    QD::BitVector bits;
    EXPECT_TRUE(bits.empty());
    EXPECT_FALSE(bits.test(0));
    // The values sit on edges: the lowest bits, both sides of the 16-bit boundary, and the top of
    // the 32-bit range.
    for (const std::uint32_t bit : {0u, 7u, 65535u, 65536u, 0xfffffffeu, 0xffffffffu}) {
        bits.set(bit);
    }
    EXPECT_EQ(bits.count(), 6u);
    for (const std::uint32_t bit : {0u, 7u, 65535u, 65536u, 0xfffffffeu, 0xffffffffu}) {
        EXPECT_TRUE(bits.test(bit)) << bit;
    }
    // Neighbours of the set bits, to catch a bit number that is off by one. 0x7fffffff is
    // 0xffffffff without its top bit, so it would show up if that bit were lost.
    for (const std::uint32_t bit : {1u, 6u, 8u, 65534u, 65537u, 0x7fffffffu, 0xfffffffdu}) {
        EXPECT_FALSE(bits.test(bit)) << bit;
    }

    // The highest address of the IPv4 space costs no more than address 0.
    const QD::BitVector low{0};
    const QD::BitVector high{0xffffffffu};
    EXPECT_EQ(high.compressedSize(), low.compressedSize());
    // Equal sizes alone would also hold if both vectors reserved the whole range. The bound rules
    // that out: a plain bit array reaching the highest bit takes 512 MiB.
    EXPECT_LT(high.compressedSize(), 64u);

    QD::BitVector moved = std::move(bits);
    EXPECT_TRUE(moved.test(0xffffffffu));
    QD::BitVector copy = moved;
    copy.set(9);
    EXPECT_TRUE(copy.test(9));
    EXPECT_FALSE(moved.test(9));
}

TEST(ConnTuple, FromIPv4HeaderReadsPortsAndWhetherThePacketOpens) {
    const IPv4Address a("10.1.0.2");
    const IPv4Address b("10.1.0.7");
    const auto tcp = [&](std::uint8_t flags) { return tcpPacket(a, 50000, b, 443, flags); };
    struct Case {
        std::string name;
        TestPacket packet;
        std::uint16_t srcPort;
        std::uint16_t dstPort;
        bool isNew;
    };
    std::vector<Case> cases;
    cases.push_back({"udp", udpPacket(a, 5353, b, 53, 3), 5353, 53, true});
    // Over the TCP cases, a packet opens a connection if it has SYN with neither ACK nor FIN. PSH
    // and RST beside SYN make no difference.
    cases.push_back({"syn", tcp(TCPHeader::kSYN), 50000, 443, true});
    cases.push_back({"syn+psh", tcp(TCPHeader::kSYN | TCPHeader::kPSH), 50000, 443, true});
    cases.push_back({"syn+ack", tcp(TCPHeader::kSYN | TCPHeader::kACK), 50000, 443, false});
    cases.push_back({"syn+fin", tcp(TCPHeader::kSYN | TCPHeader::kFIN), 50000, 443, false});
    cases.push_back({"syn+rst", tcp(TCPHeader::kSYN | TCPHeader::kRST), 50000, 443, true});
    cases.push_back({"ack", tcp(TCPHeader::kACK), 50000, 443, false});
    cases.push_back({"rst", tcp(TCPHeader::kRST), 50000, 443, false});
    // An echo has no ports, so its identifier takes the place of one: the source port in a
    // request, the destination port in a reply. That makes a reply's tuple the reverse of its
    // request's, and both are found as one connection.
    cases.push_back({"echo request", icmpPacket(a, b, 8, 0x1234, 56), 0x1234, 0, true});
    cases.push_back({"echo reply", icmpPacket(b, a, 0, 0x1234, 56), 0, 0x1234, false});
    // ICMP types other than echo get no identifier: 0x1234 is in the packet, yet both ports are 0.
    cases.push_back({"time exceeded", icmpPacket(a, b, 11, 0x1234), 0, 0, true});
    // With no payload at all this must still not throw, since no ports are read for a protocol
    // that is not TCP, UDP or ICMP.
    cases.push_back({"gre", ipv4Packet(a, b, 47, {}), 0, 0, true});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ConnTuple tuple = ConnTuple::fromIPv4Header(c.packet.header(), c.packet.buffer);
        EXPECT_EQ(tuple.src, c.packet.header().source);
        EXPECT_EQ(tuple.dst, c.packet.header().destination);
        EXPECT_EQ(tuple.protocol, c.packet.header().protocol);
        EXPECT_EQ(tuple.srcPort, c.srcPort);
        EXPECT_EQ(tuple.dstPort, c.dstPort);
        EXPECT_EQ(tuple.isNew, c.isNew);
        // The transport header is only looked at, not consumed, so the next reader still finds the
        // cursor at its start.
        EXPECT_EQ(c.packet.buffer.position(), IPv4Header::kSize);
    }
}

TEST(ConnTuple, ShortTransportHeadersThrow) {
    const IPv4Address a("10.1.0.2");
    const IPv4Address b("10.1.0.7");
    // Each payload is one byte short of the smallest header of its protocol: 20 bytes for TCP, 8
    // for UDP and for ICMP.
    const TestPacket shortPackets[] = {
        ipv4Packet(a, b, 6, std::vector<std::uint8_t>(19)),
        ipv4Packet(a, b, 17, std::vector<std::uint8_t>(7)),
        ipv4Packet(a, b, 1, std::vector<std::uint8_t>(7)),
    };
    for (const TestPacket& packet : shortPackets) {
        try {
            ConnTuple::fromIPv4Header(packet.header(), packet.buffer);
            // Reached only if nothing was thrown. Without the int conversion the protocol would
            // print as a character.
            ADD_FAILURE() << "protocol " << int{packet.header().protocol} << " did not throw";
        } catch (const std::out_of_range& error) {
            EXPECT_STREQ(error.what(), "Not enough space in PacketBuffer");
        }
    }
}

TEST(ConnTuple, BothDirectionsHashAndCompareAlike) {
    const std::hash<ConnTuple> hash;
    const QD::ConnTracker::BidirectionalTupleCompare same;
    const IPv4Address a("10.1.0.2");
    const IPv4Address b("10.1.0.7");
    const std::vector<ConnTuple> tuples = {
        {a, b, 50000, 443, 6, true}, {b, a, 443, 50000, 6, false},
        {a, b, 0x1234, 0, 1, true},  // echo request; its reply is the reverse
        {a, a, 1, 2, 17, true},      // equal addresses: the ports decide the order
        {a, a, 2, 1, 17, true},      {a, a, 7, 7, 17, true},
        {a, b, 0, 0, 47, true},
    };
    for (const ConnTuple& t : tuples) {
        SCOPED_TRACE(t.src.toString() + ":" + std::to_string(t.srcPort) + " > " + t.dst.toString() +
                     ":" + std::to_string(t.dstPort));
        ConnTuple reply = t.reversed();
        // The flag is flipped so that the two tuples differ in it too: neither the hash nor the
        // comparison may depend on which side opened. Equal tuples with unequal hashes would be
        // lost in a hash table.
        reply.isNew = !t.isNew;
        EXPECT_EQ(hash(t), hash(reply));
        EXPECT_TRUE(same(t, reply));
        EXPECT_TRUE(same(reply, t));
        ConnTuple other = t;
        other.protocol = static_cast<std::uint8_t>(t.protocol + 1);
        EXPECT_FALSE(same(t, other));
        other = t;
        other.dstPort = static_cast<std::uint16_t>(t.dstPort + 1);
        EXPECT_FALSE(same(t, other));
        EXPECT_FALSE(same(other.reversed(), t));
    }
    // Swapping only the ports, or only the addresses, is another connection.
    EXPECT_FALSE(same(ConnTuple{a, b, 1, 2, 6, true}, ConnTuple{a, b, 2, 1, 6, true}));
    EXPECT_FALSE(same(ConnTuple{a, b, 1, 2, 6, true}, ConnTuple{b, a, 1, 2, 6, true}));
}

// The hash spreads connections over the tracker's buckets; it promises nothing about collisions.
// Under every seed (a few hundred drawn here, besides the process's own) thousands of connections
// that differ only in one port keep nearly all their hashes apart, and no bucket of the table gets
// more than a few of them.
TEST(ConnTuple, HashSpreadsNeighbouringConnectionsUnderAnySeed) {
    const IPv4Address a("10.1.0.2");
    const IPv4Address b("10.1.0.7");
    // Has to stay below 65535, as the port counter is 16 bits wide too: it would wrap to 0 and the
    // loop would never end.
    constexpr std::uint16_t kConnections = 4096;
    // A fixed start value gives the same seeds in every run, so a failing round can be repeated.
    // Round 0 is the exception, as it hashes with the process's own seed.
    std::mt19937_64 seeds(20261217);
    std::vector<std::uint32_t> load(QD::ConnTracker::kTableSize);
    for (int round = 0; round < 300; ++round) {
        const std::uint64_t seed = seeds();
        std::set<std::size_t> hashes;
        // The counts belong to one seed. Left standing, they would add up over the rounds and
        // break the bucket limit.
        std::fill(load.begin(), load.end(), 0);
        std::uint32_t fullest = 0;
        for (std::uint16_t port = 1; port <= kConnections; ++port) {
            const ConnTuple tuple{a, b, port, 443, 6, true};
            const std::size_t h =
                round == 0 ? std::hash<ConnTuple>()(tuple) : QD::hashConnTuple(tuple, seed);
            hashes.insert(h);
            fullest = std::max(fullest, ++load[h % load.size()]);
        }
        SCOPED_TRACE(round);
        // At least 4000 different hashes out of 4096 connections.
        EXPECT_GE(hashes.size(), kConnections - 96u);
        EXPECT_LE(fullest, 8u);
    }
}

}  // namespace
