#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "eventually.h"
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
using QD::Test::eventually;

constexpr auto kTimeout = 5s;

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

// A second descriptor on the transport's thread, readable all along: its handler runs once per
// pass of the thread and leaves a marker among the datagrams, until `drained` holds (then it
// empties its pipe and the thread waits again). Registered before the threads start.
class PassMarker {
public:
    PassMarker(IOThreadSet& threads, Received& received, std::function<bool()> drained = nullptr) {
        if (::pipe2(fds_, O_NONBLOCK | O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2");
        }
        const char byte = 1;
        if (::write(fds_[1], &byte, 1) != 1) {
            throw std::runtime_error("write");
        }
        threads.addFileDescriptor(fds_[0], [this, &received, drained = std::move(drained)] {
            received.add({{}, {}, true});
            if (drained && drained()) {
                char sink;
                while (::read(fds_[0], &sink, 1) > 0) {
                }
            }
        }, nullptr, true);
    }
    // The owner stops the threads first.
    ~PassMarker() {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    PassMarker(const PassMarker&) = delete;
    PassMarker& operator=(const PassMarker&) = delete;

private:
    int fds_[2] = {-1, -1};
};

// With 100 datagrams waiting, one readiness of the socket delivers 48 of them; the thread serves
// its other descriptors before it comes back for the next 48 and then the last 4.
TEST(SocketTransport, DeliversQueuedDatagramsInBatchesOf48) {
    auto threads = std::make_shared<IOThreadSet>(1);
    SocketTransport transport(threads, 0);
    Received received;
    collectInto(transport, received);

    // Markers until the handler has seen the socket drained.
    PassMarker marker(*threads, received, [&] { return received.datagrams() == 100; });

    Client client;
    for (std::uint32_t i = 0; i < 100; ++i) {
        client.sendTo(transport.port(), &i, sizeof(i));
    }
    threads->startThreads();
    ASSERT_TRUE(eventually([&] { return received.datagrams() == 100; }));
    // Let the marker handler see the end.
    ASSERT_TRUE(eventually([&] { return received.snapshot().back().marker; }));
    threads->stopThreads();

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

// A UDP socket on loopback that collects what it receives.
struct Collector : Client {
    // Every datagram that has arrived so far, in order.
    std::vector<std::vector<std::uint8_t>> take(std::size_t want) const {
        std::vector<std::vector<std::uint8_t>> got;
        const auto deadline = std::chrono::steady_clock::now() + kTimeout;
        while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
            std::uint8_t bytes[4096];
            const ssize_t n = ::recv(socket.fd(), bytes, sizeof(bytes), MSG_DONTWAIT);
            if (n < 0) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            got.emplace_back(bytes, bytes + n);
        }
        return got;
    }
};

std::vector<std::uint8_t> numbered(std::uint32_t number, std::size_t size) {
    std::vector<std::uint8_t> bytes(size, static_cast<std::uint8_t>(number * 7));
    if (size != 0) {
        std::memcpy(bytes.data(), &number, std::min(size, sizeof(number)));
    }
    return bytes;
}

// Sends `bytes` to `to` as one message that the kernel segments into datagrams of `segment` bytes
// (the last one possibly shorter).
void sendSegmented(const Client& client, std::uint16_t to, const std::vector<std::uint8_t>& bytes,
                   std::uint16_t segment) {
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    remote.sin_port = htons(to);
    iovec part{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msghdr message{};
    message.msg_name = &remote;
    message.msg_namelen = sizeof(remote);
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_UDP;
    header->cmsg_type = UDP_SEGMENT;
    header->cmsg_len = CMSG_LEN(sizeof(segment));
    std::memcpy(CMSG_DATA(header), &segment, sizeof(segment));
    ASSERT_EQ(::sendmsg(client.socket.fd(), &message, QD::kSendFlags), static_cast<ssize_t>(bytes.size()));
}

// Runs that a sender hands over as one segmented message reach the transport joined (one pass
// reads far more datagrams than a batch has messages) and are handed on as the datagrams they
// were, in order, with a run's shorter last datagram, a lone datagram between runs, and datagrams
// longer than a plain receive buffer cut as a plain read cuts them.
TEST(SocketTransport, JoinedRunsAreHandedOnAsTheirDatagrams) {
    auto threads = std::make_shared<IOThreadSet>(1);
    SocketTransport transport(threads, 0);
    if (!transport.receiveOffload() || !transport.segmentationOffload()) {
        GTEST_SKIP() << "the kernel has no UDP receive or segmentation offload";
    }
    Received received;
    collectInto(transport, received);
    PassMarker marker(*threads, received);

    struct Run {
        std::size_t count;
        std::size_t size;
        std::size_t last;  // size of the last datagram
    };
    const std::vector<Run> runs = {
        {40, 1000, 1000}, {1, 77, 77}, {40, 1300, 300}, {3, 3000, 3000}, {40, 1000, 999},
    };
    Client client;
    const int size = 4 * 1024 * 1024;
    ::setsockopt(transport.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
    std::vector<std::vector<std::uint8_t>> expected;
    std::uint32_t number = 0;
    for (const Run& run : runs) {
        std::vector<std::uint8_t> message;
        for (std::size_t i = 0; i < run.count; ++i) {
            const auto bytes = numbered(number++, i + 1 == run.count ? run.last : run.size);
            message.insert(message.end(), bytes.begin(), bytes.end());
            expected.emplace_back(bytes.begin(), bytes.begin() + std::min(bytes.size(), SocketTransport::kReceiveBufferSize));
        }
        if (run.count == 1) {
            client.sendTo(transport.port(), message.data(), message.size());
        } else {
            sendSegmented(client, transport.port(), message, static_cast<std::uint16_t>(run.size));
        }
    }
    threads->startThreads();
    ASSERT_TRUE(eventually([&] { return received.datagrams() == expected.size(); }));
    threads->stopThreads();

    std::vector<std::vector<std::uint8_t>> got;
    std::size_t largestPass = 0;
    std::size_t current = 0;
    for (const auto& item : received.snapshot()) {
        if (item.marker) {
            current = 0;
            continue;
        }
        EXPECT_EQ(item.from, loopback(client.port));
        got.push_back(item.bytes);
        largestPass = std::max(largestPass, ++current);
    }
    EXPECT_EQ(got, expected);
    EXPECT_GT(largestPass, static_cast<std::size_t>(SocketTransport::kReceiveBatch));
}

// Runs `work` once on the transport's packet thread, as a handler would, and waits for it.
void onPacketThread(IOThreadSet& threads, const std::function<void()>& work) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    std::atomic<bool> done{false};
    threads.addFileDescriptor(fds[0], [&] {
        char byte;
        while (::read(fds[0], &byte, 1) == 1) {
            work();
            done = true;
        }
    }, nullptr, true);
    threads.startThreads();
    const char byte = 1;
    ASSERT_EQ(::write(fds[1], &byte, 1), 1);
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    threads.stopThreads();
    threads.removeFileDescriptor(fds[0]);
    ::close(fds[0]);
    ::close(fds[1]);
}

// Datagrams that a packet thread sends wait for the end of its pass and then leave together; every
// datagram arrives whole, in the order sent, whatever the mix of sizes and destinations, with
// segmentation offload and without, also when the pass sends more than one batch holds.
TEST(SocketTransport, APacketThreadsDatagramsLeaveInOrderWithAndWithoutSegmentation) {
    struct Send {
        int sink;
        std::size_t size;
    };
    std::vector<Send> sends;
    for (int i = 0; i < 150; ++i) {
        sends.push_back({0, 1314});  // a long run: more than one segmentation message and batch
    }
    for (const std::size_t size : {1314, 1314, 700, 1314, 1314, 0, 1314, 1, 2048, 2048, 100}) {
        sends.push_back({0, size});  // a shorter one ends a run; an empty one stands alone
    }
    for (int i = 0; i < 10; ++i) {
        sends.push_back({i % 2, 600});  // destinations taking turns
    }
    for (const bool segmentation : {true, false}) {
        SCOPED_TRACE(segmentation);
        auto threads = std::make_shared<IOThreadSet>(1);
        SocketTransport transport(threads, 0);
        transport.setSegmentationOffload(segmentation);
        if (segmentation && !transport.segmentationOffload()) {
            GTEST_SKIP() << "the kernel has no UDP segmentation offload";
        }
        Collector sinks[2];
        for (const Collector& sink : sinks) {
            const int size = 4 * 1024 * 1024;
            ::setsockopt(sink.socket.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
        }
        std::vector<std::vector<std::uint8_t>> expected[2];
        onPacketThread(*threads, [&] {
            std::uint32_t number = 0;
            for (const Send& send : sends) {
                auto bytes = numbered(number++, send.size);
                const auto to = loopback(sinks[send.sink].port);
                PacketBuffer buffer = transport.createSendBuffer(to, bytes.size());
                if (!bytes.empty()) {
                    std::memcpy(buffer.data(), bytes.data(), bytes.size());
                }
                transport.send(to, std::move(buffer));
                expected[send.sink].push_back(std::move(bytes));
            }
        });
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(sinks[i].take(expected[i].size()), expected[i]) << "sink " << i;
        }
        EXPECT_EQ(transport.segmentationOffload(), segmentation);
    }
}

// What a handler sends on a packet thread waits until the thread is about to poll again; from
// any other thread it leaves at once.
TEST(SocketTransport, APacketThreadsDatagramsWaitForTheEndOfItsPass) {
    auto threads = std::make_shared<IOThreadSet>(1);
    SocketTransport transport(threads, 0);
    Collector sink;
    const auto readable = [&] {
        pollfd entry{sink.socket.fd(), POLLIN, 0};
        return ::poll(&entry, 1, 0) == 1;
    };
    bool arrivedDuringPass = true;
    onPacketThread(*threads, [&] {
        for (std::uint32_t i = 0; i < 3; ++i) {
            transport.send(loopback(sink.port), transport.createSendBuffer(loopback(sink.port), 100));
        }
        arrivedDuringPass = readable();
    });
    EXPECT_FALSE(arrivedDuringPass);
    EXPECT_EQ(sink.take(3).size(), 3u);

    transport.send(loopback(sink.port), transport.createSendBuffer(loopback(sink.port), 100));
    EXPECT_TRUE(readable());
}

// Frames numbered under one lock and sent inside it, as a peer numbers and sends its frames, leave
// in number order although a packet thread queues its frames while another thread sends at once.
TEST(SocketTransport, NumberedFramesLeaveInNumberOrderAcrossThreads) {
    auto threads = std::make_shared<IOThreadSet>(1);
    SocketTransport transport(threads, 0);
    Collector sink;
    const int size = 4 * 1024 * 1024;
    ::setsockopt(sink.socket.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
    std::mutex counterMutex;
    std::uint32_t counter = 0;
    const auto sendNumbered = [&] {
        std::lock_guard lock(counterMutex);
        const auto to = loopback(sink.port);
        PacketBuffer buffer = transport.createSendBuffer(to, 200);
        const std::uint32_t number = counter++;
        std::memcpy(buffer.data(), &number, sizeof(number));
        transport.send(to, std::move(buffer));
    };
    constexpr int kEach = 600;
    std::atomic<bool> go{false};
    std::thread other([&] {
        while (!go) {
            std::this_thread::yield();
        }
        for (int i = 0; i < kEach; ++i) {
            sendNumbered();
        }
    });
    onPacketThread(*threads, [&] {
        go = true;
        for (int i = 0; i < kEach; ++i) {
            sendNumbered();
        }
    });
    other.join();
    const auto got = sink.take(2 * kEach);
    ASSERT_EQ(got.size(), 2u * kEach);
    for (std::size_t i = 0; i < got.size(); ++i) {
        std::uint32_t number = 0;
        std::memcpy(&number, got[i].data(), sizeof(number));
        ASSERT_EQ(number, i);
    }
}

// A segmentation message that the kernel refuses for its destination is retried datagram by
// datagram: those to a good destination behind it still leave, and segmentation stays on.
TEST(SocketTransport, ARefusedSegmentationMessageIsRetriedOneByOne) {
    auto threads = std::make_shared<IOThreadSet>(1);
    SocketTransport transport(threads, 0);
    if (!transport.segmentationOffload()) {
        GTEST_SKIP() << "the kernel has no UDP segmentation offload";
    }
    Collector sink;
    std::vector<std::vector<std::uint8_t>> expected;
    onPacketThread(*threads, [&] {
        // An IPv6 destination on the IPv4 socket: the run of three fails.
        for (int i = 0; i < 3; ++i) {
            const TransportAddress wrong(QD::IPv6Address("::1"), sink.port);
            transport.send(wrong, transport.createSendBuffer(wrong, 300));
        }
        for (std::uint32_t i = 0; i < 5; ++i) {
            auto bytes = numbered(i, 300);
            PacketBuffer buffer = transport.createSendBuffer(loopback(sink.port), bytes.size());
            std::memcpy(buffer.data(), bytes.data(), bytes.size());
            transport.send(loopback(sink.port), std::move(buffer));
            expected.push_back(std::move(bytes));
        }
    });
    EXPECT_EQ(sink.take(expected.size()), expected);
    EXPECT_TRUE(transport.segmentationOffload());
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
