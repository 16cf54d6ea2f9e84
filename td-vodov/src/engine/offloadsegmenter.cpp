/*
 * Turns one packet with a virtio-net offload header into packets ready to send. segment() either
 * completes a left-open checksum in place, or checks the headers and cuts the TCP or UDP payload
 * into pieces of at most gso_size bytes. Each piece gets its own copy of the headers in scratch,
 * with lengths, counters and checksums rewritten. Every check that can throw comes before the
 * first call of the sink, so a refused packet yields no output. The sink must finish with a piece
 * before it returns, because the next one overwrites it.
 */
#include "tindrel/engine/offloadsegmenter.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "tindrel/engine/internetchecksum.h"
#include "tindrel/engine/ipv4header.h"
#include "tindrel/engine/networkorder.h"
#include "tindrel/engine/tcpheader.h"

namespace QD {

namespace {

constexpr std::uint8_t kProtocolTCP = 6;
constexpr std::uint8_t kProtocolUDP = 17;
constexpr std::size_t kIPv6HeaderSize = 40;
constexpr std::size_t kUDPHeaderSize = 8;
constexpr std::uint8_t kCWR = 0x80;

[[noreturn]] void malformed() { throw std::runtime_error("Malformed offload packet"); }

// The transport checksum of the segment at `transport` (`length` bytes) in the IP packet at `ip`.
std::uint16_t transportChecksum(const std::uint8_t* ip, bool ipv6, std::uint8_t protocol, const std::uint8_t* transport,
                                std::size_t length) {
    // The sum stays unfolded until finish(), so pseudo-header and segment can be added separately.
    // The checksum field inside the segment must be zero by now, as it lies in the summed range.
    const std::uint64_t sum = OffloadSegmenter::pseudoHeaderSum(ip, ipv6, protocol, length);
    const std::uint16_t checksum = InternetChecksum::finish(InternetChecksum::add(sum, transport, length));
    // UDP sends a sum of zero as all ones: zero there means no checksum.
    return protocol == kProtocolUDP && checksum == 0 ? 0xffff : checksum;
}

}  // namespace

std::uint64_t OffloadSegmenter::tcpPseudoHeaderSum(const std::uint8_t* ip, bool ipv6, std::size_t tcpLength) noexcept {
    return pseudoHeaderSum(ip, ipv6, kProtocolTCP, tcpLength);
}

std::uint64_t OffloadSegmenter::pseudoHeaderSum(const std::uint8_t* ip, bool ipv6, std::uint8_t protocol,
                                                std::size_t tcpLength) noexcept {
    if (ipv6) {
        // The addresses, the upper-layer length in 32 bits, three zero bytes and the next header.
        const std::uint8_t pseudo[8] = {static_cast<std::uint8_t>(tcpLength >> 24),
                                        static_cast<std::uint8_t>(tcpLength >> 16),
                                        static_cast<std::uint8_t>(tcpLength >> 8),
                                        static_cast<std::uint8_t>(tcpLength),
                                        0,
                                        0,
                                        0,
                                        protocol};
        // Bytes 8 to 39 hold both 16-byte addresses.
        return InternetChecksum::add(InternetChecksum::add(0, ip + 8, 32), pseudo, sizeof(pseudo));
    }
    // IPv4 has a 16-bit length here: 1480 is 0x05c8 and becomes the bytes 0x05 and 0xc8.
    const std::uint8_t pseudo[4] = {0, protocol, static_cast<std::uint8_t>(tcpLength >> 8),
                                    static_cast<std::uint8_t>(tcpLength)};
    return InternetChecksum::add(InternetChecksum::add(0, ip + 12, 8), pseudo, sizeof(pseudo));
}

void OffloadSegmenter::completeChecksum(std::uint8_t* packet, std::size_t length, std::size_t start,
                                        std::size_t offset) {
    // The order matters: once start is known to fit, length - start cannot wrap. With length 60
    // and start 20, offset 38 is the last one accepted, since 38 + 2 = 40.
    if (start > length || offset + 2 > length - start) {
        malformed();
    }
    // The field holds the pseudo-header's sum; summing the whole range with it gives the checksum.
    const std::uint16_t checksum = InternetChecksum::finish(InternetChecksum::add(0, packet + start, length - start));
    InternetChecksum::store(packet + start + offset, checksum);
}

void OffloadSegmenter::segment(const VirtioNetHeader& header, std::uint8_t* packet, std::size_t length,
                               std::uint8_t* scratch, std::size_t scratchSize, Sink sink, void* context) {
    // The ECN bit comes on top of a type, so it is masked off before the types are compared.
    const std::uint8_t gso = header.gso_type & static_cast<std::uint8_t>(~VirtioNetHeader::kGSOECN);
    if (gso == VirtioNetHeader::kGSONone) {
        if (header.flags & VirtioNetHeader::kNeedsChecksum) {
            completeChecksum(packet, length, header.checksum_start, header.checksum_offset);
        }
        sink(context, packet, length);
        return;
    }
    const bool udp = gso == VirtioNetHeader::kGSOUDP;
    if (gso != VirtioNetHeader::kGSOTCPv4 && gso != VirtioNetHeader::kGSOTCPv6 && !udp) {
        malformed();
    }
    // UDP runs name no family: the packet's version tells.
    const bool ipv6 = udp ? length >= 1 && (packet[0] >> 4) == 6 : gso == VirtioNetHeader::kGSOTCPv6;
    const std::uint8_t protocol = udp ? kProtocolUDP : kProtocolTCP;
    // A UDP packet of any version but 6 was taken for IPv4 above, and is refused here unless its
    // version is 4.
    if (length < 1 || (packet[0] >> 4) != (ipv6 ? 6 : 4)) {
        malformed();
    }
    std::size_t ipLength;
    if (ipv6) {
        // Extension headers are not segmented here: the next header must be the transport.
        if (length < kIPv6HeaderSize || packet[6] != protocol) {
            malformed();
        }
        ipLength = kIPv6HeaderSize;
    } else {
        if (length < IPv4Header::kSize) {
            malformed();
        }
        // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, 0x46 gives 24.
        ipLength = std::size_t{packet[0] & 0x0fu} * 4;
        if (ipLength < IPv4Header::kSize || length < ipLength || packet[9] != protocol) {
            malformed();
        }
    }
    // The fixed transport header must be present before tcp[12] and the other fields are read.
    if (length < ipLength + (udp ? kUDPHeaderSize : TCPHeader::kSize)) {
        malformed();
    }
    const std::uint8_t* tcp = packet + ipLength;
    const std::size_t tcpLength = udp ? kUDPHeaderSize : static_cast<std::size_t>(tcp[12] >> 4) * 4;
    const std::size_t headers = ipLength + tcpLength;
    const std::size_t mss = header.gso_size;
    // A zero mss would keep the loop from advancing, and a length below headers would make the
    // payload size wrap. headers + mss is the largest piece that scratch has to hold.
    if (tcpLength < (udp ? kUDPHeaderSize : TCPHeader::kSize) || length < headers || mss == 0 ||
        headers + mss > scratchSize) {
        malformed();
    }
    const std::size_t payload = length - headers;
    const std::uint32_t sequence = udp ? 0 : loadNetworkOrder<std::uint32_t>(tcp + 4);
    const std::uint16_t identification = ipv6 ? 0 : loadNetworkOrder<std::uint16_t>(packet + 4);
    const std::uint8_t flags = udp ? 0 : tcp[13];

    std::size_t offset = 0;
    std::uint16_t index = 0;
    // Runs at least once, so a packet without payload still goes out as bare headers. A payload of
    // 3000 with an mss of 1400 gives chunks of 1400, 1400 and 200 at offsets 0, 1400 and 2800.
    do {
        const std::size_t chunk = std::min(mss, payload - offset);
        const bool first = offset == 0;
        const bool last = offset + chunk >= payload;
        // Copied afresh from the unchanged packet each round, since the fields below are edited in
        // scratch.
        std::memcpy(scratch, packet, headers);
        std::memcpy(scratch + headers, packet + headers + offset, chunk);
        const std::size_t total = headers + chunk;
        if (ipv6) {
            storeNetworkOrder<std::uint16_t>(scratch + 4, static_cast<std::uint16_t>(total - kIPv6HeaderSize));
        } else {
            storeNetworkOrder<std::uint16_t>(scratch + 2, static_cast<std::uint16_t>(total));
            // Each piece takes the next identification, wrapping from 65535 to 0.
            storeNetworkOrder<std::uint16_t>(scratch + 4, static_cast<std::uint16_t>(identification + index));
            storeNetworkOrder<std::uint16_t>(scratch + 10, 0);
            InternetChecksum::store(scratch + 10, InternetChecksum::of(scratch, ipLength));
        }
        std::uint8_t* segmentTcp = scratch + ipLength;
        if (udp) {
            // Each datagram its own length and checksum.
            storeNetworkOrder<std::uint16_t>(segmentTcp + 4, static_cast<std::uint16_t>(kUDPHeaderSize + chunk));
            storeNetworkOrder<std::uint16_t>(segmentTcp + 6, 0);
            InternetChecksum::store(segmentTcp + 6,
                                    transportChecksum(scratch, ipv6, kProtocolUDP, segmentTcp, kUDPHeaderSize + chunk));
        } else {
            // Sequence numbers wrap modulo 2^32: 0xfffffff0 plus offset 1400 becomes 0x568.
            storeNetworkOrder<std::uint32_t>(segmentTcp + 4, static_cast<std::uint32_t>(sequence + offset));
            std::uint8_t segmentFlags = flags;
            if (!last) {
                // FIN and PSH apply to the end of the data, so only the last piece keeps them.
                segmentFlags &= static_cast<std::uint8_t>(~(TCPHeader::kFIN | TCPHeader::kPSH));
            }
            if (!first) {
                segmentFlags &= static_cast<std::uint8_t>(~kCWR);
            }
            segmentTcp[13] = segmentFlags;
            storeNetworkOrder<std::uint16_t>(segmentTcp + 16, 0);
            InternetChecksum::store(segmentTcp + 16,
                                    transportChecksum(scratch, ipv6, kProtocolTCP, segmentTcp, tcpLength + chunk));
        }
        sink(context, scratch, total);
        offset += chunk;
        ++index;
    } while (offset < payload);
}

}  // namespace QD
