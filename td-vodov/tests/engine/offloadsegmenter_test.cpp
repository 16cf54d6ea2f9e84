#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tindrel/engine/offloadsegmenter.h"
#include "tindrel/engine/tcpcoalescer.h"
#include "wirechecksums.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using QD::OffloadSegmenter;
using QD::TCPCoalescer;
using QD::VirtioNetHeader;
using QD::Test::fold;
using QD::Test::sum16;
using QD::Test::pseudoSum;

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
    setBe16(p, ip + 16, fold(pseudoSum(p, ipv6, 6, tcpHeader + payload)));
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
            EXPECT_EQ(fold(pseudoSum(s, c.ipv6, 6, tcpLength) + sum16(s.data() + ip, tcpLength)), 0xffff)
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
    setBe16(udp, 26, fold(pseudoSum(udp, false, 17, 8 + 33)));
    VirtioNetHeader needs;
    needs.flags = VirtioNetHeader::kNeedsChecksum;
    needs.checksum_start = 20;
    needs.checksum_offset = 6;
    auto out = run(needs, udp);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(fold(pseudoSum(out[0], false, 17, 8 + 33) + sum16(out[0].data() + 20, 8 + 33)), 0xffff);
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
    EXPECT_EQ(fold(pseudoSum(out[0], false, 6, 320) + sum16(out[0].data() + 20, 320)), 0xffff);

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


// A segment as it crossed the wire: IPv4 id `id`, full IPv4 and TCP checksums; over IPv6 with
// traffic class 0xb8 and flow label 0x12345 (the id unused).
Bytes wireSegment(std::uint32_t sequence, std::size_t payload, std::uint8_t flags, std::uint16_t id,
                  std::size_t tcpHeader = 20, bool ipv6 = false) {
    Bytes p = tcpPacket(ipv6, tcpHeader, payload, sequence, flags);
    if (ipv6) {
        p[0] = 0x6b, p[1] = 0x81, p[2] = 0x23, p[3] = 0x45;
    } else {
        setBe16(p, 4, id);
    }
    QD::Test::sealTCP(p);
    return p;
}

Bytes wireSegment6(std::uint32_t sequence, std::size_t payload, std::uint8_t flags, std::size_t tcpHeader = 20) {
    return wireSegment(sequence, payload, flags, 0, tcpHeader, true);
}

// Segments joined and cut up again give back the segments that went in, byte for byte.
TEST(TCPCoalescer, JoinedSegmentsSegmentBackToTheOriginals) {
    struct Case {
        std::string name;
        std::vector<std::size_t> payloads;
        std::size_t tcpHeader;
        bool ipv6 = false;
    };
    const Case cases[] = {
        {"full run ending shorter with PSH", {1240, 1240, 1240, 700}, 20},
        {"two equal", {1000, 1000}, 20},
        {"with options", {1228, 1228, 1}, 32},
        {"IPv6 full run ending shorter with PSH", {1220, 1220, 1220, 700}, 20, true},
        {"IPv6 two equal", {1000, 1000}, 20, true},
        {"IPv6 with options", {1208, 1208, 1}, 32, true},
        {"IPv6 odd sizes", {999, 999, 999, 3}, 20, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t ip = c.ipv6 ? 40 : 20;
        std::vector<Bytes> originals;
        std::uint32_t sequence = 0xfffff000u;  // wraps inside the run
        for (std::size_t i = 0; i < c.payloads.size(); ++i) {
            const bool last = i + 1 == c.payloads.size();
            originals.push_back(wireSegment(sequence, c.payloads[i], last ? 0x18 : 0x10,
                                            static_cast<std::uint16_t>(0xfffe + i), c.tcpHeader, c.ipv6));
            sequence += static_cast<std::uint32_t>(c.payloads[i]);
        }
        TCPCoalescer coalescer;
        ASSERT_TRUE(coalescer.start(originals[0].data(), originals[0].size()));
        for (std::size_t i = 1; i < originals.size(); ++i) {
            ASSERT_TRUE(coalescer.append(originals[i].data(), originals[i].size())) << i;
        }
        EXPECT_EQ(coalescer.segments(), originals.size());
        VirtioNetHeader header;
        const std::uint8_t* bytes = nullptr;
        const std::size_t length = coalescer.take(header, bytes);
        EXPECT_TRUE(coalescer.empty());
        EXPECT_EQ(header.gso_type, c.ipv6 ? VirtioNetHeader::kGSOTCPv6 : VirtioNetHeader::kGSOTCPv4);
        EXPECT_EQ(header.flags, VirtioNetHeader::kNeedsChecksum);
        EXPECT_EQ(header.gso_size, c.payloads[0]);
        EXPECT_EQ(header.header_length, ip + c.tcpHeader);
        EXPECT_EQ(header.checksum_start, ip);
        EXPECT_EQ(header.checksum_offset, 16);
        Bytes super(bytes, bytes + length);
        if (c.ipv6) {
            EXPECT_EQ(be16(super, 4), length - 40);
        } else {
            EXPECT_EQ(be16(super, 2), length);
            EXPECT_EQ(fold(sum16(super.data(), 20)), 0xffff);
        }
        // The field holds the pseudo-header's sum, as the kernel expects it.
        EXPECT_EQ(be16(super, ip + 16), fold(pseudoSum(super, c.ipv6, 6, length - ip)));
        EXPECT_EQ(run(header, super), originals);
    }
}

TEST(TCPCoalescer, OnlyAContinuationOfTheRunJoinsIt) {
    const Bytes first = wireSegment(1000, 1240, 0x10, 7);
    const Bytes second = wireSegment(2240, 1240, 0x10, 8);
    struct Case {
        std::string name;
        Bytes packet;
    };
    // The second segment with one byte changed, its checksums made to fit again.
    const auto changed = [&](std::size_t at, std::uint8_t value) {
        Bytes p = second;
        p[at] = value;
        QD::Test::sealTCP(p);
        return p;
    };
    Bytes withOptions = wireSegment(2240, 1240, 0x10, 8, 32);
    // Four bytes of IP options between the IP and TCP headers.
    Bytes ipOptions(second.size() + 4, 1);
    std::copy(second.begin(), second.begin() + 20, ipOptions.begin());
    std::copy(second.begin() + 20, second.end(), ipOptions.begin() + 24);
    ipOptions[0] = 0x46;
    setBe16(ipOptions, 2, static_cast<std::uint32_t>(ipOptions.size()));
    const Case cases[] = {
        {"a gap in the sequence", wireSegment(2241, 1240, 0x10, 8)},
        {"the same sequence again", wireSegment(1000, 1240, 0x10, 8)},
        {"more payload than the first", wireSegment(2240, 1241, 0x10, 8)},
        {"no payload", wireSegment(2240, 0, 0x10, 8)},
        {"FIN", wireSegment(2240, 1240, 0x11, 8)},
        {"SYN", wireSegment(2240, 1240, 0x12, 8)},
        {"RST", wireSegment(2240, 1240, 0x14, 8)},
        {"URG", wireSegment(2240, 1240, 0x30, 8)},
        {"ECE", wireSegment(2240, 1240, 0x50, 8)},
        {"another source port", changed(20, 0x01)},
        {"another acknowledgment", changed(20 + 11, 0x99)},
        {"another window", changed(20 + 15, 0x99)},
        {"another time to live", changed(8, 1)},
        {"another type of service", changed(1, 4)},
        {"another destination", changed(19, 9)},
        {"a fragment", changed(6, 0x20)},
        {"other TCP options", withOptions},
        {"IPv4 options", ipOptions},
        {"a length that does not match", Bytes(second.begin(), second.end() - 1)},
    };
    {
        TCPCoalescer coalescer;
        ASSERT_TRUE(coalescer.start(first.data(), first.size()));
        EXPECT_TRUE(coalescer.append(second.data(), second.size()));  // each case differs from it in one thing
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TCPCoalescer coalescer;
        ASSERT_TRUE(coalescer.start(first.data(), first.size()));
        EXPECT_FALSE(coalescer.append(c.packet.data(), c.packet.size()));
        EXPECT_EQ(coalescer.segments(), 1u);
    }
    // A segment that may not start a run: empty, or with a flag beyond ACK and PSH.
    TCPCoalescer coalescer;
    EXPECT_FALSE(coalescer.start(cases[3].packet.data(), cases[3].packet.size()));
    EXPECT_FALSE(coalescer.start(cases[5].packet.data(), cases[5].packet.size()));
    // A single segment is handed back as it came, behind a header of zeros.
    ASSERT_TRUE(coalescer.start(first.data(), first.size()));
    EXPECT_FALSE(coalescer.start(second.data(), second.size()));  // one run at a time
    VirtioNetHeader header;
    header.gso_type = 9;
    const std::uint8_t* bytes = nullptr;
    const std::size_t length = coalescer.take(header, bytes);
    EXPECT_EQ(Bytes(bytes, bytes + length), first);
    EXPECT_EQ(header.gso_type, VirtioNetHeader::kGSONone);
    EXPECT_EQ(header.flags, 0);
}

// What the kernel's own receive offload refuses to join stays apart here too: segments whose
// checksums fail (a run is written with the checksum left to the kernel, so a damaged segment would
// pass inside it), the reserved IPv4 flag, and identifications that neither count up by one per
// segment nor, with DF set, stay the same throughout.
TEST(TCPCoalescer, SegmentsTheKernelWouldNotJoinStayApart) {
    // The `index`-th full segment of a stream, with identification `id` over IPv4 with DF.
    const auto nth = [](std::size_t index, std::uint16_t id = 0, bool ipv6 = false) {
        return wireSegment(static_cast<std::uint32_t>(5000 + index * 1000), 1000, 0x10, id, 20, ipv6);
    };
    const auto badTCPSum = [](Bytes p) {
        p[p.size() - 7] ^= 0x40;  // a payload bit flipped after the sender summed it
        return p;
    };
    const auto badIPv4Sum = [](Bytes p) {
        p[11] ^= 0x01;
        return p;
    };
    // A header change that the IPv4 header checksum was made to fit, but not the TCP checksum,
    // whose pseudo-header covers the addresses too.
    const auto otherAddress = [](Bytes p) {
        p[19] = 99;
        setBe16(p, 10, 0);
        setBe16(p, 10, static_cast<std::uint16_t>(~fold(sum16(p.data(), 20))));
        return p;
    };
    const auto withoutDF = [](Bytes p) {
        p[6] &= 0xbf;
        QD::Test::sealTCP(p);
        return p;
    };
    const auto reservedFlag = [](Bytes p) {
        p[6] |= 0x80;
        QD::Test::sealTCP(p);
        return p;
    };
    struct Case {
        std::string name;
        std::vector<Bytes> segments;
        std::size_t joined;    // from the first: 0 when the first may not start a run
        bool refusedMayStart;  // whether the first refused one may start a run of its own
        bool fixedId = false;  // the run kept one identification
    };
    const Case cases[] = {
        {"a bad TCP checksum", {nth(0, 7), badTCPSum(nth(1, 8))}, 1, false},
        {"a bad TCP checksum on the first", {badTCPSum(nth(0, 7)), nth(1, 8)}, 0, false},
        {"a bad IPv4 header checksum", {nth(0, 7), badIPv4Sum(nth(1, 8))}, 1, false},
        {"a bad IPv4 header checksum on the first", {badIPv4Sum(nth(0, 7)), nth(1, 8)}, 0, false},
        {"an address outside the TCP checksum", {otherAddress(nth(0, 7)), otherAddress(nth(1, 8))}, 0, false},
        {"the reserved flag", {reservedFlag(nth(0, 7)), reservedFlag(nth(1, 8))}, 0, false},
        {"an identification two up", {nth(0, 7), nth(1, 9), nth(2, 10)}, 1, true},
        {"an identification one down", {nth(0, 7), nth(1, 6)}, 1, true},
        {"the same identification without DF", {withoutDF(nth(0, 7)), withoutDF(nth(1, 7))}, 1, true},
        {"counting up after the same identification", {nth(0, 7), nth(1, 7), nth(2, 8)}, 2, true, true},
        {"the same identification after counting up", {nth(0, 7), nth(1, 8), nth(2, 8)}, 2, true},
        {"identifications counting up without DF", {withoutDF(nth(0, 7)), withoutDF(nth(1, 8)), withoutDF(nth(2, 9))},
         3, false},
        {"the same identification with DF", {nth(0, 7), nth(1, 7), nth(2, 7)}, 3, false, true},
        {"identifications wrapping", {nth(0, 0xffff), nth(1, 0), nth(2, 1)}, 3, false},
        {"IPv6 a bad TCP checksum", {nth(0, 0, true), badTCPSum(nth(1, 0, true))}, 1, false},
        {"IPv6 a bad TCP checksum on the first", {badTCPSum(nth(0, 0, true)), nth(1, 0, true)}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TCPCoalescer coalescer;
        std::size_t joined = 0;
        while (joined < c.segments.size()) {
            const Bytes& s = c.segments[joined];
            if (!(joined == 0 ? coalescer.start(s.data(), s.size()) : coalescer.append(s.data(), s.size()))) {
                break;
            }
            ++joined;
        }
        EXPECT_EQ(joined, c.joined);
        if (joined != c.joined) {
            continue;
        }
        if (joined < c.segments.size() && joined > 0) {
            const Bytes& refused = c.segments[joined];
            TCPCoalescer fresh;
            EXPECT_EQ(fresh.start(refused.data(), refused.size()), c.refusedMayStart);
        }
        if (joined == 0) {
            continue;
        }
        // What was joined goes out whole: cut up again it gives back the segments that went in,
        // where a kept identification counts up as the kernel's segmentation has it.
        VirtioNetHeader header;
        const std::uint8_t* bytes = nullptr;
        const std::size_t length = coalescer.take(header, bytes);
        const std::vector<Bytes> in(c.segments.begin(), c.segments.begin() + static_cast<std::ptrdiff_t>(joined));
        const std::vector<Bytes> out = joined == 1 ? std::vector<Bytes>{Bytes(bytes, bytes + length)}
                                                   : run(header, Bytes(bytes, bytes + length));
        ASSERT_EQ(out.size(), in.size());
        for (std::size_t i = 0; i < in.size(); ++i) {
            Bytes expected = in[i];
            if (c.fixedId) {
                setBe16(expected, 4, static_cast<std::uint32_t>(be16(in[0], 4) + i));
                QD::Test::sealTCP(expected);
            }
            EXPECT_EQ(out[i], expected) << i;
        }
    }
}

TEST(TCPCoalescer, PSHAShorterSegmentAnd64KiBEndARun) {
    TCPCoalescer psh;
    const Bytes a = wireSegment(0, 1000, 0x18, 1);
    ASSERT_TRUE(psh.start(a.data(), a.size()));
    const Bytes b = wireSegment(1000, 1000, 0x10, 2);
    EXPECT_FALSE(psh.append(b.data(), b.size()));

    TCPCoalescer shorter;
    const Bytes c = wireSegment(0, 1000, 0x10, 1);
    const Bytes d = wireSegment(1000, 500, 0x10, 2);
    const Bytes e = wireSegment(1500, 500, 0x10, 3);
    ASSERT_TRUE(shorter.start(c.data(), c.size()));
    ASSERT_TRUE(shorter.append(d.data(), d.size()));
    EXPECT_FALSE(shorter.append(e.data(), e.size()));

    TCPCoalescer full;
    std::uint32_t sequence = 0;
    std::size_t joined = 0;
    for (std::uint16_t i = 0; i < 80; ++i) {
        const Bytes s = wireSegment(sequence, 1240, 0x10, i);
        const bool taken = i == 0 ? full.start(s.data(), s.size()) : full.append(s.data(), s.size());
        if (!taken) {
            break;
        }
        ++joined;
        sequence += 1240;
    }
    EXPECT_EQ(joined, (TCPCoalescer::kMaxSize - 40) / 1240);  // 52 segments fit in 64 KiB
}

TEST(TCPCoalescer, OnlyAContinuationOfAnIPv6RunJoinsIt) {
    const Bytes first = wireSegment6(1000, 1220, 0x10);
    const Bytes second = wireSegment6(2220, 1220, 0x10);
    struct Case {
        std::string name;
        Bytes packet;
        bool mayStart;  // a run of its own
    };
    // The second segment with one byte changed, its checksums made to fit again.
    const auto changed = [&](std::size_t at, std::uint8_t value) {
        Bytes p = second;
        p[at] = value;
        QD::Test::sealTCP(p);
        return p;
    };
    // A hop-by-hop options header (8 bytes of padding) between the IPv6 and TCP headers.
    Bytes extension(second.size() + 8, 0);
    std::copy(second.begin(), second.begin() + 40, extension.begin());
    std::copy(second.begin() + 40, second.end(), extension.begin() + 48);
    extension[6] = 0;
    extension[40] = 6;
    extension[42] = 1, extension[43] = 4;  // PadN over the rest
    setBe16(extension, 4, static_cast<std::uint32_t>(extension.size() - 40));
    // The next segment of the same ports over IPv4, its headers as long (a TCP header of 40).
    const Bytes ipv4 = wireSegment(2220, 1220, 0x10, 8, 40);
    const Case cases[] = {
        {"a gap in the sequence", wireSegment6(2221, 1220, 0x10), true},
        {"the same sequence again", wireSegment6(1000, 1220, 0x10), true},
        {"more payload than the first", wireSegment6(2220, 1221, 0x10), true},
        {"no payload", wireSegment6(2220, 0, 0x10), false},
        {"FIN", wireSegment6(2220, 1220, 0x11), false},
        {"SYN", wireSegment6(2220, 1220, 0x12), false},
        {"RST", wireSegment6(2220, 1220, 0x14), false},
        {"URG", wireSegment6(2220, 1220, 0x30), false},
        {"ECE", wireSegment6(2220, 1220, 0x50), false},
        {"CWR", wireSegment6(2220, 1220, 0x90), false},
        {"another source port", changed(40, 0x01), true},
        {"another destination port", changed(43, 0x01), true},
        {"another acknowledgment", changed(40 + 11, 0x99), true},
        {"another window", changed(40 + 15, 0x99), true},
        {"other TCP options", wireSegment6(2220, 1220, 0x10, 32), true},
        {"another traffic class, high bits", changed(0, 0x6a), true},
        {"another traffic class, low bits", changed(1, 0x91), true},
        {"another flow label", changed(3, 0x46), true},
        {"another hop limit", changed(7, 63), true},
        {"another source", changed(23, 3), true},
        {"another destination", changed(39, 3), true},
        {"another next header", changed(6, 17), false},
        {"an extension header", extension, false},
        {"a payload length that does not match", Bytes(second.begin(), second.end() - 1), false},
        {"a payload length of zero (jumbogram)", [&] {
             Bytes p = second;
             setBe16(p, 4, 0);
             return p;
         }(),
         false},
        {"IPv4", ipv4, true},
    };
    {
        TCPCoalescer coalescer;
        ASSERT_TRUE(coalescer.start(first.data(), first.size()));
        EXPECT_TRUE(coalescer.append(second.data(), second.size()));  // each case differs from it in one thing
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TCPCoalescer coalescer;
        ASSERT_TRUE(coalescer.start(first.data(), first.size()));
        EXPECT_FALSE(coalescer.append(c.packet.data(), c.packet.size()));
        EXPECT_EQ(coalescer.segments(), 1u);
        TCPCoalescer fresh;
        EXPECT_EQ(fresh.start(c.packet.data(), c.packet.size()), c.mayStart);
    }
    // An IPv4 run takes no IPv6 segment either, even with headers as long.
    const Bytes ipv4First = wireSegment(1000, 1220, 0x10, 7, 40);
    TCPCoalescer coalescer;
    ASSERT_TRUE(coalescer.start(ipv4First.data(), ipv4First.size()));
    ASSERT_TRUE(coalescer.append(ipv4.data(), ipv4.size()));
    const Bytes ipv6Next = wireSegment6(3440, 1220, 0x10);
    EXPECT_FALSE(coalescer.append(ipv6Next.data(), ipv6Next.size()));
    VirtioNetHeader header;
    const std::uint8_t* bytes = nullptr;
    coalescer.take(header, bytes);
    EXPECT_EQ(header.gso_type, VirtioNetHeader::kGSOTCPv4);
    // A single IPv6 segment is handed back as it came, behind a header of zeros.
    ASSERT_TRUE(coalescer.start(first.data(), first.size()));
    header.gso_type = 9;
    const std::size_t length = coalescer.take(header, bytes);
    EXPECT_EQ(Bytes(bytes, bytes + length), first);
    EXPECT_EQ(header.gso_type, VirtioNetHeader::kGSONone);
    EXPECT_EQ(header.flags, 0);
}

// PSH and a shorter segment end an IPv6 run as they end an IPv4 one; a run of either stops at
// 64 KiB or 64 segments, and what it holds then still segments back to the originals.
TEST(TCPCoalescer, RunsEndAtPSHAShorterSegmentAndTheirLimits) {
    struct Case {
        std::string name;
        bool ipv6;
        std::vector<std::size_t> payloads;
        std::uint8_t pushAt;  // index of the segment with PSH, or 0xff
        std::size_t joined;
    };
    std::vector<std::size_t> many1220(80, 1220), many100(80, 100);
    const Case cases[] = {
        {"IPv6 PSH on the first", true, {1000, 1000}, 0, 1},
        {"IPv6 PSH in the middle", true, {1000, 1000, 1000}, 1, 2},
        {"IPv6 a shorter one", true, {1000, 500, 500}, 0xff, 2},
        {"IPv6 up to 64 KiB", true, many1220, 0xff, (TCPCoalescer::kMaxSize - 60) / 1220},
        {"IPv6 up to 64 segments", true, many100, 0xff, 64},
        {"IPv4 up to 64 segments", false, many100, 0xff, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TCPCoalescer coalescer;
        std::vector<Bytes> joined;
        std::uint32_t sequence = 7;
        for (std::size_t i = 0; i < c.payloads.size(); ++i) {
            const Bytes s = wireSegment(sequence, c.payloads[i], i == c.pushAt ? 0x18 : 0x10,
                                        static_cast<std::uint16_t>(i), 20, c.ipv6);
            if (!(i == 0 ? coalescer.start(s.data(), s.size()) : coalescer.append(s.data(), s.size()))) {
                break;
            }
            joined.push_back(s);
            sequence += static_cast<std::uint32_t>(c.payloads[i]);
        }
        EXPECT_EQ(joined.size(), c.joined);
        VirtioNetHeader header;
        const std::uint8_t* bytes = nullptr;
        const std::size_t length = coalescer.take(header, bytes);
        EXPECT_LE(length, TCPCoalescer::kMaxSize);
        EXPECT_EQ(run(header, Bytes(bytes, bytes + length)), joined);
    }
}

}  // namespace
