#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qd/ipv6address.h"
#include "qd/octetarray.h"
#include "qd/packetbuffer.h"

namespace QD {

// The node's connection to the system's packet path: IP packets that the system routes into the
// tunnel come out of the receive handlers, packets for the system go in through `send`, and the
// setters configure what the system sees of the tunnel.
class TunDevice {
public:
    // Called with every packet read, on the packet thread that serves the device. The buffer
    // borrows the device's read buffer: a handler must not keep it after it returns.
    using PacketHandler = std::function<void(PacketBuffer&&)>;

    // One proxy entry of the orchestrator's proxy configuration.
    struct Proxy {
        std::vector<std::string> domains;
        std::uint16_t port = 0;
        std::vector<std::string> proxies;
    };

    virtual ~TunDevice() = default;

    // The tunnel's IPv4 address and the route into the prefix of `prefixLength` bits around it.
    virtual void addIPv4Address(const IPv4Address& address, unsigned prefixLength) = 0;
    // The tunnel's IPv6 address, prefix length 64.
    virtual void addIPv6Address(const IPv6Address& address) = 0;
    // The DNS server and the domains that it answers for.
    virtual void setDNSServer(const IPv4Address& server, std::vector<std::string> domains) = 0;
    // Automatic proxy configuration from `pacUrl` for `domains`; an empty list withdraws it.
    virtual void setProxyDomains(std::string pacUrl, std::vector<std::string> domains,
                                 std::vector<Proxy> proxies) = 0;
    // An owning buffer of exactly `size` bytes, length `size`, position 0, not cleared.
    virtual PacketBuffer allocateSendBuffer(std::size_t size);
    // Writes bytes 0 to the buffer's length to the system. Any thread.
    virtual void send(PacketBuffer&& packet) = 0;

    PacketHandler ipv4_handler_;
    PacketHandler ipv6_handler_;
};

}  // namespace QD
