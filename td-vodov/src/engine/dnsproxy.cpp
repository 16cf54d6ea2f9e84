/*
 * Forwards DNS datagrams from local clients to one upstream server and brings the replies back.
 * handleLocal swaps the client's message id for a random one, which is also the index of the entry
 * in queries_ that remembers the client; handleRemote looks the entry up by the reply's id,
 * restores the old id and answers. The local side is either a kernel socket served by the event
 * loop or an lwIP endpoint whose callback runs on the stack's thread. With lwIP, the core lock
 * guards the query table.
 */
#include "tindrel/engine/dnsproxy.h"

#include <arpa/inet.h>
#include <ares.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <type_traits>

#include <fmt/format.h>

#include "qd/crypto.h"
#include "qd/log.h"
#include "tindrel/engine/lwipinterface.h"

namespace QD {

namespace {

// The local stub of systemd-resolved. When the system configuration names it, getSystemServer
// reads the file below instead, which lists the real upstream servers.
constexpr const char* kSystemdStubAddress = "127.0.0.53";
constexpr const char* kSystemdUpstreamConf = "/run/systemd/resolve/resolv.conf";

// The error is a parameter because lwIP failures, converted to errno values, are reported here
// too.
[[noreturn]] void fail(const char* what, int error) {
    throw std::runtime_error(fmt::format("DNSProxy: {}: {}", what, Socket::errorString(error)));
}

// The address bytes are in network order already and are copied as they are; only the port needs
// converting.
sockaddr_in toSockAddr(const IPv4Address& address, std::uint16_t port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    std::memcpy(&result.sin_addr, address.data(), 4);
    return result;
}

sockaddr_in6 toSockAddr(const IPv6Address& address, std::uint16_t port) {
    sockaddr_in6 result{};
    result.sin6_family = AF_INET6;
    result.sin6_port = htons(port);
    result.sin6_flowinfo = 0;
    std::memcpy(&result.sin6_addr, address.data(), 16);
    result.sin6_scope_id = 0;
    return result;
}

int familyOf(const DNSProxy::Address& address) {
    return std::holds_alternative<IPv4Address>(address) ? AF_INET : AF_INET6;
}

// The receive loops read until a call fails, so on a blocking descriptor they would hang the event
// loop once the queue is empty.
void setNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, (flags < 0 ? 0 : flags) | O_NONBLOCK);
}

// The message's id, after checking that the whole header is there. Throws the packet buffer's
// std::out_of_range for anything shorter.
std::uint16_t headerId(const PacketBuffer& message) {
    const auto header = message.peekValue<std::array<std::uint8_t, DNSProxy::kHeaderSize>>();
    // DNS puts the high byte first: 0x12 0x34 gives 0x1234.
    return static_cast<std::uint16_t>((header[0] << 8) | header[1]);
}

// Overwrites the message in place. Callers run headerId first, which makes sure that these two
// bytes exist.
void writeId(PacketBuffer& message, std::uint16_t id) {
    std::uint8_t* at = message.data() + message.position();
    at[0] = static_cast<std::uint8_t>(id >> 8);
    at[1] = static_cast<std::uint8_t>(id);
}

// Release function for packet buffers that only borrow their memory, from a member buffer or a
// pbuf that is freed elsewhere.
void borrowNothing(std::uint8_t*) {}

// Releases a c-ares channel made for one call.
struct ChannelHolder {
    ares_channel channel = nullptr;
    // The channel has to go before the library cleanup. A null channel, left by a failed
    // ares_init_options, skips straight to the cleanup.
    ~ChannelHolder() {
        if (channel != nullptr) {
            ares_cancel(channel);
            ares_destroy(channel);
        }
        ares_library_cleanup();
    }
};

}  // namespace

DNSProxy::DNSProxy(const Address& localAddress, const std::optional<Address>& upstream, bool useLWIP,
                   EventLoop& loop)
    : loop_(loop),
      local_address_(localAddress),
      upstream_address_(upstream ? *upstream : getSystemServer()),
      queries_(std::make_unique<std::array<QueryEntry, kIdCount>>()),
      buffer_(std::make_unique<std::uint8_t[]>(kMaxDatagram)) {
    // The upstream side comes first: queries may arrive on the stack's thread as soon as the local
    // endpoint exists, and they go straight to the upstream socket.
    remote_socket_ = Socket(familyOf(upstream_address_), SOCK_DGRAM, 0);
    if (!remote_socket_.valid()) {
        fail("Failed to create remote socket", errno);
    }
    // Connecting a UDP socket sends nothing. It fixes the peer, so the kernel passes on only
    // datagrams from that server's address and port, and it picks the source address that
    // getsockname reads below.
    const int connected = std::visit(
        [this](const auto& address) {
            const auto server = toSockAddr(address, kPort);
            return ::connect(remote_socket_.fd(), reinterpret_cast<const sockaddr*>(&server),
                             sizeof(server));
        },
        upstream_address_);
    if (connected != 0) {
        fail("Failed to connect remote socket", errno);
    }
    socklen_t source_length = sizeof(remote_source_);
    if (::getsockname(remote_socket_.fd(), reinterpret_cast<sockaddr*>(&remote_source_),
                      &source_length) != 0) {
        // The zeroed family matches neither AF_INET nor AF_INET6, so isOwnUpstream then answers
        // false for each client.
        remote_source_ = {};
    }
    setNonBlocking(remote_socket_.fd());
    if (std::holds_alternative<IPv4Address>(upstream_address_)) {
        remote_holder_ = loop_.addFileDescriptor(remote_socket_.fd(), EventLoop::kRead,
                                                 [this](int, unsigned) { recvRemote<sockaddr_in>(); });
    } else {
        remote_holder_ = loop_.addFileDescriptor(remote_socket_.fd(), EventLoop::kRead,
                                                 [this](int, unsigned) { recvRemote<sockaddr_in6>(); });
    }

    if (useLWIP) {
        // Kept apart from buffer_, because the stack's thread may fill this one while the loop's
        // thread is reading a reply into the other.
        lwip_buffer_ = std::make_unique<std::uint8_t[]>(kMaxDatagram);
        const ip_addr_t local = LWIPInterface::toLWIPAddress(local_address_);
        struct udp_pcb* pcb = nullptr;
        err_t bound = ERR_OK;
        {
            // Calls into the stack need its core lock. The block ends before the error handling,
            // so the lock is not held while fail() builds its message and throws.
            LWIPCoreLock core;
            pcb = udp_new_ip_type(IP_GET_TYPE(&local));
            if (pcb != nullptr) {
                bound = udp_bind(pcb, &local, kPort);
                if (bound == ERR_OK) {
                    udp_recv(pcb, &DNSProxy::recvLWIPTrampoline, this);
                } else {
                    // No holder owns the endpoint yet, so a failed bind has to remove it by hand.
                    udp_remove(pcb);
                    pcb = nullptr;
                }
            }
        }
        if (pcb == nullptr) {
            // A null pcb has two causes: bound still at ERR_OK means that the allocation failed,
            // any other value that the bind did.
            if (bound != ERR_OK) {
                fail("Failed to bind local socket", err_to_errno(bound));
            }
            fail("Failed to create local socket", ENOMEM);
        }
        // Removing the endpoint also ends the callbacks that carry this as their argument.
        local_pcb_ = RAIIHolder<struct udp_pcb*>(pcb, [](struct udp_pcb* p) {
            LWIPCoreLock core;
            udp_remove(p);
        });
        // local_socket_ stays invalid in this variant, and sendToClient goes by that to choose the
        // way out.
        return;
    }

    local_socket_ = Socket(familyOf(local_address_), SOCK_DGRAM, 0);
    if (!local_socket_.valid()) {
        fail("Failed to create local socket", errno);
    }
    const int bound = std::visit(
        [this](const auto& address) {
            const auto local = toSockAddr(address, kPort);
            return ::bind(local_socket_.fd(), reinterpret_cast<const sockaddr*>(&local), sizeof(local));
        },
        local_address_);
    if (bound != 0) {
        fail("Failed to bind local socket", errno);
    }
    setNonBlocking(local_socket_.fd());
    if (std::holds_alternative<IPv4Address>(local_address_)) {
        local_holder_ = loop_.addFileDescriptor(local_socket_.fd(), EventLoop::kRead,
                                                [this](int, unsigned) { recvLocal<sockaddr_in>(); });
    } else {
        local_holder_ = loop_.addFileDescriptor(local_socket_.fd(), EventLoop::kRead,
                                                [this](int, unsigned) { recvLocal<sockaddr_in6>(); });
    }
}

DNSProxy::~DNSProxy() = default;

template <typename SockAddr>
void DNSProxy::recvLocal() {
    // The limit gives the loop's other descriptors a turn even when queries arrive without a
    // pause.
    for (int i = 0; i < kMaxDatagramsPerWakeup; ++i) {
        SockAddr client{};
        socklen_t length = sizeof(client);
        const ssize_t received = ::recvfrom(local_socket_.fd(), buffer_.get(), kMaxDatagram, 0,
                                            reinterpret_cast<sockaddr*>(&client), &length);
        // Zero is no end of stream here but an empty datagram, which handleLocal then drops as too
        // short. A negative result, whether the queue is empty or the call failed, ends this
        // round.
        if (received < 0) {
            return;
        }
        if (isOwnUpstream(client)) {
            // Our own forwarded query: the upstream server is this proxy, and forwarding it again
            // would send it round for ever.
            QD_LOG_LIMITED(own_upstream_lines_, Log::Warning, "DNSProxy: Dropped a query from the proxy's own upstream socket");
            continue;
        }
        handleLocal(client, PacketBuffer(buffer_.get(), static_cast<std::size_t>(received), borrowNothing));
    }
}

template <typename SockAddr>
void DNSProxy::recvRemote() {
    for (int i = 0; i < kMaxDatagramsPerWakeup; ++i) {
        const ssize_t received = ::recv(remote_socket_.fd(), buffer_.get(), kMaxDatagram, 0);
        // On a connected UDP socket an earlier send can surface here as an error, such as a
        // refused connection. It ends only this round; the socket stays in use.
        if (received < 0) {
            return;
        }
        handleRemote(PacketBuffer(buffer_.get(), static_cast<std::size_t>(received), borrowNothing));
    }
}

// lwIP hands the pbuf over to this callback, so it is freed at the end on the normal path and
// after an exception alike. The logging has a try block of its own because it may throw as well.
void DNSProxy::recvLWIPTrampoline(void* arg, struct udp_pcb*, struct pbuf* p, const ip_addr_t* address,
                                  u16_t port) {
    try {
        static_cast<DNSProxy*>(arg)->recvLocalLWIP(p, address, port);
    } catch (const std::exception& error) {
        try {
            QD_LOG_LIMITED(static_cast<DNSProxy*>(arg)->query_lines_, Log::Warning, "DNSProxy: {}", error.what());
        } catch (...) {
        }
    } catch (...) {
        // Nothing may unwind into the stack.
    }
    pbuf_free(p);
}

void DNSProxy::recvLocalLWIP(struct pbuf* p, const ip_addr_t* address, u16_t port) {
    if (p == nullptr || address == nullptr) {
        return;
    }
    ClientAddress client;
    // lwIP passes the port in host order but keeps address bytes in network order, so only the
    // port is converted. The result has the same form as a client read from a kernel socket.
    if (IP_IS_V6(address)) {
        sockaddr_in6 from{};
        from.sin6_family = AF_INET6;
        from.sin6_port = htons(port);
        std::memcpy(&from.sin6_addr, ip_2_ip6(address)->addr, 16);
        client = from;
    } else {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_port = htons(port);
        std::memcpy(&from.sin_addr, &ip_2_ip4(address)->addr, 4);
        client = from;
    }
    // Equal lengths mean that the datagram lies in one piece, so it is used without a copy and its
    // id is rewritten inside the pbuf itself.
    if (p->len == p->tot_len) {
        handleLocal(client, PacketBuffer(static_cast<std::uint8_t*>(p->payload), p->len, borrowNothing));
        return;
    }
    // A datagram the stack holds in several pieces (reassembled, or longer than one of its
    // buffers) is forwarded whole.
    const u16_t copied = pbuf_copy_partial(p, lwip_buffer_.get(), p->tot_len, 0);
    handleLocal(client, PacketBuffer(lwip_buffer_.get(), copied, borrowNothing));
}

void DNSProxy::handleLocal(const sockaddr_in& client, PacketBuffer&& query) {
    handleLocal(ClientAddress(client), std::move(query));
}

void DNSProxy::handleLocal(const sockaddr_in6& client, PacketBuffer&& query) {
    handleLocal(ClientAddress(client), std::move(query));
}

// Enters the query in the table and sends it upstream under a new id. Queries with a short header,
// and those for which no id is found, are dropped with a log line and no answer to the client.
void DNSProxy::handleLocal(const ClientAddress& client, PacketBuffer&& query) {
    std::uint16_t client_id = 0;
    try {
        client_id = headerId(query);
    } catch (const std::out_of_range& error) {
        QD_LOG_LIMITED(query_lines_, Log::Warning, "DNSProxy: Failed to parse incoming DNS message: {}", error.what());
        return;
    }
    const auto now = loop_.now();
    const auto upstream_id = takeId(now);
    if (!upstream_id) {
        QD_LOG_LIMITED(busy_lines_, Log::Warning, "DNSProxy: Too many queries in flight, query dropped");
        return;
    }
    // The entry is complete before the query is sent, so even an immediate reply finds its client.
    // It may overwrite an expired entry, whose late reply can then no longer reach the old client.
    QueryEntry& entry = (*queries_)[*upstream_id];
    entry.id = client_id;
    entry.client = client;
    entry.expires = now + kQueryLifetime;
    entry.in_flight = true;

    writeId(query, *upstream_id);
    const ssize_t sent =
        ::send(remote_socket_.fd(), query.data() + query.position(), query.remaining(), kSendFlags);
    if (sent < 0) {
        // No reply can come; the id is free again.
        entry.in_flight = false;
    }
}

// Passes a reply on only if its id belongs to a live query. An entry counts as expired from the
// very moment in expires, the same test that takeId uses to reuse it.
void DNSProxy::handleRemote(PacketBuffer&& reply) {
    std::uint16_t upstream_id = 0;
    try {
        upstream_id = headerId(reply);
    } catch (const std::out_of_range& error) {
        QD_LOG_LIMITED(reply_lines_, Log::Warning, "DNSProxy: Failed to parse incoming DNS reply: {}", error.what());
        return;
    }
    // In the stack variant queries are entered on the stack's thread under the core lock.
    std::optional<LWIPCoreLock> core;
    if (local_pcb_) {
        core.emplace();
    }
    QueryEntry& entry = (*queries_)[upstream_id];
    if (!entry.in_flight || loop_.now() >= entry.expires) {
        entry.in_flight = false;
        // Gives the core lock back before logging, so that the stack does not wait for the log;
        // without lwIP this does nothing.
        core.reset();
        QD_LOG_LIMITED(stale_reply_lines_, Log::Debug, "DNSProxy: Dropped reply with id {} that no query waits for",
                       upstream_id);
        return;
    }
    // One reply per query: a repeated or forged one finds the id free.
    entry.in_flight = false;
    writeId(reply, entry.id);
    // In the stack variant the core lock is still held here, as sendToClient requires for its lwIP
    // calls.
    sendToClient(entry.client, reply.data() + reply.position(), reply.remaining());
}

void DNSProxy::sendToClient(const ClientAddress& client, const std::uint8_t* data, std::size_t size) {
    if (local_socket_.valid()) {
        // The visitor sees the concrete address type, so sizeof gives the length that fits the
        // client's family. The result of the send is ignored: a reply that cannot be sent is lost.
        std::visit(
            [&](const auto& address) {
                ::sendto(local_socket_.fd(), data, size, kSendFlags,
                         reinterpret_cast<const sockaddr*>(&address), sizeof(address));
            },
            client);
        return;
    }
    // Stack variant: the caller holds the core lock.
    if (size + 8 > 0xFFFF) {
        // The 8 bytes are the UDP header, which leaves 65535 - 8 = 65527 for the message. The
        // check also keeps the casts to u16_t below from cutting the size.
        return;  // no UDP datagram is that long
    }
    ip_addr_t destination;
    // Only the type and the address bytes are set below, so the other fields must start out as
    // zero.
    std::memset(&destination, 0, sizeof(destination));
    u16_t port = 0;
    if (const auto* v6 = std::get_if<sockaddr_in6>(&client)) {
        IP_SET_TYPE_VAL(destination, IPADDR_TYPE_V6);
        std::memcpy(ip_2_ip6(&destination)->addr, &v6->sin6_addr, 16);
        ip6_addr_clear_zone(ip_2_ip6(&destination));
        port = ntohs(v6->sin6_port);
    } else {
        const auto& v4 = std::get<sockaddr_in>(client);
        IP_SET_TYPE_VAL(destination, IPADDR_TYPE_V4);
        std::memcpy(&ip_2_ip4(&destination)->addr, &v4.sin_addr, 4);
        port = ntohs(v4.sin_port);
    }
    // PBUF_TRANSPORT reserves room in front for the lower headers, and PBUF_RAM gives one
    // contiguous block. If memory runs out, the reply is dropped.
    struct pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(size), PBUF_RAM);
    if (p == nullptr) {
        return;
    }
    pbuf_take(p, data, static_cast<u16_t>(size));
    udp_sendto(local_pcb_.value(), p, &destination, port);
    // udp_sendto does not take over the pbuf, so it is freed here whether or not the send worked.
    pbuf_free(p);
}

// Draws random ids until one is free or expired, and gives up after kIdDraws tries, so a nearly
// full table costs a bounded amount of time. It can therefore return nothing although some id is
// still free. Because expired entries are reused, unanswered queries need no timer to clear them.
std::optional<std::uint16_t> DNSProxy::takeId(EventLoop::TimePoint now) {
    for (int i = 0; i < kIdDraws; ++i) {
        const std::uint16_t id = randomId();
        const QueryEntry& entry = (*queries_)[id];
        if (!entry.in_flight || now >= entry.expires) {
            return id;
        }
    }
    return std::nullopt;
}

std::uint16_t DNSProxy::randomId() {
    // Random numbers are fetched a whole array at a time, and each is handed out once before the
    // next refill.
    if (random_next_ == random_ids_.size()) {
        Crypto::randomizeBuffer(random_ids_.data(), sizeof(random_ids_));
        random_next_ = 0;
    }
    return random_ids_[random_next_++];
}

bool DNSProxy::isOwnUpstream(const sockaddr_in& client) const noexcept {
    if (remote_source_.ss_family != AF_INET) {
        return false;
    }
    const auto& own = reinterpret_cast<const sockaddr_in&>(remote_source_);
    // Both sides are in network order, so they compare without conversion.
    return own.sin_port == client.sin_port && own.sin_addr.s_addr == client.sin_addr.s_addr;
}

bool DNSProxy::isOwnUpstream(const sockaddr_in6& client) const noexcept {
    if (remote_source_.ss_family != AF_INET6) {
        return false;
    }
    const auto& own = reinterpret_cast<const sockaddr_in6&>(remote_source_);
    // Flow label and scope id are left out of the comparison; address and port decide.
    return own.sin6_port == client.sin6_port &&
           std::memcmp(&own.sin6_addr, &client.sin6_addr, sizeof(in6_addr)) == 0;
}

// Asks c-ares for the configured servers and takes the first one. The default is returned if a
// step fails, if the list is empty or if the server's family is neither IPv4 nor IPv6.
DNSProxy::Address DNSProxy::getSystemServer(const std::optional<std::string>& resolvConfPath) {
    static const Address kDefault{IPv4Address("8.8.8.8")};

    // Counted by the library: pairs with the cleanup in the holder.
    if (ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS) {
        // The holder does not exist yet, so a failed library init is not followed by a cleanup.
        return kDefault;
    }
    ChannelHolder holder;
    ares_options options{};
    int mask = 0;
    if (resolvConfPath) {
        options.resolvconf_path = const_cast<char*>(resolvConfPath->c_str());
        // The mask tells c-ares which option fields are filled in; with 0 it reads the system's
        // usual configuration.
        mask = ARES_OPT_RESOLVCONF;
    }
    if (ares_init_options(&holder.channel, &options, mask) != ARES_SUCCESS) {
        holder.channel = nullptr;
        return kDefault;
    }
    ares_addr_port_node* servers = nullptr;
    if (ares_get_servers_ports(holder.channel, &servers) != ARES_SUCCESS || servers == nullptr) {
        return kDefault;
    }
    Address result = kDefault;
    if (servers->family == AF_INET) {
        result = IPv4Address(reinterpret_cast<const std::uint8_t*>(&servers->addr.addr4));
    } else if (servers->family == AF_INET6) {
        result = IPv6Address(reinterpret_cast<const std::uint8_t*>(&servers->addr.addr6));
    }
    // The list belongs to the caller and is freed once the address has been copied into result.
    ares_free_data(servers);

    // Recurses at most once, since the second call has a path and so fails this test. The inner
    // call does its own library init and cleanup, and the count keeps the outer one valid.
    if (!resolvConfPath && result == Address(IPv4Address(kSystemdStubAddress))) {
        return getSystemServer(std::string(kSystemdUpstreamConf));
    }
    return result;
}

}  // namespace QD
