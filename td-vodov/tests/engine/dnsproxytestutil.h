#pragma once

// Helpers of the DNS proxy tests: DNS messages built and read byte by byte, UDP endpoints that
// play clients and scripted upstream servers, and an event loop over a fake clock stepped with
// bounded waits.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qd/eventloop.h"
#include "qd/socket.h"
#include "manualclock.h"
#include "testkit/testnode.h"

namespace QD::DNSProxyTesting {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// A standard query (recursion desired) for one name and type, class IN.
inline Bytes dnsQuery(std::uint16_t id, const std::string& name, std::uint16_t type = 1) {
    Bytes m{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    std::size_t start = 0;
    while (start < name.size()) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string::npos) {
            dot = name.size();
        }
        m.push_back(static_cast<std::uint8_t>(dot - start));
        m.insert(m.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                 name.begin() + static_cast<std::ptrdiff_t>(dot));
        start = dot + 1;
    }
    m.push_back(0);
    m.push_back(static_cast<std::uint8_t>(type >> 8));
    m.push_back(static_cast<std::uint8_t>(type));
    m.push_back(0);
    m.push_back(1);
    return m;
}

inline std::uint16_t idOf(const Bytes& m) {
    return m.size() < 2 ? 0 : static_cast<std::uint16_t>((m[0] << 8) | m[1]);
}

inline void setId(Bytes& m, std::uint16_t id) {
    m[0] = static_cast<std::uint8_t>(id >> 8);
    m[1] = static_cast<std::uint8_t>(id);
}

// The question's name, dotted; empty when the message has none.
inline std::string questionOf(const Bytes& m) {
    std::string name;
    std::size_t at = 12;
    while (at < m.size() && m[at] != 0) {
        const std::size_t length = m[at];
        if (at + 1 + length > m.size()) {
            return {};
        }
        if (!name.empty()) {
            name += '.';
        }
        name.append(reinterpret_cast<const char*>(&m[at + 1]), length);
        at += 1 + length;
    }
    return name;
}

// The address of a reply whose last record is an A record: its last four bytes.
inline std::string lastAddressOf(const Bytes& m) {
    if (m.size() < 16 || ((m[6] << 8) | m[7]) == 0) {
        return {};
    }
    return fmt::format("{}.{}.{}.{}", m[m.size() - 4], m[m.size() - 3], m[m.size() - 2], m[m.size() - 1]);
}

// The same message as a reply (QR set).
inline Bytes asReply(Bytes m) {
    m[2] |= 0x80;
    return m;
}

inline sockaddr_storage socketAddress(const std::string& address, std::uint16_t port, socklen_t& length) {
    sockaddr_storage storage{};
    if (address.find(':') != std::string::npos) {
        auto& a = reinterpret_cast<sockaddr_in6&>(storage);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        ::inet_pton(AF_INET6, address.c_str(), &a.sin6_addr);
        length = sizeof(sockaddr_in6);
    } else {
        auto& a = reinterpret_cast<sockaddr_in&>(storage);
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        length = sizeof(sockaddr_in);
    }
    return storage;
}

// A random address of 127/8, for servers that must take port 53.
inline std::string randomLoopback() {
    static std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> octet(1, 254);
    return fmt::format("127.{}.{}.{}", octet(random), octet(random), octet(random));
}

// A UDP socket bound to an address and port (0 for any port): a client, or a scripted server.
class UdpEndpoint {
public:
    explicit UdpEndpoint(const std::string& address, std::uint16_t port = 0)
        : socket_(address.find(':') != std::string::npos ? AF_INET6 : AF_INET, SOCK_DGRAM, 0) {
        socklen_t length = 0;
        const auto local = socketAddress(address, port, length);
        bound_ = socket_.valid() && ::bind(socket_.fd(), reinterpret_cast<const sockaddr*>(&local), length) == 0;
        int size = 1 << 20;
        ::setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }

    bool bound() const { return bound_; }
    int fd() const { return socket_.fd(); }

    void sendTo(const std::string& address, std::uint16_t port, const Bytes& bytes) {
        socklen_t length = 0;
        const auto to = socketAddress(address, port, length);
        ::sendto(socket_.fd(), bytes.data(), bytes.size(), kSendFlags, reinterpret_cast<const sockaddr*>(&to),
                 length);
    }

    // Sends `count` copies of `bytes` in one system call; returns how many left.
    int sendCopies(const std::string& address, std::uint16_t port, const Bytes& bytes, int count) {
        socklen_t length = 0;
        auto to = socketAddress(address, port, length);
        iovec data{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
        std::vector<mmsghdr> messages(static_cast<std::size_t>(count));
        for (auto& message : messages) {
            message.msg_hdr = msghdr{};
            message.msg_hdr.msg_name = &to;
            message.msg_hdr.msg_namelen = length;
            message.msg_hdr.msg_iov = &data;
            message.msg_hdr.msg_iovlen = 1;
        }
        return ::sendmmsg(socket_.fd(), messages.data(), static_cast<unsigned>(count), kSendFlags);
    }

    // Sends to whoever sent the last datagram received.
    void reply(const Bytes& bytes) {
        ::sendto(socket_.fd(), bytes.data(), bytes.size(), kSendFlags,
                 reinterpret_cast<const sockaddr*>(&last_sender_), last_sender_length_);
    }

    std::optional<Bytes> tryReceive() {
        Bytes bytes(65536);
        sockaddr_storage sender{};
        socklen_t length = sizeof(sender);
        const ssize_t got = ::recvfrom(socket_.fd(), bytes.data(), bytes.size(), MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&sender), &length);
        if (got < 0) {
            return std::nullopt;
        }
        last_sender_ = sender;
        last_sender_length_ = length;
        bytes.resize(static_cast<std::size_t>(got));
        return bytes;
    }

private:
    Socket socket_;
    bool bound_ = false;
    sockaddr_storage last_sender_{};
    socklen_t last_sender_length_ = 0;
};

// An event loop over a fake clock, stepped by the test.
class SteppedLoop {
public:
    SteppedLoop() : tick_(loop.addTimer(0, 5, [] { return true; })) {}

    // Steps the loop until `done` holds or `timeout` (real time) has passed; returns `done()`.
    bool until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
        return Testkit::runUntil(loop, done, timeout);
    }

    // Steps the loop for `duration` of real time.
    void runFor(std::chrono::milliseconds duration) {
        const auto end = std::chrono::steady_clock::now() + duration;
        until([&] { return std::chrono::steady_clock::now() >= end; }, duration + 1s);
    }

    // The next datagram on `endpoint`, while the loop runs.
    std::optional<Bytes> receive(UdpEndpoint& endpoint, std::chrono::milliseconds timeout = 10s) {
        std::optional<Bytes> got;
        until([&] { return (got = endpoint.tryReceive()).has_value(); }, timeout);
        return got;
    }

    QD::Test::ManualClock clock;
    EventLoop loop{clock};

private:
    RAIIHolder<std::uint64_t> tick_;
};

}  // namespace QD::DNSProxyTesting
