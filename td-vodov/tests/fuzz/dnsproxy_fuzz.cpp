// Datagrams that reach the DNS proxy from its clients and from the upstream server, through real
// sockets on port 53 of two loopback addresses of 127/8 (binding port 53 needs root). The input is
// a run of datagrams, each an operation byte, a length byte and its bytes: bit 0 of the operation
// sends the bytes as a reply of the upstream server instead of a query of one of two clients
// (bit 1 picks the client); on a reply, bit 1 gives it the upstream id of the latest forwarded
// query; bit 2 first lets every query in flight expire. What the proxy forwards is checked byte
// for byte: a query leaves unchanged but for its id, and a reply reaches the client that asked,
// with the client's id, exactly when it answers a query in flight.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "manualclock.h"
#include "qd/eventloop.h"
#include "qd/octetarray.h"
#include "qd/log.h"
#include "qd/raiiholder.h"
#include "qd/socket.h"
#include "tindrel/engine/dnsproxy.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

sockaddr_in socketAddress(const std::string& address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return a;
}

QD::Socket udpSocket(const std::string& address, std::uint16_t port) {
    QD::Socket socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in local = socketAddress(address, port);
    if (!socket.valid() || ::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
        throw std::runtime_error(fmt::format("cannot bind {}:{}", address, port));
    }
    int size = 1 << 20;
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    return socket;
}

std::optional<Bytes> tryReceive(const QD::Socket& socket, sockaddr_in* from = nullptr) {
    Bytes bytes(QD::DNSProxy::kMaxDatagram);
    sockaddr_in sender{};
    socklen_t length = sizeof(sender);
    const ssize_t got = ::recvfrom(socket.fd(), bytes.data(), bytes.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&sender), &length);
    if (got < 0) {
        return std::nullopt;
    }
    if (from != nullptr) {
        *from = sender;
    }
    bytes.resize(static_cast<std::size_t>(got));
    return bytes;
}

std::uint16_t idOf(const Bytes& m) { return static_cast<std::uint16_t>(m[0] << 8 | m[1]); }

bool sameButId(const Bytes& a, const Bytes& b) {
    return a.size() == b.size() && a.size() >= 2 && std::equal(a.begin() + 2, a.end(), b.begin() + 2);
}

struct Pending {
    int client;
    std::uint16_t clientId;
};

struct Setup {
    Setup() {
        QD::Log::log_threshold.store(QD::Log::Critical);
        std::mt19937 random{std::random_device{}()};
        std::uniform_int_distribution<int> octet(1, 254);
        const std::string prefix = fmt::format("127.{}.{}.", octet(random), octet(random));
        local = prefix + "1";
        const std::string upstreamAddress = prefix + "2";
        try {
            upstream = udpSocket(upstreamAddress, QD::DNSProxy::kPort);
            clients[0] = udpSocket(prefix + "3", 0);
            clients[1] = udpSocket(prefix + "4", 0);
            proxy = std::make_unique<QD::DNSProxy>(QD::IPv4Address(local), QD::IPv4Address(upstreamAddress),
                                                   false, loop);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "The DNS proxy cannot run here (%s); port 53 needs root.\n", e.what());
            std::exit(1);
        }
    }

    // One pass of the loop; the tick bounds the wait when the datagram went nowhere.
    void step() { loop.step(); }

    QD::Test::ManualClock clock;
    QD::EventLoop loop{clock};
    QD::RAIIHolder<std::uint64_t> tick = loop.addTimer(0, 5, [] { return true; });
    std::string local;
    QD::Socket upstream;
    QD::Socket clients[2];
    std::unique_ptr<QD::DNSProxy> proxy;
    std::optional<sockaddr_in> proxySource;
    std::map<std::uint16_t, Pending> inFlight;
    std::optional<std::uint16_t> latest;
};

void expireAll(Setup& s) {
    s.clock.advance(QD::DNSProxy::kQueryLifetime);
    s.inFlight.clear();
    s.latest.reset();
}

void query(Setup& s, int client, const Bytes& bytes) {
    const sockaddr_in to = socketAddress(s.local, QD::DNSProxy::kPort);
    if (::sendto(s.clients[client].fd(), bytes.data(), bytes.size(), MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != static_cast<ssize_t>(bytes.size())) {
        return;
    }
    s.step();
    sockaddr_in from{};
    const std::optional<Bytes> forwarded = tryReceive(s.upstream, &from);
    if (bytes.size() < QD::DNSProxy::kHeaderSize) {
        // Too short to carry an id: dropped.
        if (forwarded) {
            __builtin_trap();
        }
        return;
    }
    if (!forwarded) {
        // Only a full table of ids in flight drops a query; a few hundred never fill it.
        if (s.inFlight.size() < 1000) {
            __builtin_trap();
        }
        return;
    }
    if (!sameButId(*forwarded, bytes) || s.inFlight.count(idOf(*forwarded)) != 0) {
        __builtin_trap();
    }
    s.proxySource = from;
    s.inFlight[idOf(*forwarded)] = Pending{client, idOf(bytes)};
    s.latest = idOf(*forwarded);
}

void reply(Setup& s, bool answerLatest, Bytes bytes) {
    if (!s.proxySource) {
        return;
    }
    if (answerLatest && s.latest && bytes.size() >= 2) {
        bytes[0] = static_cast<std::uint8_t>(*s.latest >> 8);
        bytes[1] = static_cast<std::uint8_t>(*s.latest);
    }
    if (::sendto(s.upstream.fd(), bytes.data(), bytes.size(), MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&*s.proxySource), sizeof(*s.proxySource)) !=
        static_cast<ssize_t>(bytes.size())) {
        return;
    }
    s.step();
    std::optional<Pending> waiting;
    if (bytes.size() >= QD::DNSProxy::kHeaderSize) {
        if (const auto it = s.inFlight.find(idOf(bytes)); it != s.inFlight.end()) {
            waiting = it->second;
            s.inFlight.erase(it);
        }
    }
    for (int client = 0; client < 2; ++client) {
        const std::optional<Bytes> got = tryReceive(s.clients[client]);
        const bool expected = waiting && waiting->client == client;
        if (got.has_value() != expected) {
            __builtin_trap();
        }
        if (got && (!sameButId(*got, bytes) || idOf(*got) != waiting->clientId)) {
            __builtin_trap();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Setup setup;
    std::size_t at = 0;
    while (at + 2 <= size) {
        const std::uint8_t op = data[at];
        std::size_t length = data[at + 1];
        at += 2;
        if (length > size - at) {
            length = size - at;
        }
        const Bytes bytes(data + at, data + at + length);
        at += length;
        if ((op & 4) != 0) {
            expireAll(setup);
        }
        if ((op & 1) == 0) {
            query(setup, (op >> 1) & 1, bytes);
        } else {
            reply(setup, (op & 2) != 0, bytes);
        }
    }
    // Nothing in flight carries over to the next input.
    expireAll(setup);
    return 0;
}
