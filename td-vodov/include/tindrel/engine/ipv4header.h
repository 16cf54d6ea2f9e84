#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "qd/octetarray.h"
#include "tindrel/engine/networkorder.h"

namespace QD {

// The 20-byte fixed IPv4 header, viewed in place inside a packet buffer (PacketBuffer::peek or
// write at the header's first byte). Every field is in network byte order; the multi-byte fields
// convert on access. Options, when the header length exceeds five words, follow it in the packet.
struct IPv4Header {
    static constexpr std::size_t kSize = 20;
    static constexpr std::uint16_t kDontFragment = 0x4000;
    static constexpr std::uint16_t kMoreFragments = 0x2000;
    static constexpr std::uint16_t kFragmentOffsetMask = 0x1fff;

    std::uint8_t versionAndLength;  // version in the high nibble, length in 32-bit words in the low
    std::uint8_t typeOfService;
    NetworkU16 totalLength;
    NetworkU16 identification;
    NetworkU16 flagsAndOffset;  // don't fragment, more fragments, offset in 8-byte units
    std::uint8_t timeToLive;
    std::uint8_t protocol;
    NetworkU16 checksum;
    IPv4Address source;
    IPv4Address destination;

    unsigned version() const noexcept { return versionAndLength >> 4; }
    // The header length in bytes, options included.
    std::size_t headerLength() const noexcept { return std::size_t{versionAndLength & 0x0fu} * 4; }
    void setVersionAndLength(unsigned version, std::size_t lengthBytes) noexcept {
        versionAndLength =
            static_cast<std::uint8_t>((version & 0x0f) << 4 | ((lengthBytes / 4) & 0x0f));
    }

    // The fragment offset in 8-byte units.
    std::uint16_t fragmentOffset() const noexcept {
        return static_cast<std::uint16_t>(flagsAndOffset.get() & kFragmentOffsetMask);
    }
    bool dontFragment() const noexcept { return (flagsAndOffset.get() & kDontFragment) != 0; }
    bool moreFragments() const noexcept { return (flagsAndOffset.get() & kMoreFragments) != 0; }
};

static_assert(sizeof(IPv4Header) == IPv4Header::kSize && alignof(IPv4Header) == 1);
static_assert(std::is_trivially_copyable_v<IPv4Header> && std::is_standard_layout_v<IPv4Header>);

}  // namespace QD
