#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "tindrel/engine/offloadsegmenter.h"

namespace QD {

// The run of packets that a coalescer holds: the first packet's headers followed by every joined
// packet's payload, with what a TCP or UDP coalescer both keep about it, and the rule for whether a
// packet's IP header continues the run. Both address families, never mixed in one run.
class CoalescerRun {
public:
    static constexpr std::size_t kMaxSize = 65535;

    CoalescerRun();

    // The IP header length of a packet that may take part in a run of `protocol`, or 0: a plain
    // IPv4 header (no options, neither fragmented nor with the reserved flag, a correct header
    // checksum) or a plain IPv6 header (no extension headers), with `protocol` next and a length
    // that matches the write.
    static std::size_t candidateIPHeader(const std::uint8_t* p, std::size_t length, std::uint8_t protocol) noexcept;

    bool empty() const noexcept { return count_ == 0; }
    std::size_t count() const noexcept { return count_; }
    std::size_t length() const noexcept { return length_; }
    std::size_t ipLength() const noexcept { return ip_length_; }
    bool ipv6() const noexcept;
    std::size_t segmentSize() const noexcept { return segment_size_; }
    bool closed() const noexcept { return closed_; }
    const std::uint8_t* bytes() const noexcept { return buffer_.get(); }

    // Holds `packet` alone as a new run whose packets carry `segmentSize` bytes of payload each.
    void begin(const std::uint8_t* packet, std::size_t length, std::size_t ipLength, std::size_t segmentSize);
    // Whether `payload` more bytes fit: no more than the first packet's payload, 64 KiB in all.
    bool fits(std::size_t payload) const noexcept;
    // Whether the IP header of `packet` (of the run's header length) continues the run: the same
    // IPv4 type of service, flags, time to live, protocol and addresses, with the identification
    // one up per packet or, with DF set, the same in all (which the second packet decides, into
    // `fixedId`); or the same IPv6 traffic class, flow label, hop limit and addresses.
    bool ipHeaderContinues(const std::uint8_t* packet, bool& fixedId) const noexcept;
    // Appends a packet's payload, with the identification rule that `ipHeaderContinues` decided; a
    // payload shorter than the first one's closes the run.
    void add(const std::uint8_t* payload, std::size_t size, bool fixedId);
    void close() noexcept { closed_ = true; }
    // Where the held header's bytes may be changed before the run is taken.
    std::uint8_t* header() noexcept { return buffer_.get(); }
    // The held run, ready to write behind `header`: a single packet as it came (header of zeros),
    // or the joined run with its IP length (and IPv4 header checksum) updated and `header` asking
    // the kernel to cut it as `gsoType` after `headerLength` bytes of headers and to complete the
    // checksum at `checksumOffset` in the transport header. Empties the run; the bytes stay valid
    // until the next begin.
    std::size_t take(VirtioNetHeader& header, const std::uint8_t*& bytes, std::uint8_t gsoType,
                     std::size_t headerLength, std::uint16_t checksumOffset) noexcept;

private:
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t length_ = 0;
    std::size_t count_ = 0;
    std::size_t ip_length_ = 0;
    std::size_t segment_size_ = 0;
    bool closed_ = false;
    // IPv4 with DF: the run keeps the first packet's identification instead of counting it up.
    bool fixed_id_ = false;
};

}  // namespace QD
