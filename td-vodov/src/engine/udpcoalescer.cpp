#include "tindrel/engine/udpcoalescer.h"

#include <cstring>

#include "tindrel/engine/internetchecksum.h"
#include "tindrel/engine/ipv4header.h"
#include "tindrel/engine/networkorder.h"

namespace QD {

namespace {

constexpr std::uint8_t kProtocolUDP = 17;
constexpr std::size_t kIPv6HeaderSize = 40;
constexpr std::size_t kUDPHeaderSize = 8;
constexpr std::uint16_t kDontFragment = 0x4000;

// The IP header length of a datagram that may take part in a run, or 0: a plain IPv4 header (no
// options, not fragmented, no reserved flag, a correct header checksum) or a plain IPv6 header (no
// extension headers), with UDP next, lengths that match the write, some payload and a checksum.
std::size_t candidateIPHeader(const std::uint8_t* p, std::size_t length) noexcept {
    std::size_t ipLength = 0;
    if (length >= IPv4Header::kSize && p[0] == 0x45) {
        if (p[9] != kProtocolUDP || (loadNetworkOrder<std::uint16_t>(p + 6) & ~kDontFragment) != 0 ||
            loadNetworkOrder<std::uint16_t>(p + 2) != length || InternetChecksum::of(p, IPv4Header::kSize) != 0) {
            return 0;
        }
        ipLength = IPv4Header::kSize;
    } else if (length >= kIPv6HeaderSize && (p[0] >> 4) == 6) {
        if (p[6] != kProtocolUDP || loadNetworkOrder<std::uint16_t>(p + 4) != length - kIPv6HeaderSize) {
            return 0;
        }
        ipLength = kIPv6HeaderSize;
    } else {
        return 0;
    }
    if (length <= ipLength + kUDPHeaderSize ||
        loadNetworkOrder<std::uint16_t>(p + ipLength + 4) != length - ipLength ||
        loadNetworkOrder<std::uint16_t>(p + ipLength + 6) == 0) {
        return 0;
    }
    return ipLength;
}

// Whether the UDP checksum of the datagram checks out. A joined run goes to the system with the
// checksums left for it to compute, so a datagram damaged on its way here would pass as good data
// inside a run; alone, the system checks it and drops it.
bool udpChecksumHolds(const std::uint8_t* p, std::size_t length, std::size_t ipLength) noexcept {
    const std::size_t udpLength = length - ipLength;
    const std::uint64_t sum = OffloadSegmenter::pseudoHeaderSum(p, ipLength != IPv4Header::kSize, kProtocolUDP, udpLength);
    return InternetChecksum::finish(InternetChecksum::add(sum, p + ipLength, udpLength)) == 0;
}

}  // namespace

UDPCoalescer::UDPCoalescer() : buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kMaxSize)) {}

bool UDPCoalescer::start(const std::uint8_t* packet, std::size_t length) {
    const std::size_t ipLength = candidateIPHeader(packet, length);
    if (ipLength == 0 || count_ != 0 || !udpChecksumHolds(packet, length, ipLength)) {
        return false;
    }
    std::memcpy(buffer_.get(), packet, length);
    length_ = length;
    count_ = 1;
    ip_length_ = ipLength;
    segment_size_ = length - ipLength - kUDPHeaderSize;
    closed_ = false;
    fixed_id_ = false;
    return true;
}

bool UDPCoalescer::append(const std::uint8_t* packet, std::size_t length) {
    if (count_ == 0 || closed_ || count_ >= kMaxDatagrams || candidateIPHeader(packet, length) != ip_length_) {
        return false;  // a run never mixes IPv4 and IPv6
    }
    const std::uint8_t* held = buffer_.get();
    const std::size_t headers = ip_length_ + kUDPHeaderSize;
    const std::size_t payload = length - headers;
    if (payload > segment_size_ || length_ + payload > kMaxSize) {
        return false;
    }
    bool fixedId = fixed_id_;
    if (ip_length_ == IPv4Header::kSize) {
        // Type of service, flags, time to live, protocol, addresses.
        if (packet[1] != held[1] ||
            loadNetworkOrder<std::uint16_t>(packet + 6) != loadNetworkOrder<std::uint16_t>(held + 6) ||
            packet[8] != held[8] || std::memcmp(packet + 12, held + 12, 8) != 0) {
            return false;
        }
        // The datagrams cut from the run count the identification up from the first one's; only
        // with DF set may it stay the same throughout, which the second datagram decides.
        const std::uint16_t id = loadNetworkOrder<std::uint16_t>(packet + 4);
        const std::uint16_t firstId = loadNetworkOrder<std::uint16_t>(held + 4);
        if (count_ == 1) {
            fixedId = id == firstId && (loadNetworkOrder<std::uint16_t>(held + 6) & kDontFragment) != 0;
        }
        if (id != (fixedId ? firstId : static_cast<std::uint16_t>(firstId + count_))) {
            return false;
        }
    } else {
        // Traffic class and flow label, hop limit, addresses.
        if (std::memcmp(packet, held, 4) != 0 || packet[7] != held[7] ||
            std::memcmp(packet + 8, held + 8, 32) != 0) {
            return false;
        }
    }
    if (std::memcmp(packet + ip_length_, held + ip_length_, 4) != 0 || !udpChecksumHolds(packet, length, ip_length_)) {
        return false;
    }
    fixed_id_ = fixedId;
    std::memcpy(buffer_.get() + length_, packet + headers, payload);
    length_ += payload;
    ++count_;
    if (payload < segment_size_) {
        closed_ = true;
    }
    return true;
}

std::size_t UDPCoalescer::take(VirtioNetHeader& header, const std::uint8_t*& bytes) {
    header = VirtioNetHeader{};
    bytes = buffer_.get();
    const std::size_t length = length_;
    if (count_ > 1) {
        std::uint8_t* p = buffer_.get();
        const std::size_t udpLength = length - ip_length_;
        const bool ipv6 = ip_length_ != IPv4Header::kSize;
        if (ipv6) {
            storeNetworkOrder<std::uint16_t>(p + 4, static_cast<std::uint16_t>(udpLength));
        } else {
            storeNetworkOrder<std::uint16_t>(p + 2, static_cast<std::uint16_t>(length));
            storeNetworkOrder<std::uint16_t>(p + 10, 0);
            InternetChecksum::store(p + 10, InternetChecksum::of(p, ip_length_));
        }
        storeNetworkOrder<std::uint16_t>(p + ip_length_ + 4, static_cast<std::uint16_t>(udpLength));
        const std::uint64_t sum = OffloadSegmenter::pseudoHeaderSum(p, ipv6, kProtocolUDP, udpLength);
        // The pseudo-header's sum, folded and not complemented: the kernel adds each datagram.
        InternetChecksum::store(p + ip_length_ + 6, static_cast<std::uint16_t>(~InternetChecksum::finish(sum)));
        header.flags = VirtioNetHeader::kNeedsChecksum;
        header.gso_type = VirtioNetHeader::kGSOUDP;
        header.header_length = static_cast<std::uint16_t>(ip_length_ + kUDPHeaderSize);
        header.gso_size = static_cast<std::uint16_t>(segment_size_);
        header.checksum_start = static_cast<std::uint16_t>(ip_length_);
        header.checksum_offset = 6;
    }
    count_ = 0;
    length_ = 0;
    closed_ = false;
    return length;
}

}  // namespace QD
