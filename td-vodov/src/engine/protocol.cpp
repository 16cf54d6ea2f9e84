/*
 * Converts addresses between the engine's types and their byte forms. WireAddress::set and
 * toTransportAddress mirror each other: ip_version, 4 or 6, picks how the address bytes are read,
 * and any other version gives a default TransportAddress.
 */
#include "tindrel/engine/protocol.h"

#include <array>
#include <cstring>
#include <variant>

#include "qd/ipv6prefix.h"

namespace QD::Protocol {

IPv6Address controlAddress(const NodeId& networkId, const NodeId& nodeId) {
    std::array<std::uint8_t, 16> bytes{};
    bytes[0] = static_cast<std::uint8_t>(kControlTunnelPrefix.high() >> 56);
    // Byte 0 holds the top byte of the prefix, so the first byte of networkId is left out. Bytes 1
    // to 7 come from networkId and 8 to 15 from the start of nodeId.
    std::memcpy(bytes.data() + 1, networkId.data() + 1, 7);
    std::memcpy(bytes.data() + 8, nodeId.data(), 8);
    return IPv6Address(bytes);
}

TransportAddress WireAddress::toTransportAddress() const noexcept {
    switch (ip_version) {
    case 4:
        return TransportAddress(IPv4Address(address), port.get());
    case 6:
        return TransportAddress(IPv6Address(address), port.get());
    default:
        return TransportAddress();
    }
}

void WireAddress::set(const TransportAddress& transportAddress) noexcept {
    // An IPv4 address fills just 4 bytes; clearing first keeps remains of an earlier IPv6 address
    // out of the rest.
    std::memset(address, 0, sizeof(address));
    switch (transportAddress.kind) {
    case TransportAddress::kIPv4:
        ip_version = 4;
        std::memcpy(address, std::get<IPv4Address>(transportAddress.address).data(), 4);
        port = transportAddress.port;
        break;
    case TransportAddress::kIPv6:
        ip_version = 6;
        std::memcpy(address, std::get<IPv6Address>(transportAddress.address).data(), 16);
        port = transportAddress.port;
        break;
    default:
        ip_version = 0;
        port = 0;
        break;
    }
}

}  // namespace QD::Protocol
