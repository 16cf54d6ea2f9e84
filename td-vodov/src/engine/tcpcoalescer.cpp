#include "tindrel/engine/tcpcoalescer.h"

#include <cstring>

#include "tindrel/engine/internetchecksum.h"
#include "tindrel/engine/ipv4header.h"
#include "tindrel/engine/networkorder.h"
#include "tindrel/engine/tcpheader.h"

namespace QD {

namespace {

constexpr std::uint8_t kProtocolTCP = 6;
constexpr std::size_t kIPv6HeaderSize = 40;
constexpr std::size_t kMaxSegments = 64;

constexpr std::uint16_t kDontFragment = 0x4000;

// The IP header length of a packet that may take part in a run, or 0: a plain IPv4 header (no
// options, neither fragmented nor with the reserved flag, a correct header checksum) or a plain
// IPv6 header (no extension headers), with TCP next and a length that matches the write.
std::size_t candidateIPHeader(const std::uint8_t* p, std::size_t length) noexcept {
    if (length >= IPv4Header::kSize && p[0] == 0x45) {
        if (p[9] != kProtocolTCP || (loadNetworkOrder<std::uint16_t>(p + 6) & ~kDontFragment) != 0 ||
            loadNetworkOrder<std::uint16_t>(p + 2) != length || InternetChecksum::of(p, IPv4Header::kSize) != 0) {
            return 0;
        }
        return IPv4Header::kSize;
    }
    if (length >= kIPv6HeaderSize && (p[0] >> 4) == 6) {
        if (p[6] != kProtocolTCP || loadNetworkOrder<std::uint16_t>(p + 4) != length - kIPv6HeaderSize) {
            return 0;
        }
        return kIPv6HeaderSize;
    }
    return 0;
}

// The header lengths (IP and TCP) of a segment that may take part in a run, or 0.
std::size_t candidateHeaders(const std::uint8_t* p, std::size_t length, std::size_t& ipLength) noexcept {
    ipLength = candidateIPHeader(p, length);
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

TCPCoalescer::TCPCoalescer() : buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kMaxSize)) {}

bool TCPCoalescer::start(const std::uint8_t* packet, std::size_t length) {
    std::size_t ipLength = 0;
    const std::size_t headers = candidateHeaders(packet, length, ipLength);
    if (headers == 0 || count_ != 0 || !tcpChecksumHolds(packet, length, ipLength)) {
        return false;
    }
    std::memcpy(buffer_.get(), packet, length);
    length_ = length;
    count_ = 1;
    ip_length_ = ipLength;
    headers_ = headers;
    segment_size_ = length - headers;
    next_sequence_ = loadNetworkOrder<std::uint32_t>(packet + ipLength + 4) + static_cast<std::uint32_t>(segment_size_);
    closed_ = (packet[ipLength + 13] & TCPHeader::kPSH) != 0;
    fixed_id_ = false;
    return true;
}

bool TCPCoalescer::append(const std::uint8_t* packet, std::size_t length) {
    std::size_t ipLength = 0;
    if (count_ == 0 || closed_ || count_ >= kMaxSegments || candidateHeaders(packet, length, ipLength) != headers_ ||
        ipLength != ip_length_) {
        return false;  // a run never mixes IPv4 and IPv6
    }
    const std::uint8_t* held = buffer_.get();
    const std::size_t payload = length - headers_;
    if (payload > segment_size_ || length_ + payload > kMaxSize) {
        return false;
    }
    bool fixedId = fixed_id_;
    if (ip_length_ == IPv4Header::kSize) {
        // IPv4: type of service, flags, time to live, protocol, addresses.
        if (packet[1] != held[1] ||
            loadNetworkOrder<std::uint16_t>(packet + 6) != loadNetworkOrder<std::uint16_t>(held + 6) ||
            packet[8] != held[8] || std::memcmp(packet + 12, held + 12, 8) != 0) {
            return false;
        }
        // The identification goes up by one per segment, as the segments cut from the run will
        // have it; only with DF set, where it names no datagram to reassemble, may it stay the
        // same throughout, which the second segment decides.
        const std::uint16_t id = loadNetworkOrder<std::uint16_t>(packet + 4);
        const std::uint16_t firstId = loadNetworkOrder<std::uint16_t>(held + 4);
        if (count_ == 1) {
            fixedId = id == firstId && (loadNetworkOrder<std::uint16_t>(held + 6) & kDontFragment) != 0;
        }
        if (id != (fixedId ? firstId : static_cast<std::uint16_t>(firstId + count_))) {
            return false;
        }
    } else {
        // IPv6: traffic class and flow label, hop limit, addresses (the next header is TCP in both).
        if (std::memcmp(packet, held, 4) != 0 || packet[7] != held[7] ||
            std::memcmp(packet + 8, held + 8, 32) != 0) {
            return false;
        }
    }
    const std::uint8_t* tcp = packet + ip_length_;
    const std::uint8_t* heldTcp = held + ip_length_;
    // Ports, then acknowledgment number, header length and window (flags apart), then options.
    if (std::memcmp(tcp, heldTcp, 4) != 0 || std::memcmp(tcp + 8, heldTcp + 8, 5) != 0 ||
        std::memcmp(tcp + 14, heldTcp + 14, 2) != 0 ||
        std::memcmp(tcp + TCPHeader::kSize, heldTcp + TCPHeader::kSize, headers_ - ip_length_ - TCPHeader::kSize) !=
            0) {
        return false;
    }
    if (loadNetworkOrder<std::uint32_t>(tcp + 4) != next_sequence_ || !tcpChecksumHolds(packet, length, ip_length_)) {
        return false;
    }
    fixed_id_ = fixedId;
    std::memcpy(buffer_.get() + length_, packet + headers_, payload);
    length_ += payload;
    ++count_;
    next_sequence_ += static_cast<std::uint32_t>(payload);
    if ((tcp[13] & TCPHeader::kPSH) != 0) {
        buffer_[ip_length_ + 13] |= TCPHeader::kPSH;
        closed_ = true;
    }
    if (payload < segment_size_) {
        closed_ = true;
    }
    return true;
}

std::size_t TCPCoalescer::take(VirtioNetHeader& header, const std::uint8_t*& bytes) {
    header = VirtioNetHeader{};
    bytes = buffer_.get();
    const std::size_t length = length_;
    if (count_ > 1) {
        std::uint8_t* p = buffer_.get();
        const std::size_t tcpLength = length - ip_length_;
        const bool ipv6 = ip_length_ != IPv4Header::kSize;
        if (ipv6) {
            storeNetworkOrder<std::uint16_t>(p + 4, static_cast<std::uint16_t>(tcpLength));
        } else {
            storeNetworkOrder<std::uint16_t>(p + 2, static_cast<std::uint16_t>(length));
            storeNetworkOrder<std::uint16_t>(p + 10, 0);
            InternetChecksum::store(p + 10, InternetChecksum::of(p, ip_length_));
        }
        const std::uint64_t sum = OffloadSegmenter::tcpPseudoHeaderSum(p, ipv6, tcpLength);
        // The pseudo-header's sum, folded and not complemented: the kernel adds the segment.
        const std::uint16_t folded = static_cast<std::uint16_t>(~InternetChecksum::finish(sum));
        InternetChecksum::store(p + ip_length_ + 16, folded);
        header.flags = VirtioNetHeader::kNeedsChecksum;
        header.gso_type = ipv6 ? VirtioNetHeader::kGSOTCPv6 : VirtioNetHeader::kGSOTCPv4;
        header.header_length = static_cast<std::uint16_t>(headers_);
        header.gso_size = static_cast<std::uint16_t>(segment_size_);
        header.checksum_start = static_cast<std::uint16_t>(ip_length_);
        header.checksum_offset = 16;
    }
    count_ = 0;
    length_ = 0;
    closed_ = false;
    return length;
}

}  // namespace QD
