/*
 * Joins consecutive segments of one flow into a single large packet, with a virtio header that
 * says how to cut it up again. A packet accepted by candidateIPHeader() opens a run through
 * begin(); each later one must pass ipHeaderContinues() and fits() before add() appends its
 * payload, because add() checks nothing itself. take() completes the headers, hands out the bytes
 * and empties the run.
 */
#include "tindrel/engine/coalescerrun.h"

#include <cstring>

#include "tindrel/engine/internetchecksum.h"
#include "tindrel/engine/ipv4header.h"
#include "tindrel/engine/networkorder.h"

namespace QD {

namespace {

constexpr std::size_t kIPv6HeaderSize = 40;
constexpr std::uint16_t kDontFragment = 0x4000;

}  // namespace

CoalescerRun::CoalescerRun() : buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kMaxSize)) {}

// Returns the length of the IP header, or 0 when the packet must not be joined. The length field
// has to match the real length exactly, so that trailing bytes never pass for payload.
std::size_t CoalescerRun::candidateIPHeader(const std::uint8_t* p, std::size_t length, std::uint8_t protocol) noexcept {
    if (length >= IPv4Header::kSize && p[0] == 0x45) {
        // 0x45 means IPv4 without options. Any flag or offset bit besides DF marks a fragment and
        // disqualifies the packet; summing a valid header together with its checksum gives 0.
        if (p[9] != protocol || (loadNetworkOrder<std::uint16_t>(p + 6) & ~kDontFragment) != 0 ||
            loadNetworkOrder<std::uint16_t>(p + 2) != length || InternetChecksum::of(p, IPv4Header::kSize) != 0) {
            return 0;
        }
        return IPv4Header::kSize;
    }
    if (length >= kIPv6HeaderSize && (p[0] >> 4) == 6) {
        // The next header must be the transport protocol itself, so packets with extension headers
        // are left alone.
        if (p[6] != protocol || loadNetworkOrder<std::uint16_t>(p + 4) != length - kIPv6HeaderSize) {
            return 0;
        }
        return kIPv6HeaderSize;
    }
    return 0;
}

bool CoalescerRun::ipv6() const noexcept { return ip_length_ != IPv4Header::kSize; }

void CoalescerRun::begin(const std::uint8_t* packet, std::size_t length, std::size_t ipLength,
                         std::size_t segmentSize) {
    std::memcpy(buffer_.get(), packet, length);
    length_ = length;
    count_ = 1;
    ip_length_ = ipLength;
    segment_size_ = segmentSize;
    closed_ = false;
    fixed_id_ = false;
}

// A payload larger than the run's segment size cannot join, since the packet is later cut into
// pieces of that size and only the last may be shorter.
bool CoalescerRun::fits(std::size_t payload) const noexcept {
    return payload <= segment_size_ && length_ + payload <= kMaxSize;
}

// Compares with the first packet's header. `fixedId` is a result that the caller passes on to
// add(), which makes it the run's mode.
bool CoalescerRun::ipHeaderContinues(const std::uint8_t* packet, bool& fixedId) const noexcept {
    const std::uint8_t* held = buffer_.get();
    fixedId = fixed_id_;
    if (ip_length_ == IPv4Header::kSize) {
        // Type of service, flags, time to live, protocol, addresses.
        if (packet[1] != held[1] ||
            loadNetworkOrder<std::uint16_t>(packet + 6) != loadNetworkOrder<std::uint16_t>(held + 6) ||
            packet[8] != held[8] || std::memcmp(packet + 12, held + 12, 8) != 0) {
            return false;
        }
        // The identification goes up by one per packet, as the packets cut from the run will have
        // it; only with DF set, where it names no datagram to reassemble, may it stay the same
        // throughout, which the second packet decides.
        const std::uint16_t id = loadNetworkOrder<std::uint16_t>(packet + 4);
        const std::uint16_t firstId = loadNetworkOrder<std::uint16_t>(held + 4);
        if (count_ == 1) {
            fixedId = id == firstId && (loadNetworkOrder<std::uint16_t>(held + 6) & kDontFragment) != 0;
        }
        // With first identification 100 and two packets held, the next must carry 102, or 100 in
        // fixed mode. The cast makes 65535 continue at 0.
        return id == (fixedId ? firstId : static_cast<std::uint16_t>(firstId + count_));
    }
    // Traffic class and flow label, hop limit, addresses (the next header is the same by candidacy).
    return std::memcmp(packet, held, 4) == 0 && packet[7] == held[7] && std::memcmp(packet + 8, held + 8, 32) == 0;
}

void CoalescerRun::add(const std::uint8_t* payload, std::size_t size, bool fixedId) {
    fixed_id_ = fixedId;
    std::memcpy(buffer_.get() + length_, payload, size);
    length_ += size;
    ++count_;
    // A short payload has to be the last: at segment size 1400, anything joined after 600 bytes
    // would be cut at the wrong place. fits() does not look at this mark.
    if (size < segment_size_) {
        closed_ = true;
    }
}

// `bytes` points into the run's own buffer, so it must be consumed before the next begin()
// overwrites it.
std::size_t CoalescerRun::take(VirtioNetHeader& header, const std::uint8_t*& bytes, std::uint8_t gsoType,
                               std::size_t headerLength, std::uint16_t checksumOffset) noexcept {
    header = VirtioNetHeader{};
    bytes = buffer_.get();
    const std::size_t length = length_;
    // A lone packet leaves unchanged under an all-zero header, with its own lengths and checksums
    // still valid.
    if (count_ > 1) {
        std::uint8_t* p = buffer_.get();
        if (ipv6()) {
            storeNetworkOrder<std::uint16_t>(p + 4, static_cast<std::uint16_t>(length - ip_length_));
        } else {
            storeNetworkOrder<std::uint16_t>(p + 2, static_cast<std::uint16_t>(length));
            // The checksum field counts as zero while the header is summed.
            storeNetworkOrder<std::uint16_t>(p + 10, 0);
            InternetChecksum::store(p + 10, InternetChecksum::of(p, ip_length_));
        }
        // Asks the receiver to finish the transport checksum, summing from checksum_start and
        // storing at checksum_offset beyond it.
        header.flags = VirtioNetHeader::kNeedsChecksum;
        header.gso_type = gsoType;
        header.header_length = static_cast<std::uint16_t>(headerLength);
        header.gso_size = static_cast<std::uint16_t>(segment_size_);
        header.checksum_start = static_cast<std::uint16_t>(ip_length_);
        header.checksum_offset = checksumOffset;
    }
    count_ = 0;
    length_ = 0;
    closed_ = false;
    return length;
}

}  // namespace QD
