#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "qd/ipv4prefix.h"
#include "qd/octetarray.h"
#include "qd/packetbuffer.h"
#include "qd/threadlocalcopy.h"
#include "tindrel/engine/endpointinterface.h"

namespace QD {

// The endpoint interface over the node's tunnel device. Every IPv4 packet that the system routes
// into the tunnel comes through recvIPv4, on the device's packet thread: packets too big for the
// tunnel that forbid fragmentation are answered with ICMP, packets for this node itself go
// straight back to the system, and the rest are judged by the connection tracker and either
// answered (ICMP, TCP reset), dropped, or carried to the node that owns their destination.
//
// Threads: recvIPv4 runs on the tunnel device's packet thread, allocateFrame and sendFrame also on
// the UDP socket's; setEndpoints, setDNSSettings and subnet run on the event-loop thread. The list
// of own addresses is published as a snapshot, so packet threads read a whole list, old or new,
// without waiting.
class TunEndpointInterface : public EndpointInterface {
public:
    // Installs recvIPv4 as the tunnel device's IPv4 handler.
    explicit TunEndpointInterface(Node& node);
    // Detaches from the tunnel device. The node stops the packet threads first.
    ~TunEndpointInterface() override;

    IPv4Prefix subnet() const override;
    // Takes the one entry of `endpoints` as this node's endpoint address within `subnet` (on a node
    // of the orchestrator role, after the subnet's first address) and hands the first address to
    // the tunnel device when the list changed. `mode` and `settings` are not used. An empty list
    // changes nothing; more than one entry throws std::runtime_error.
    void setEndpoints(MappingMode mode, IPv4Prefix subnet, const std::vector<EndpointConfiguration>& endpoints,
                      nlohmann::json settings) override;
    void setDNSSettings(IPv4Address server, std::vector<std::string> domains) override;
    PacketBuffer allocateFrame(const IPv4Address& destination, std::size_t size) const override;
    void sendFrame(IPv4Header& header, PacketBuffer&& frame) const override;

    // One packet that the system sent into the tunnel, starting at the buffer's position. Throws
    // for a malformed packet; nothing is sent then.
    void recvIPv4(PacketBuffer&& packet);

    // This node's own endpoint addresses, each with the subnet's mask; any thread.
    std::vector<IPv4Prefix> addresses() const;
    // The first of them: the address the system knows the node by.
    std::optional<IPv4Address> endpointAddress() const;

private:
    // Quotes the packet's IPv4 header with its options and up to 8 bytes behind it in an ICMP
    // destination-unreachable message from the packet's destination back to its source.
    void answerUnreachable(const IPv4Header& header, const PacketBuffer& packet, std::uint8_t code,
                           std::uint16_t nextHopMTU) const;

    ThreadLocalCopy<std::vector<IPv4Prefix>> addresses_;
    IPv4Prefix subnet_;  // event-loop thread
};

}  // namespace QD
