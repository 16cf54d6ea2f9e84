#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tindrel/engine/offloadsegmenter.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using QD::OffloadSegmenter;
using QD::VirtioNetHeader;

// RFC 1071 from first principles, 16 bits at a time, independent of the code under test.
std::uint32_t sum16(const std::uint8_t* data, std::size_t size, std::uint32_t sum = 0) {
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    }
    if (size % 2) {
        sum += static_cast<std::uint32_t>(data[size - 1] << 8);
    }
    return sum;
}
std::uint16_t fold(std::uint32_t sum) {
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(sum);
}
std::uint16_t be16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }
std::uint32_t be32(const Bytes& b, std::size_t at) {
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}
void setBe16(Bytes& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}
void setBe32(Bytes& b, std::size_t at, std::uint32_t v) {
    setBe16(b, at, v >> 16);
    setBe16(b, at + 2, v & 0xffff);
}

// The pseudo-header sum of a transport segment of `length` bytes and protocol `protocol`.
std::uint32_t pseudo(const Bytes& p, bool ipv6, std::uint8_t protocol, std::size_t length) {
    if (ipv6) {
        return sum16(p.data() + 8, 32) + static_cast<std::uint32_t>(length >> 16) +
               static_cast<std::uint32_t>(length & 0xffff) + protocol;
    }
    return sum16(p.data() + 12, 8) + protocol + static_cast<std::uint32_t>(length);
}

// A TCP packet: IPv4 (id 0x1234, DF) or IPv6, a TCP header of `tcpHeader` bytes with the given
// sequence number and flags, `payload` bytes numbered from 0. The TCP checksum field holds the
// pseudo-header sum, as the kernel leaves it for offload.
Bytes tcpPacket(bool ipv6, std::size_t tcpHeader, std::size_t payload, std::uint32_t sequence, std::uint8_t flags) {
    const std::size_t ip = ipv6 ? 40 : 20;
    Bytes p(ip + tcpHeader + payload, 0);
    if (ipv6) {
        p[0] = 0x60;
        setBe16(p, 4, static_cast<std::uint32_t>(tcpHeader + payload));
        p[6] = 6;
        p[7] = 64;
        p[8] = 0xfd;
        p[23] = 1;
        p[24] = 0xfd;
        p[39] = 2;
    } else {
        p[0] = 0x45;
        setBe16(p, 2, static_cast<std::uint32_t>(p.size() & 0xffff));
        setBe16(p, 4, 0x1234);
        setBe16(p, 6, 0x4000);
        p[8] = 64;
        p[9] = 6;
        p[12] = 10, p[13] = 1, p[14] = 0, p[15] = 1;
        p[16] = 10, p[17] = 1, p[18] = 0, p[19] = 2;
    }
    setBe16(p, ip, 40000);
    setBe16(p, ip + 2, 5201);
    setBe32(p, ip + 4, sequence);
    setBe32(p, ip + 8, 777);
    p[ip + 12] = static_cast<std::uint8_t>(tcpHeader / 4 << 4);
    p[ip + 13] = flags;
    setBe16(p, ip + 14, 512);
    for (std::size_t i = 20; i < tcpHeader; ++i) {
        p[ip + i] = 1;  // no-operation options
    }
    for (std::size_t i = 0; i < payload; ++i) {
        p[ip + tcpHeader + i] = static_cast<std::uint8_t>(i * 13 + 5);
    }
    setBe16(p, ip + 16, fold(pseudo(p, ipv6, 6, tcpHeader + payload)));
    return p;
}

std::vector<Bytes> run(const VirtioNetHeader& header, Bytes packet, std::size_t scratchSize = 2048) {
    std::vector<Bytes> out;
    Bytes scratch(scratchSize);
    OffloadSegmenter::segment(header, packet.data(), packet.size(), scratch.data(), scratch.size(),
                              [](void* context, std::uint8_t* bytes, std::size_t length) {
                                  static_cast<std::vector<Bytes>*>(context)->emplace_back(bytes, bytes + length);
                              },
                              &out);
    return out;
}

VirtioNetHeader tso(bool ipv6, std::uint16_t mss, std::size_t headers) {
    VirtioNetHeader h;
    h.flags = VirtioNetHeader::kNeedsChecksum;
    h.gso_type = ipv6 ? VirtioNetHeader::kGSOTCPv6 : VirtioNetHeader::kGSOTCPv4;
    h.gso_size = mss;
    h.header_length = static_cast<std::uint16_t>(headers);
    h.checksum_start = static_cast<std::uint16_t>(ipv6 ? 40 : 20);
    h.checksum_offset = 16;
    return h;
}

TEST(OffloadSegmenter, TCPSuperPacketsBecomeValidSegments) {
    constexpr std::uint8_t kACK = 0x10, kPSH = 0x08, kFIN = 0x01, kCWR = 0x80, kECE = 0x40;
    struct Case {
        std::string name;
        bool ipv6;
        std::size_t tcpHeader;
        std::size_t payload;
        std::uint16_t mss;
        std::uint32_t sequence;
        std::uint8_t flags;
        std::vector<std::size_t> sizes;  // payload per segment
    };
    const Case cases[] = {
        {"IPv4 three segments, the last shorter", false, 20, 3000, 1240, 1000, kACK | kPSH | kFIN, {1240, 1240, 520}},
        {"IPv4 with options", false, 32, 2500, 1228, 5, kACK | kCWR | kECE, {1228, 1228, 44}},
        {"IPv4 exact multiple", false, 20, 2480, 1240, 9, kACK | kPSH, {1240, 1240}},
        {"IPv4 smaller than a segment", false, 20, 100, 1240, 9, kACK | kPSH | kFIN, {100}},
        {"IPv4 odd sizes", false, 20, 2001, 999, 0, kACK, {999, 999, 3}},
        {"IPv4 sequence wraps", false, 20, 2600, 1240, 0xfffffc00u, kACK | kPSH, {1240, 1240, 120}},
        {"IPv6 two segments", true, 20, 2500, 1220, 77, kACK | kPSH | kFIN | kCWR, {1220, 1220, 60}},
        {"IPv6 with options, one byte left", true, 32, 1209, 1208, 77, kACK, {1208, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t ip = c.ipv6 ? 40 : 20;
        const Bytes original = tcpPacket(c.ipv6, c.tcpHeader, c.payload, c.sequence, c.flags);
        const auto segments = run(tso(c.ipv6, c.mss, ip + c.tcpHeader), original);
        ASSERT_EQ(segments.size(), c.sizes.size());
        std::size_t offset = 0;
        for (std::size_t i = 0; i < segments.size(); ++i) {
            SCOPED_TRACE(i);
            const Bytes& s = segments[i];
            const std::size_t chunk = c.sizes[i];
            ASSERT_EQ(s.size(), ip + c.tcpHeader + chunk);
            if (c.ipv6) {
                EXPECT_EQ(be16(s, 4), c.tcpHeader + chunk);
            } else {
                EXPECT_EQ(be16(s, 2), s.size());
                EXPECT_EQ(be16(s, 4), 0x1234 + i);
                EXPECT_EQ(be16(s, 6), 0x4000);
                EXPECT_EQ(fold(sum16(s.data(), 20)), 0xffff) << "IPv4 header checksum";
            }
            EXPECT_EQ(be32(s, ip + 4), static_cast<std::uint32_t>(c.sequence + offset));
            EXPECT_EQ(be32(s, ip + 8), 777u);
            const bool first = i == 0, last = i + 1 == segments.size();
            std::uint8_t want = c.flags;
            if (!last) {
                want &= static_cast<std::uint8_t>(~(kFIN | kPSH));
            }
            if (!first) {
                want &= static_cast<std::uint8_t>(~kCWR);
            }
            EXPECT_EQ(s[ip + 13], want);
            // Options and payload as in the original.
            EXPECT_TRUE(std::equal(s.begin() + ip + 20, s.begin() + ip + c.tcpHeader, original.begin() + ip + 20));
            EXPECT_TRUE(std::equal(s.begin() + ip + c.tcpHeader, s.end(),
                                   original.begin() + ip + c.tcpHeader + offset));
            const std::size_t tcpLength = c.tcpHeader + chunk;
            EXPECT_EQ(fold(pseudo(s, c.ipv6, 6, tcpLength) + sum16(s.data() + ip, tcpLength)), 0xffff)
                << "TCP checksum";
            offset += chunk;
        }
        EXPECT_EQ(offset, c.payload);
    }
}

// Without segmentation: a checksum left to the reader is completed; anything else passes as it is.
TEST(OffloadSegmenter, ChecksumCompletionAndPlainPackets) {
    // A UDP datagram over IPv4 with 33 payload bytes (odd) and the pseudo-header sum in its field.
    Bytes udp(20 + 8 + 33, 0);
    udp[0] = 0x45;
    setBe16(udp, 2, static_cast<std::uint32_t>(udp.size()));
    udp[9] = 17;
    udp[12] = 10, udp[15] = 1, udp[16] = 10, udp[19] = 2;
    setBe16(udp, 20, 53);
    setBe16(udp, 22, 4000);
    setBe16(udp, 24, 8 + 33);
    for (std::size_t i = 28; i < udp.size(); ++i) {
        udp[i] = static_cast<std::uint8_t>(i);
    }
    setBe16(udp, 26, fold(pseudo(udp, false, 17, 8 + 33)));
    VirtioNetHeader needs;
    needs.flags = VirtioNetHeader::kNeedsChecksum;
    needs.checksum_start = 20;
    needs.checksum_offset = 6;
    auto out = run(needs, udp);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(fold(pseudo(out[0], false, 17, 8 + 33) + sum16(out[0].data() + 20, 8 + 33)), 0xffff);
    Bytes rest = out[0];
    rest[26] = udp[26], rest[27] = udp[27];
    EXPECT_EQ(rest, udp);  // nothing else changed

    // A TCP packet in one piece that needs its checksum.
    const Bytes tcp = tcpPacket(false, 20, 300, 1, 0x18);
    VirtioNetHeader tcpNeeds;
    tcpNeeds.flags = VirtioNetHeader::kNeedsChecksum;
    tcpNeeds.checksum_start = 20;
    tcpNeeds.checksum_offset = 16;
    out = run(tcpNeeds, tcp);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(fold(pseudo(out[0], false, 6, 320) + sum16(out[0].data() + 20, 320)), 0xffff);

    // Neither: untouched, even with a wrong checksum.
    out = run(VirtioNetHeader{}, tcp);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], tcp);

    // The ECN bit of the segmentation type is accepted.
    VirtioNetHeader ecn = tso(false, 1240, 40);
    ecn.gso_type |= VirtioNetHeader::kGSOECN;
    EXPECT_EQ(run(ecn, tcpPacket(false, 20, 2000, 1, 0x10)).size(), 2u);
}

TEST(OffloadSegmenter, MalformedOffloadPacketsAreRefusedWhole) {
    struct Case {
        std::string name;
        VirtioNetHeader header;
        Bytes packet;
        std::size_t scratch = 2048;
    };
    Bytes udpInTCPv4 = tcpPacket(false, 20, 2000, 1, 0x10);
    udpInTCPv4[9] = 17;
    Bytes shortTcpHeader = tcpPacket(false, 20, 2000, 1, 0x10);
    shortTcpHeader[20 + 12] = 0x40;  // data offset 4
    Bytes truncated = tcpPacket(false, 20, 0, 1, 0x10);
    truncated.resize(30);
    VirtioNetHeader udpL4 = tso(false, 1240, 40);
    udpL4.gso_type = 5;
    VirtioNetHeader badStart;
    badStart.flags = VirtioNetHeader::kNeedsChecksum;
    badStart.checksum_start = 20;
    badStart.checksum_offset = 400;
    const Case cases[] = {
        {"IPv6 packet under an IPv4 type", tso(false, 1240, 40), tcpPacket(true, 20, 2000, 1, 0x10)},
        {"IPv4 packet under an IPv6 type", tso(true, 1240, 60), tcpPacket(false, 20, 2000, 1, 0x10)},
        {"segment size 0", tso(false, 0, 40), tcpPacket(false, 20, 2000, 1, 0x10)},
        {"not TCP", tso(false, 1240, 40), udpInTCPv4},
        {"TCP header too short", tso(false, 1240, 40), shortTcpHeader},
        {"truncated TCP header", tso(false, 1240, 40), truncated},
        {"unknown segmentation type", udpL4, tcpPacket(false, 20, 2000, 1, 0x10)},
        {"scratch too small for a segment", tso(false, 1240, 40), tcpPacket(false, 20, 2000, 1, 0x10), 1200},
        {"checksum field beyond the packet", badStart, tcpPacket(false, 20, 100, 1, 0x10)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> delivered;
        try {
            delivered = run(c.header, c.packet, c.scratch);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Malformed offload packet");
        }
        EXPECT_TRUE(delivered.empty());
    }
}

}  // namespace
