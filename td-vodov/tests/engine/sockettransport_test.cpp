#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "qd/socket.h"
#include "testkit/logcapture.h"
#include "tindrel/engine/iothreadset.h"
#include "tindrel/engine/sockettransport.h"

namespace {

using namespace std::chrono_literals;
using QD::IOThreadSet;
using QD::IPv4Address;
using QD::PacketBuffer;
using QD::SocketTransport;
using QD::TransportAddress;
using QD::Testkit::LogCapture;

constexpr auto kTimeout = 5s;

template <typename Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TransportAddress loopback(std::uint16_t port) { return TransportAddress(IPv4Address("127.0.0.1"), port); }

// What the receive callback was given, in order; markers stand between handler calls.
struct Received {
    struct Item {
        TransportAddress from;
        std::vector<std::uint8_t> bytes;
        bool marker = false;
    };
    mutable std::mutex mutex;
    std::vector<Item> items;

    void add(Item item) {
        std::lock_guard lock(mutex);
        items.push_back(std::move(item));
    }
    std::size_t datagrams() const {
        std::lock_guard lock(mutex);
        std::size_t n = 0;
        for (const Item& item : items) {
            n += item.marker ? 0 : 1;
        }
        return n;
    }
    std::vector<Item> snapshot() const {
        std::lock_guard lock(mutex);
        return items;
    }
};

void collectInto(SocketTransport& transport, Received& received) {
    transport.recv_callback_ = [&received](const TransportAddress& from, PacketBuffer packet) {
        received.add({from, std::vector<std::uint8_t>(packet.data(), packet.data() + packet.length())});
    };
}

// A plain UDP socket on loopback to talk to a transport.
struct Client {
    QD::Socket socket{AF_INET, SOCK_DGRAM, 0};
    std::uint16_t port = 0;
    Client() {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(socket.fd(), reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0) {
            socklen_t length = sizeof(local);
            ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&local), &length);
            port = ntohs(local.sin_port);
        }
    }
    void sendTo(std::uint16_t to, const void* data, std::size_t size) const {
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        remote.sin_port = htons(to);
        ASSERT_EQ(::sendto(socket.fd(), data, size, QD::kSendFlags, reinterpret_cast<sockaddr*>(&remote),
                           sizeof(remote)),
                  static_cast<ssize_t>(size));
    }
};

std::uint16_t boundPort(int fd) {
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
}

TEST(SocketTransport, EphemeralPortAndSocketSetUp) {
    auto threads = std::make_shared<IOThreadSet>(2);
    SocketTransport transport(threads, 0);
    EXPECT_NE(transport.port(), 0);
    EXPECT_EQ(transport.port(), boundPort(transport.fd()));
    EXPECT_TRUE(::fcntl(transport.fd(), F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(transport.fd(), F_GETFD) & FD_CLOEXEC);
    // Registered first: served by thread 1.
    EXPECT_EQ(threads->threadOf(transport.fd()), 1);
    // The buffers were raised (the system may cap them, but not below its default).
    int size = 0;
    socklen_t length = sizeof(size);
    ASSERT_EQ(::getsockopt(transport.fd(), SOL_SOCKET, SO_RCVBUF, &size, &length), 0);
    EXPECT_GT(size, 212992 - 1);
}

TEST(SocketTransport, FailedBindIsLoggedAndReportsPortZero) {
    LogCapture log;
    auto threads = std::make_shared<IOThreadSet>(1);
    SocketTransport first(threads, 0);
    SocketTransport second(threads, first.port());
    EXPECT_EQ(second.port(), 0);
    EXPECT_TRUE(log.contains("Error", fmt::format("Failed to bind UDP socket to port {}", first.port())));
    // It stays registered, as before.
    EXPECT_EQ(threads->threadOf(second.fd()), 0);
}

TEST(SocketTransport, SendsAndReceivesOverLoopback) {
    auto threads = std::make_shared<IOThreadSet>(2);
    SocketTransport a(threads, 0);
    SocketTransport b(threads, 0);
    Received atA, atB;
    collectInto(a, atA);
    collectInto(b, atB);
    threads->startThreads();

    PacketBuffer out = a.createSendBuffer(loopback(b.port()), 1500);
    EXPECT_EQ(out.length(), 1500u);
    EXPECT_EQ(out.capacity(), 1500u);
    EXPECT_EQ(out.position(), 0u);
    const char text[] = "hello";
    out.writeBytes(text, 5);
    out.setLength(5);
    a.send(loopback(b.port()), std::move(out));

    b.send(loopback(a.port()), b.createSendBuffer(loopback(a.port()), 0));  // empty datagram

    ASSERT_TRUE(eventually([&] { return atB.datagrams() == 1 && atA.datagrams() == 1; }));
    threads->stopThreads();
    const auto atBItems = atB.snapshot();
    EXPECT_EQ(atBItems[0].from, loopback(a.port()));
    EXPECT_EQ(std::string(atBItems[0].bytes.begin(), atBItems[0].bytes.end()), "hello");
    const auto atAItems = atA.snapshot();
    EXPECT_EQ(atAItems[0].from, loopback(b.port()));
    EXPECT_TRUE(atAItems[0].bytes.empty());

    try {
        a.send(TransportAddress(), a.createSendBuffer(TransportAddress(), 4));
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unsupported destination address");
    }
    // An IPv6 destination on an IPv4 socket is lost without a word.
    EXPECT_NO_THROW(a.send(TransportAddress(QD::IPv6Address("::1"), b.port()), a.createSendBuffer({}, 4)));
}

TEST(SocketTransport, OversizedDatagramIsTruncated) {
    auto threads = std::make_shared<IOThreadSet>(1);
    SocketTransport transport(threads, 0);
    Received received;
    collectInto(transport, received);
    Client client;
    std::vector<std::uint8_t> big(3000);
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<std::uint8_t>(i);
    }
    client.sendTo(transport.port(), big.data(), big.size());
    threads->startThreads();
    ASSERT_TRUE(eventually([&] { return received.datagrams() == 1; }));
    threads->stopThreads();
    const auto items = received.snapshot();
    EXPECT_EQ(items[0].bytes, std::vector<std::uint8_t>(big.begin(), big.begin() + 2048));
    EXPECT_EQ(items[0].from, loopback(client.port));
}

// With 100 datagrams waiting, one readiness of the socket delivers 48 of them; the thread serves
// its other descriptors before it comes back for the next 48 and then the last 4.
TEST(SocketTransport, DeliversQueuedDatagramsInBatchesOf48) {
    auto threads = std::make_shared<IOThreadSet>(1);
    SocketTransport transport(threads, 0);
    Received received;
    collectInto(transport, received);

    // A second descriptor on the same thread, readable all along: its handler runs once per pass
    // and leaves a marker, until it has seen the socket drained.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    const char byte = 1;
    ASSERT_EQ(::write(fds[1], &byte, 1), 1);
    threads->addFileDescriptor(fds[0], [&] {
        received.add({{}, {}, true});
        if (received.datagrams() == 100) {
            char sink;
            while (::read(fds[0], &sink, 1) > 0) {
            }
        }
    }, nullptr, true);

    Client client;
    for (std::uint32_t i = 0; i < 100; ++i) {
        client.sendTo(transport.port(), &i, sizeof(i));
    }
    threads->startThreads();
    ASSERT_TRUE(eventually([&] { return received.datagrams() == 100; }));
    // Let the marker handler see the end.
    ASSERT_TRUE(eventually([&] { return received.snapshot().back().marker; }));
    threads->stopThreads();
    ::close(fds[0]);
    ::close(fds[1]);

    std::vector<std::size_t> batches;
    std::size_t current = 0;
    std::uint32_t expected = 0;
    for (const auto& item : received.snapshot()) {
        if (item.marker) {
            if (current != 0) {
                batches.push_back(current);
            }
            current = 0;
            continue;
        }
        ++current;
        std::uint32_t value = 0;
        ASSERT_EQ(item.bytes.size(), sizeof(value));
        std::memcpy(&value, item.bytes.data(), sizeof(value));
        EXPECT_EQ(value, expected++);  // in order, none lost
    }
    EXPECT_EQ(current, 0u);
    EXPECT_EQ(batches, (std::vector<std::size_t>{48, 48, 4}));
}

TEST(SocketTransport, LocalIPv4AddressTowardsLoopback) {
    auto threads = std::make_shared<IOThreadSet>(1);
    SocketTransport transport(threads, 0);
    EXPECT_EQ(transport.localIPv4Address(IPv4Address("127.0.0.1")), IPv4Address("127.0.0.1"));
    EXPECT_EQ(transport.localIPv4Address(IPv4Address("127.1.2.3")), IPv4Address("127.0.0.1"));
}

TEST(SocketTransport, DestructionRemovesTheStoppedRegistration) {
    auto threads = std::make_shared<IOThreadSet>(1);
    int fd = -1;
    {
        SocketTransport transport(threads, 0);
        fd = transport.fd();
        EXPECT_EQ(threads->threadOf(fd), 0);
    }
    EXPECT_EQ(threads->threadOf(fd), -1);
    EXPECT_EQ(threads.use_count(), 1);
}

}  // namespace
