// The tunnel device's offload paths on their own, without a device: joining the TCP segments that
// a packet thread writes into one super-packet (BM_CoalesceRun, per run of full segments as a bulk
// TCP stream sends them, IPv4 and IPv6), and cutting a super-packet that a read returned back into
// segments (BM_SegmentSuperPacket). "bytes_per_second" counts the TCP payload, "items" segments.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "tindrel/engine/internetchecksum.h"
#include "tindrel/engine/offloadsegmenter.h"
#include "tindrel/engine/tcpcoalescer.h"

namespace {

using QD::OffloadSegmenter;
using QD::TCPCoalescer;
using QD::VirtioNetHeader;

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kMtu = 1280;
constexpr std::size_t kTcpHeader = 32;  // with the timestamp option, as bulk streams send it

std::size_t ipHeader(bool ipv6) { return ipv6 ? 40 : 20; }
std::size_t segmentSize(bool ipv6) { return kMtu - ipHeader(ipv6) - kTcpHeader; }
// As many full segments as a run takes.
std::size_t segmentsPerRun(bool ipv6) {
    return (TCPCoalescer::kMaxSize - ipHeader(ipv6) - kTcpHeader) / segmentSize(ipv6);
}

void put16(std::uint8_t* at, std::size_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value);
}

// A super-packet of `segments` full segments of one flow and its virtio header, as the kernel hands
// it out: the TCP checksum field holds the pseudo-header sum.
Bytes superPacket(bool ipv6, std::size_t segments, VirtioNetHeader& header) {
    const std::size_t ip = ipHeader(ipv6);
    const std::size_t mss = segmentSize(ipv6);
    Bytes p(ip + kTcpHeader + segments * mss);
    if (ipv6) {
        p[0] = 0x60;
        put16(&p[4], p.size() - ip);
        p[6] = 6;
        p[7] = 64;
        p[8] = 0xfd, p[23] = 1, p[24] = 0xfd, p[39] = 2;
    } else {
        p[0] = 0x45;
        put16(&p[2], p.size());
        put16(&p[4], 0x1000);
        p[6] = 0x40;
        p[8] = 64;
        p[9] = 6;
        p[12] = 10, p[13] = 1, p[15] = 1, p[16] = 10, p[17] = 1, p[19] = 2;
    }
    std::uint8_t* tcp = &p[ip];
    put16(tcp, 40000);
    put16(tcp + 2, 5201);
    tcp[7] = 1;
    tcp[11] = 1;
    tcp[12] = kTcpHeader / 4 << 4;
    tcp[13] = 0x10;
    put16(tcp + 14, 2048);
    tcp[20] = 1, tcp[21] = 1, tcp[22] = 8, tcp[23] = 10;  // NOP, NOP, timestamps
    for (std::size_t i = ip + kTcpHeader; i < p.size(); ++i) {
        p[i] = static_cast<std::uint8_t>(i * 7);
    }
    header = VirtioNetHeader{};
    header.gso_type = ipv6 ? VirtioNetHeader::kGSOTCPv6 : VirtioNetHeader::kGSOTCPv4;
    header.gso_size = static_cast<std::uint16_t>(mss);
    header.header_length = static_cast<std::uint16_t>(ip + kTcpHeader);
    const std::uint16_t pseudo = static_cast<std::uint16_t>(
        ~QD::InternetChecksum::finish(OffloadSegmenter::tcpPseudoHeaderSum(p.data(), ipv6, p.size() - ip)));
    QD::InternetChecksum::store(tcp + 16, pseudo);
    return p;
}

// The segments of one run as they crossed the wire, complete checksums and all.
std::vector<Bytes> wireSegments(bool ipv6) {
    VirtioNetHeader header;
    Bytes packet = superPacket(ipv6, segmentsPerRun(ipv6), header);
    std::vector<Bytes> segments;
    Bytes scratch(kMtu);
    OffloadSegmenter::segment(header, packet.data(), packet.size(), scratch.data(), scratch.size(),
                              [](void* context, std::uint8_t* bytes, std::size_t length) {
                                  static_cast<std::vector<Bytes>*>(context)->emplace_back(bytes, bytes + length);
                              },
                              &segments);
    return segments;
}

void BM_CoalesceRun(benchmark::State& state) {
    const bool ipv6 = state.range(0) == 6;
    const std::vector<Bytes> segments = wireSegments(ipv6);
    TCPCoalescer coalescer;
    VirtioNetHeader header;
    const std::uint8_t* bytes = nullptr;
    for (auto _ : state) {
        coalescer.start(segments[0].data(), segments[0].size());
        for (std::size_t i = 1; i < segments.size(); ++i) {
            coalescer.append(segments[i].data(), segments[i].size());
        }
        benchmark::DoNotOptimize(coalescer.take(header, bytes));
        benchmark::DoNotOptimize(bytes);
    }
    if (header.gso_type == VirtioNetHeader::kGSONone) {
        state.SkipWithError("the segments were not joined");
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(segments.size()));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(segments.size() * segmentSize(ipv6)));
}
BENCHMARK(BM_CoalesceRun)->Arg(4)->Arg(6);

void BM_SegmentSuperPacket(benchmark::State& state) {
    const bool ipv6 = state.range(0) == 6;
    VirtioNetHeader header;
    Bytes packet = superPacket(ipv6, segmentsPerRun(ipv6), header);
    Bytes scratch(kMtu);
    std::size_t delivered = 0;
    for (auto _ : state) {
        OffloadSegmenter::segment(header, packet.data(), packet.size(), scratch.data(), scratch.size(),
                                  [](void* context, std::uint8_t* bytes, std::size_t) {
                                      benchmark::DoNotOptimize(bytes);
                                      ++*static_cast<std::size_t*>(context);
                                  },
                                  &delivered);
    }
    const std::size_t segments = segmentsPerRun(ipv6);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(segments));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(segments * segmentSize(ipv6)));
}
BENCHMARK(BM_SegmentSuperPacket)->Arg(4)->Arg(6);

}  // namespace

BENCHMARK_MAIN();
