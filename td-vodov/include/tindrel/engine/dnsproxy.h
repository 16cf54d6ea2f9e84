#pragma once

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <lwip/ip_addr.h>
#include <lwip/pbuf.h>
#include <lwip/udp.h>

#include "qd/eventloop.h"
#include "qd/ipv6address.h"
#include "qd/loglimiter.h"
#include "qd/octetarray.h"
#include "qd/packetbuffer.h"
#include "qd/raiiholder.h"
#include "qd/socket.h"

namespace QD {

// A UDP DNS forwarder. It listens on port 53 of one local address, either an ordinary socket of
// the host or a UDP endpoint inside the userspace stack, forwards every query unchanged to one
// upstream server on port 53 and sends each reply back to the client that asked. Of the DNS
// messages it reads and rewrites only the 16-bit transaction id: each query leaves with an
// upstream id of its own, drawn at random among the ids that no query in flight holds, so that
// clients with colliding ids share one upstream socket and the ids stay as hard to guess as the
// clients made them.
//
// A reply reaches a client only while its query is in flight: the first reply with the query's
// upstream id within kQueryLifetime goes to that query's client with the client's id restored;
// later replies, replies to ids that no query holds and replies after the lifetime are dropped.
// Only the upstream server can answer (the upstream socket is connected to it).
//
// Neither copyable nor movable: the stack and the event loop hold pointers to it.
class DNSProxy {
public:
    using Address = std::variant<IPv4Address, IPv6Address>;
    using ClientAddress = std::variant<sockaddr_in, sockaddr_in6>;

    static constexpr std::uint16_t kPort = 53;
    // The DNS header that every message must carry; only its first two bytes (the id) are touched.
    static constexpr std::size_t kHeaderSize = 12;
    // Room for the longest UDP datagram, so that no message is ever cut.
    static constexpr std::size_t kMaxDatagram = 65536;
    // How long a forwarded query waits for its reply before its id is free again.
    static constexpr std::chrono::seconds kQueryLifetime{10};
    // Datagrams read from one socket per readiness, so that a flood cannot hold the event loop.
    static constexpr int kMaxDatagramsPerWakeup = 64;
    // Random ids tried for a new query before it is dropped because too many are in flight.
    static constexpr int kIdDraws = 32;
    static constexpr std::size_t kIdCount = 65536;

    // Listens on `localAddress` (through the stack when `useLWIP`; the stack must be running, that
    // is an LWIPInterface exists) and forwards to `upstream`, or to getSystemServer() when none is
    // given. Called on `loop`'s thread; query times come from `loop`'s clock. Throws
    // std::runtime_error when a socket or the stack's endpoint cannot be made, bound or connected.
    DNSProxy(const Address& localAddress, const std::optional<Address>& upstream, bool useLWIP,
             EventLoop& loop = EventLoop::instance());
    ~DNSProxy();

    DNSProxy(const DNSProxy&) = delete;
    DNSProxy& operator=(const DNSProxy&) = delete;

    // The first DNS server of the system's resolver configuration, or of the file at
    // `resolvConfPath`, as the resolver library reads it (a configuration without a usable server
    // names the local name server, 127.0.0.1); 8.8.8.8 when the library gives no server at all.
    // Without a path, a system configuration that names the local stub resolver 127.0.0.53 is
    // replaced by the stub's own upstream configuration in /run/systemd/resolve/resolv.conf.
    static Address getSystemServer(const std::optional<std::string>& resolvConfPath = std::nullopt);

    const Address& localAddress() const noexcept { return local_address_; }
    const Address& upstreamAddress() const noexcept { return upstream_address_; }

private:
    struct QueryEntry {
        std::uint16_t id = 0;  // the client's id, host order
        ClientAddress client{sockaddr_in{}};
        EventLoop::TimePoint expires{};
        bool in_flight = false;
    };

    template <typename SockAddr>
    void recvLocal();
    template <typename SockAddr>
    void recvRemote();
    static void recvLWIPTrampoline(void* arg, struct udp_pcb* pcb, struct pbuf* p,
                                   const ip_addr_t* address, u16_t port);
    void recvLocalLWIP(struct pbuf* p, const ip_addr_t* address, u16_t port);

    void handleLocal(const sockaddr_in& client, PacketBuffer&& query);
    void handleLocal(const sockaddr_in6& client, PacketBuffer&& query);
    void handleLocal(const ClientAddress& client, PacketBuffer&& query);
    void handleRemote(PacketBuffer&& reply);
    void sendToClient(const ClientAddress& client, const std::uint8_t* data, std::size_t size);

    // A free upstream id, or none when every draw hit a query in flight.
    std::optional<std::uint16_t> takeId(EventLoop::TimePoint now);
    std::uint16_t randomId();

    // Whether a datagram on the local socket comes from the proxy's own upstream socket, as it
    // does when the upstream server is the proxy itself.
    bool isOwnUpstream(const sockaddr_in& client) const noexcept;
    bool isOwnUpstream(const sockaddr_in6& client) const noexcept;

    // Anyone who reaches the sockets may send as much as they like; the lines about it are
    // limited, by kind. Used from the event-loop thread and the stack's thread.
    LogLimiter own_upstream_lines_{"DNSProxy"};
    LogLimiter query_lines_{"DNSProxy"};
    LogLimiter busy_lines_{"DNSProxy"};
    LogLimiter reply_lines_{"DNSProxy"};
    LogLimiter stale_reply_lines_{"DNSProxy"};
    EventLoop& loop_;
    Address local_address_;
    Address upstream_address_;
    Socket local_socket_;
    Socket remote_socket_;
    // Where the upstream socket sends from.
    sockaddr_storage remote_source_{};
    // The table of queries in flight, indexed by upstream id. In the stack variant it is written on
    // the stack's thread and read on the event loop, both under the stack's core lock.
    std::unique_ptr<std::array<QueryEntry, kIdCount>> queries_;
    std::array<std::uint16_t, 256> random_ids_{};
    std::size_t random_next_ = random_ids_.size();
    // Receive buffers: one for the event-loop thread, one for datagrams that reach the stack's
    // endpoint in several pieces (core lock).
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::unique_ptr<std::uint8_t[]> lwip_buffer_;
    // Released first: no callback runs once these are gone.
    RAIIHolder<struct udp_pcb*> local_pcb_;
    RAIIHolder<std::uint64_t> local_holder_;
    RAIIHolder<std::uint64_t> remote_holder_;
};

}  // namespace QD
