#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "tindrel/engine/networkorder.h"

namespace QD {

// The 20-byte fixed TCP header, viewed in place inside a packet buffer, in network byte order.
// Options follow it up to the data offset.
struct TCPHeader {
    static constexpr std::size_t kSize = 20;
    static constexpr std::uint8_t kFIN = 0x01;
    static constexpr std::uint8_t kSYN = 0x02;
    static constexpr std::uint8_t kRST = 0x04;
    static constexpr std::uint8_t kPSH = 0x08;
    static constexpr std::uint8_t kACK = 0x10;
    static constexpr std::uint8_t kURG = 0x20;

    NetworkU16 sourcePort;
    NetworkU16 destinationPort;
    NetworkU32 sequenceNumber;
    NetworkU32 acknowledgmentNumber;
    std::uint8_t dataOffset;  // header length in 32-bit words in the high nibble
    std::uint8_t flags;
    NetworkU16 window;
    NetworkU16 checksum;
    NetworkU16 urgentPointer;

    // The header length in bytes, options included.
    std::size_t headerLength() const noexcept { return (std::size_t{dataOffset} >> 4) * 4; }
    void setHeaderLength(std::size_t lengthBytes) noexcept {
        dataOffset = static_cast<std::uint8_t>(((lengthBytes / 4) & 0x0f) << 4);
    }
};

static_assert(sizeof(TCPHeader) == TCPHeader::kSize && alignof(TCPHeader) == 1);
static_assert(std::is_trivially_copyable_v<TCPHeader> && std::is_standard_layout_v<TCPHeader>);

}  // namespace QD
