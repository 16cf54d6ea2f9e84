#include <algorithm>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tindrel/engine/offloadsegmenter.h"
#include "tindrel/engine/udpcoalescer.h"
#include "wirechecksums.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using QD::OffloadSegmenter;
using QD::UDPCoalescer;
using QD::VirtioNetHeader;
using QD::Test::fold;
using QD::Test::pseudoSum;
using QD::Test::sealUDP;
using QD::Test::sum16;
using QD::Test::udpChecksumsHold;

std::uint16_t be16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }
void setBe16(Bytes& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}

// A UDP datagram as it crossed the wire: 10.1.0.1:`sourcePort` to 10.1.0.2:5201 (IPv4 id `id`,
// DF) or fd00::1 to fd00::2 with traffic class and flow label; payload bytes numbered from `seed`.
Bytes datagram(std::size_t payload, std::uint16_t id, bool ipv6 = false, std::uint16_t sourcePort = 40000,
               std::uint8_t seed = 0) {
    const std::size_t ip = ipv6 ? 40 : 20;
    Bytes p(ip + 8 + payload, 0);
    if (ipv6) {
        p[0] = 0x6b, p[1] = 0x81, p[2] = 0x23, p[3] = 0x45;
        setBe16(p, 4, static_cast<std::uint32_t>(8 + payload));
        p[6] = 17;
        p[7] = 64;
        p[8] = 0xfd, p[23] = 1, p[24] = 0xfd, p[39] = 2;
    } else {
        p[0] = 0x45;
        setBe16(p, 2, static_cast<std::uint32_t>(p.size()));
        setBe16(p, 4, id);
        setBe16(p, 6, 0x4000);
        p[8] = 64;
        p[9] = 17;
        p[12] = 10, p[13] = 1, p[15] = 1;
        p[16] = 10, p[17] = 1, p[19] = 2;
    }
    setBe16(p, ip, sourcePort);
    setBe16(p, ip + 2, 5201);
    setBe16(p, ip + 4, static_cast<std::uint32_t>(8 + payload));
    for (std::size_t i = 0; i < payload; ++i) {
        p[ip + 8 + i] = static_cast<std::uint8_t>(i * 13 + seed);
    }
    sealUDP(p);
    return p;
}

std::vector<Bytes> segmentAll(const VirtioNetHeader& header, Bytes packet) {
    std::vector<Bytes> out;
    Bytes scratch(2048);
    OffloadSegmenter::segment(header, packet.data(), packet.size(), scratch.data(), scratch.size(),
                              [](void* context, std::uint8_t* bytes, std::size_t length) {
                                  static_cast<std::vector<Bytes>*>(context)->emplace_back(bytes, bytes + length);
                              },
                              &out);
    return out;
}

// Datagrams joined and cut up again (as the kernel cuts a UDP run written into a TUN) give back
// the datagrams that went in, byte for byte.
TEST(UDPCoalescer, JoinedDatagramsSegmentBackToTheOriginals) {
    struct Case {
        std::string name;
        std::vector<std::size_t> payloads;
        bool ipv6 = false;
    };
    const Case cases[] = {
        {"four equal", {1200, 1200, 1200, 1200}},
        {"ending shorter", {1200, 1200, 17}},
        {"odd sizes", {999, 999, 999, 3}},
        {"one byte each", {1, 1, 1}},
        {"64 of 1000", std::vector<std::size_t>(64, 1000)},
        {"IPv6 four equal", {1200, 1200, 1200, 1200}, true},
        {"IPv6 odd sizes ending shorter", {1181, 1181, 7}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t ip = c.ipv6 ? 40 : 20;
        std::vector<Bytes> originals;
        for (std::size_t i = 0; i < c.payloads.size(); ++i) {
            // The identification wraps inside the run.
            originals.push_back(datagram(c.payloads[i], static_cast<std::uint16_t>(0xfffe + i), c.ipv6, 40000,
                                         static_cast<std::uint8_t>(i)));
            ASSERT_TRUE(udpChecksumsHold(originals.back()));
        }
        UDPCoalescer coalescer;
        ASSERT_TRUE(coalescer.start(originals[0].data(), originals[0].size()));
        for (std::size_t i = 1; i < originals.size(); ++i) {
            ASSERT_TRUE(coalescer.append(originals[i].data(), originals[i].size())) << i;
        }
        EXPECT_EQ(coalescer.datagrams(), originals.size());
        VirtioNetHeader header;
        const std::uint8_t* bytes = nullptr;
        const std::size_t length = coalescer.take(header, bytes);
        EXPECT_TRUE(coalescer.empty());
        EXPECT_EQ(header.gso_type, VirtioNetHeader::kGSOUDP);
        EXPECT_EQ(header.flags, VirtioNetHeader::kNeedsChecksum);
        EXPECT_EQ(header.gso_size, c.payloads[0]);
        EXPECT_EQ(header.header_length, ip + 8);
        EXPECT_EQ(header.checksum_start, ip);
        EXPECT_EQ(header.checksum_offset, 6);
        Bytes super(bytes, bytes + length);
        if (c.ipv6) {
            EXPECT_EQ(be16(super, 4), length - 40);
        } else {
            EXPECT_EQ(be16(super, 2), length);
            EXPECT_EQ(fold(sum16(super.data(), 20)), 0xffff);
        }
        EXPECT_EQ(be16(super, ip + 4), length - ip);
        // The field holds the pseudo-header's sum over the whole run, as the kernel expects it.
        EXPECT_EQ(be16(super, ip + 6), fold(pseudoSum(super, c.ipv6, 17, length - ip)));
        EXPECT_EQ(segmentAll(header, super), originals);
    }
}

// What the second datagram of a run may differ in: anything but its length, identification and
// checksums breaks the run, as does a damaged or missing checksum.
TEST(UDPCoalescer, OnlyAContinuationOfTheRunJoinsIt) {
    const Bytes first = datagram(1200, 7);
    struct Case {
        std::string name;
        std::function<Bytes()> second;
        bool joins;
    };
    const auto changed = [](std::function<void(Bytes&)> change, bool reseal = true) {
        return [change, reseal] {
            Bytes p = datagram(1200, 8);
            change(p);
            if (reseal) {
                sealUDP(p);
            }
            return p;
        };
    };
    const Case cases[] = {
        {"the next one", [] { return datagram(1200, 8); }, true},
        {"shorter", [] { return datagram(600, 8); }, true},
        {"longer", [] { return datagram(1201, 8); }, false},
        {"another source port (another flow)", [] { return datagram(1200, 8, false, 40001); }, false},
        {"another destination", changed([](Bytes& p) { p[19] = 3; }), false},
        {"another source", changed([](Bytes& p) { p[15] = 9; }), false},
        {"another destination port", changed([](Bytes& p) { setBe16(p, 22, 5202); }), false},
        {"identification not one up", [] { return datagram(1200, 9); }, false},
        {"another time to live", changed([](Bytes& p) { p[8] = 63; }), false},
        {"another type of service", changed([](Bytes& p) { p[1] = 0x10; }), false},
        {"more fragments", changed([](Bytes& p) { setBe16(p, 6, 0x2000); }), false},
        {"damaged payload", changed([](Bytes& p) { p[100] ^= 1; }, false), false},
        {"no checksum", changed([](Bytes& p) { setBe16(p, 26, 0); }, false), false},
        {"IPv6", [] { return datagram(1200, 0, true); }, false},
        {"TCP", changed([](Bytes& p) { p[9] = 6; }), false},
        {"UDP length not the packet's", changed([](Bytes& p) { setBe16(p, 24, 1000); }), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes second = c.second();
        UDPCoalescer coalescer;
        ASSERT_TRUE(coalescer.start(first.data(), first.size()));
        EXPECT_EQ(coalescer.append(second.data(), second.size()), c.joins);
        EXPECT_EQ(coalescer.datagrams(), c.joins ? 2u : 1u);
        VirtioNetHeader header;
        const std::uint8_t* bytes = nullptr;
        const std::size_t length = coalescer.take(header, bytes);
        if (!c.joins) {
            // Alone it leaves unchanged, behind a header of zeros.
            EXPECT_EQ(Bytes(bytes, bytes + length), first);
            EXPECT_EQ(header.gso_type, VirtioNetHeader::kGSONone);
            EXPECT_EQ(header.flags, 0);
        }
    }
    // A datagram that may not begin a run is not taken at all.
    for (const Case& c : cases) {
        if (c.name == "damaged payload" || c.name == "no checksum" || c.name == "more fragments" || c.name == "TCP" ||
            c.name == "UDP length not the packet's") {
            SCOPED_TRACE(c.name);
            const Bytes p = c.second();
            UDPCoalescer coalescer;
            EXPECT_FALSE(coalescer.start(p.data(), p.size()));
            EXPECT_TRUE(coalescer.empty());
        }
    }
}

TEST(UDPCoalescer, RunsEndAfterAShorterDatagramAndAtTheirLimits) {
    UDPCoalescer coalescer;
    // After a shorter datagram nothing joins, not even an equal one.
    const Bytes a = datagram(1200, 1), b = datagram(10, 2), c = datagram(10, 3);
    ASSERT_TRUE(coalescer.start(a.data(), a.size()));
    ASSERT_TRUE(coalescer.append(b.data(), b.size()));
    EXPECT_FALSE(coalescer.append(c.data(), c.size()));
    VirtioNetHeader header;
    const std::uint8_t* bytes = nullptr;
    coalescer.take(header, bytes);

    // 64 datagrams at most.
    for (std::uint16_t i = 0; i < 65; ++i) {
        const Bytes d = datagram(100, i);
        const bool taken = i == 0 ? coalescer.start(d.data(), d.size()) : coalescer.append(d.data(), d.size());
        EXPECT_EQ(taken, i < 64) << i;
    }
    coalescer.take(header, bytes);

    // 64 KiB at most: 46 datagrams of 1400 bytes are 64,428 bytes with the headers, the 47th
    // would pass 65,535.
    for (std::uint16_t i = 0; i < 47; ++i) {
        const Bytes d = datagram(1400, i);
        const bool taken = i == 0 ? coalescer.start(d.data(), d.size()) : coalescer.append(d.data(), d.size());
        EXPECT_EQ(taken, i < 46) << i;
    }
    EXPECT_LE(coalescer.take(header, bytes), 65535u);
}

// A UDP run that the kernel hands out of a TUN with UDP segmentation offload (the checksum field
// holding the pseudo-header sum of the whole run) reaches the reader as the datagrams a sender
// would have sent, each with its own length, identification and checksums; a UDP run whose
// packet is no UDP is refused whole.
TEST(OffloadSegmenter, UDPRunsBecomeValidDatagrams) {
    for (const bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        const std::size_t ip = ipv6 ? 40 : 20;
        Bytes run = datagram(3000, 0x4242, ipv6);
        setBe16(run, ip + 6, fold(pseudoSum(run, ipv6, 17, run.size() - ip)));
        VirtioNetHeader header;
        header.flags = VirtioNetHeader::kNeedsChecksum;
        header.gso_type = VirtioNetHeader::kGSOUDP;
        header.header_length = static_cast<std::uint16_t>(ip + 8);
        header.gso_size = 1200;
        header.checksum_start = static_cast<std::uint16_t>(ip);
        header.checksum_offset = 6;
        const std::vector<Bytes> out = segmentAll(header, run);
        ASSERT_EQ(out.size(), 3u);
        const std::size_t payloads[] = {1200, 1200, 600};
        for (std::size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            ASSERT_EQ(out[i].size(), ip + 8 + payloads[i]);
            EXPECT_TRUE(udpChecksumsHold(out[i]));
            EXPECT_EQ(be16(out[i], ip + 4), 8 + payloads[i]);
            if (!ipv6) {
                EXPECT_EQ(be16(out[i], 2), out[i].size());
                EXPECT_EQ(be16(out[i], 4), 0x4242 + i);
            } else {
                EXPECT_EQ(be16(out[i], 4), 8 + payloads[i]);
            }
            EXPECT_TRUE(std::equal(out[i].begin() + static_cast<std::ptrdiff_t>(ip + 8), out[i].end(),
                                   run.begin() + static_cast<std::ptrdiff_t>(ip + 8 + i * 1200)));
        }
        Bytes tcp = run;
        tcp[ipv6 ? 6 : 9] = 6;
        EXPECT_THROW(segmentAll(header, tcp), std::runtime_error);
    }
}

}  // namespace
