#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "qd/ipv4prefix.h"
#include "qd/octetarray.h"
#include "qd/packetbuffer.h"
#include "tindrel/ipv4header.h"

namespace QD {

class Node;

// The node's packet-plane face towards the local system: it holds the node's own endpoint
// address and the overlay subnet, decides where packets from the system go, and builds the packets
// that go back to the system (data that peers deliver among them). The node owns exactly one.
class EndpointInterface {
public:
    // The one-letter mapping mode of the orchestrator's endpoint configuration.
    enum class MappingMode : std::uint32_t { None = 0, M = 1, V = 2, N = 3, S = 4 };

    // One entry of the orchestrator's endpoint list.
    struct EndpointConfiguration {
        std::uint32_t id = 0;
        IPv4Address address{};
        std::variant<MacAddress, std::uint32_t, std::string> endpoint;
    };

    explicit EndpointInterface(Node& node) noexcept : node_(node) {}
    virtual ~EndpointInterface() = default;

    EndpointInterface(const EndpointInterface&) = delete;
    EndpointInterface& operator=(const EndpointInterface&) = delete;

    // The overlay subnet.
    virtual IPv4Prefix subnet() const = 0;
    // Installs the node's endpoint address and the subnet.
    virtual void setEndpoints(MappingMode mode, IPv4Prefix subnet,
                              const std::vector<EndpointConfiguration>& endpoints,
                              nlohmann::json settings) = 0;
    // The overlay's DNS server and the domains it answers for.
    virtual void setDNSSettings(IPv4Address server, std::vector<std::string> domains) = 0;
    // A buffer of exactly `size` bytes to build a packet for the local system in. Throws
    // std::runtime_error when `destination` is not one of this node's endpoint addresses.
    virtual PacketBuffer allocateFrame(const IPv4Address& destination, std::size_t size) const = 0;
    // Writes the frame (bytes 0 to its length) to the local system. `header` is the frame's
    // IPv4 header.
    virtual void sendFrame(IPv4Header& header, PacketBuffer&& frame) const = 0;

    Node& node() const noexcept { return node_; }

protected:
    Node& node_;
};

}  // namespace QD
