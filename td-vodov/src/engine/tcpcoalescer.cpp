#include "tindrel/engine/tcpcoalescer.h"

#include <cstring>

#include "tindrel/engine/internetchecksum.h"
#include "tindrel/engine/ipv4header.h"
#include "tindrel/engine/networkorder.h"
#include "tindrel/engine/tcpheader.h"

namespace QD {

namespace {

constexpr std::uint8_t kProtocolTCP = 6;
constexpr std::size_t kMaxSegments = 64;

// The header lengths (IP and TCP) of a segment that may take part in a run, or 0.
std::size_t candidateHeaders(const std::uint8_t* p, std::size_t length, std::size_t& ipLength) noexcept {
    ipLength = CoalescerRun::candidateIPHeader(p, length, kProtocolTCP);
    if (ipLength == 0 || length < ipLength + TCPHeader::kSize) {
        return 0;
    }
    const std::size_t tcpLength = static_cast<std::size_t>(p[ipLength + 12] >> 4) * 4;
    const std::uint8_t flags = p[ipLength + 13];
    if (tcpLength < TCPHeader::kSize || length <= ipLength + tcpLength ||
        (flags & ~TCPHeader::kPSH) != TCPHeader::kACK) {
        return 0;  // no payload, or a flag other than ACK and PSH
    }
    return ipLength + tcpLength;
}

// Whether the TCP checksum of the segment checks out. A joined run goes to the system with the
// checksum left for it to compute, so a segment damaged on its way here would pass as good data
// inside a run; alone, the system checks it and drops it.
bool tcpChecksumHolds(const std::uint8_t* p, std::size_t length, std::size_t ipLength) noexcept {
    const std::size_t tcpLength = length - ipLength;
    const std::uint64_t sum = OffloadSegmenter::tcpPseudoHeaderSum(p, ipLength != IPv4Header::kSize, tcpLength);
    return InternetChecksum::finish(InternetChecksum::add(sum, p + ipLength, tcpLength)) == 0;
}

}  // namespace

bool TCPCoalescer::start(const std::uint8_t* packet, std::size_t length) {
    std::size_t ipLength = 0;
    const std::size_t headers = candidateHeaders(packet, length, ipLength);
    if (headers == 0 || !run_.empty() || !tcpChecksumHolds(packet, length, ipLength)) {
        return false;
    }
    const std::size_t segmentSize = length - headers;
    run_.begin(packet, length, ipLength, segmentSize);
    headers_ = headers;
    next_sequence_ = loadNetworkOrder<std::uint32_t>(packet + ipLength + 4) + static_cast<std::uint32_t>(segmentSize);
    if ((packet[ipLength + 13] & TCPHeader::kPSH) != 0) {
        run_.close();
    }
    return true;
}

bool TCPCoalescer::append(const std::uint8_t* packet, std::size_t length) {
    const std::size_t heldIpLength = run_.ipLength();
    std::size_t ipLength = 0;
    if (run_.empty() || run_.closed() || run_.count() >= kMaxSegments ||
        candidateHeaders(packet, length, ipLength) != headers_ || ipLength != heldIpLength) {
        return false;  // a run never mixes IPv4 and IPv6
    }
    const std::size_t payload = length - headers_;
    bool fixedId = false;
    if (!run_.fits(payload) || !run_.ipHeaderContinues(packet, fixedId)) {
        return false;
    }
    const std::uint8_t* tcp = packet + ipLength;
    const std::uint8_t* heldTcp = run_.bytes() + ipLength;
    // Ports, then acknowledgment number, header length and window (flags apart), then options.
    if (std::memcmp(tcp, heldTcp, 4) != 0 || std::memcmp(tcp + 8, heldTcp + 8, 5) != 0 ||
        std::memcmp(tcp + 14, heldTcp + 14, 2) != 0 ||
        std::memcmp(tcp + TCPHeader::kSize, heldTcp + TCPHeader::kSize, headers_ - ipLength - TCPHeader::kSize) !=
            0) {
        return false;
    }
    if (loadNetworkOrder<std::uint32_t>(tcp + 4) != next_sequence_ || !tcpChecksumHolds(packet, length, ipLength)) {
        return false;
    }
    run_.add(packet + headers_, payload, fixedId);
    next_sequence_ += static_cast<std::uint32_t>(payload);
    if ((tcp[13] & TCPHeader::kPSH) != 0) {
        run_.header()[ipLength + 13] |= TCPHeader::kPSH;
        run_.close();
    }
    return true;
}

std::size_t TCPCoalescer::take(VirtioNetHeader& header, const std::uint8_t*& bytes) {
    const bool ipv6 = run_.ipv6();
    if (run_.count() > 1) {
        std::uint8_t* p = run_.header();
        const std::size_t tcpLength = run_.length() - run_.ipLength();
        const std::uint64_t sum = OffloadSegmenter::tcpPseudoHeaderSum(p, ipv6, tcpLength);
        // The pseudo-header's sum, folded and not complemented: the kernel adds the segment.
        const std::uint16_t folded = static_cast<std::uint16_t>(~InternetChecksum::finish(sum));
        InternetChecksum::store(p + run_.ipLength() + 16, folded);
    }
    return run_.take(header, bytes, ipv6 ? VirtioNetHeader::kGSOTCPv6 : VirtioNetHeader::kGSOTCPv4, headers_, 16);
}

}  // namespace QD
