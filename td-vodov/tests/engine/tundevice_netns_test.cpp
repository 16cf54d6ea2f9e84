#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tunnelconfigurator.h"
#include "platform/tunnelprovider.h"
#include "eventually.h"
#include "qd/socket.h"
#include "multishotreads.h"
#include "testnamespace.h"
#include "tindrel/engine/iothreadset.h"
#include "tindrel/engine/mactundevice.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using QD::MacTunDevice;
using QD::PacketBuffer;
using QD::Testing::TestNamespace;

class Provider : public QD::Platform::TunnelProvider {
public:
    void startTunnel(QD::Platform::TunnelOptions, StartCompletion completion) override { completion(std::nullopt); }
    void stopTunnel(StopReason, StopCompletion completion) override { completion(); }
};

std::uint16_t checksum(const std::uint8_t* data, std::size_t size, std::uint32_t sum = 0) {
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    }
    if (size % 2) {
        sum += static_cast<std::uint32_t>(data[size - 1] << 8);
    }
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(~sum);
}

void put16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value);
}

// An IPv6 UDP datagram with a correct checksum.
Bytes udp6(const char* source, const char* destination, std::uint16_t port, const std::string& payload) {
    Bytes p(40 + 8 + payload.size(), 0);
    p[0] = 0x60;
    put16(&p[4], static_cast<std::uint16_t>(8 + payload.size()));
    p[6] = IPPROTO_UDP;
    p[7] = 64;
    inet_pton(AF_INET6, source, &p[8]);
    inet_pton(AF_INET6, destination, &p[24]);
    put16(&p[40], 40000);
    put16(&p[42], port);
    put16(&p[44], static_cast<std::uint16_t>(8 + payload.size()));
    std::memcpy(&p[48], payload.data(), payload.size());
    // Pseudo-header: addresses, length, next header.
    std::uint32_t sum = 0;
    for (int i = 8; i < 40; i += 2) {
        sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
    }
    sum += static_cast<std::uint32_t>(8 + payload.size()) + IPPROTO_UDP;
    put16(&p[46], checksum(&p[40], 8 + payload.size(), sum));
    return p;
}

// An IPv6 TCP segment with a correct checksum and no options.
Bytes tcp6(const char* source, const char* destination, std::uint16_t sourcePort, std::uint16_t destinationPort,
           std::uint32_t sequence, std::uint32_t acknowledgment, std::uint8_t flags, const Bytes& payload) {
    Bytes p(40 + 20 + payload.size(), 0);
    p[0] = 0x60;
    put16(&p[4], static_cast<std::uint16_t>(20 + payload.size()));
    p[6] = IPPROTO_TCP;
    p[7] = 64;
    inet_pton(AF_INET6, source, &p[8]);
    inet_pton(AF_INET6, destination, &p[24]);
    put16(&p[40], sourcePort);
    put16(&p[42], destinationPort);
    put16(&p[44], static_cast<std::uint16_t>(sequence >> 16));
    put16(&p[46], static_cast<std::uint16_t>(sequence));
    put16(&p[48], static_cast<std::uint16_t>(acknowledgment >> 16));
    put16(&p[50], static_cast<std::uint16_t>(acknowledgment));
    p[52] = 0x50;
    p[53] = flags;
    put16(&p[54], 65535);
    std::copy(payload.begin(), payload.end(), p.begin() + 60);
    std::uint32_t sum = 0;
    for (int i = 8; i < 40; i += 2) {
        sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
    }
    sum += static_cast<std::uint32_t>(20 + payload.size()) + IPPROTO_TCP;
    put16(&p[56], checksum(&p[40], 20 + payload.size(), sum));
    return p;
}

class TunDeviceNetnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ns_ = std::make_unique<TestNamespace>();
        ns_->inside([this] { provider_.openTunnel("tdtun%d"); });
        name_ = provider_.interfaceName();
        threads_ = std::make_shared<QD::IOThreadSet>(2);
        device_ = std::make_unique<MacTunDevice>(threads_, static_cast<QD::Platform::TunnelProvider*>(&provider_));
    }
    // Runs also when a test fails: the device goes, then the interface, then the namespace.
    void TearDown() override {
        if (threads_) {
            threads_->stopThreads();
        }
        device_.reset();
        provider_.closeTunnel();
        ns_.reset();
    }

    // A UDP socket inside the namespace on the tunnel's own address fc00::7, with a receive timeout.
    QD::Socket udpSocketOnTunnel() {
        return ns_->inside([] {
            QD::Socket s(AF_INET6, SOCK_DGRAM, 0);
            sockaddr_in6 local{};
            local.sin6_family = AF_INET6;
            inet_pton(AF_INET6, "fc00::7", &local.sin6_addr);
            if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
                throw std::runtime_error("bind failed");
            }
            timeval timeout{5, 0};
            ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
            return s;
        });
    }

    // What the last applied settings ask of the kernel, in the form TestNamespace reports.
    void expectKernelAsRecorded() {
        const auto history = provider_.settingsHistory();
        ASSERT_FALSE(history.empty());
        ASSERT_FALSE(history.back().error) << history.back().error->description;
        const auto& settings = *history.back().settings;
        std::vector<std::string> addresses;
        for (const auto& prefix : QD::Platform::TunnelConfigurator::addressesOf(settings)) {
            addresses.push_back(prefix.toString());
        }
        EXPECT_EQ(ns_->addresses(name_), addresses);
        std::vector<std::string> routes;
        for (const auto& prefix : QD::Platform::TunnelConfigurator::routesOf(settings)) {
            routes.push_back(prefix.toString() + " static");
        }
        const auto link = ns_->ip("link show dev " + name_).at(0);
        EXPECT_EQ(link.at("mtu").get<unsigned>(), settings.mtu.value());
        auto kernelRoutes = ns_->routes(name_);
        std::erase_if(kernelRoutes, [](const std::string& r) { return r.ends_with(" kernel"); });
        EXPECT_EQ(kernelRoutes, routes);
    }

    std::unique_ptr<TestNamespace> ns_;
    Provider provider_;
    std::string name_;
    std::shared_ptr<QD::IOThreadSet> threads_;
    std::unique_ptr<MacTunDevice> device_;
};

TEST_F(TunDeviceNetnsTest, APingFromTheNamespaceReachesTheHandlerAndItsAnswerReachesTheKernel) {
    ASSERT_EQ(device_->fd(), provider_.tunnelDescriptor());
    device_->addIPv4Address(QD::IPv4Address("10.1.0.7"), 16);
    expectKernelAsRecorded();

    std::mutex mutex;
    std::vector<std::string> requests;
    device_->ipv4_handler_ = [&](PacketBuffer&& packet) {
        std::uint8_t* p = packet.data();
        const std::size_t header = static_cast<std::size_t>(p[0] & 0x0f) * 4;
        if (packet.length() < header + 8 || p[9] != IPPROTO_ICMP || p[header] != 8) {
            return;  // not an echo request
        }
        char source[INET_ADDRSTRLEN];
        char destination[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, p + 12, source, sizeof(source));
        inet_ntop(AF_INET, p + 16, destination, sizeof(destination));
        {
            std::lock_guard lock(mutex);
            requests.push_back(std::string(source) + " > " + destination);
        }
        // Answer it: swapped addresses keep the header checksum; the ICMP one is made anew.
        auto reply = device_->allocateSendBuffer(packet.length());
        reply.writeBytes(p, packet.length());
        std::uint8_t* r = reply.data();
        std::swap_ranges(r + 12, r + 16, r + 16);
        r[header] = 0;
        put16(r + header + 2, 0);
        put16(r + header + 2, checksum(r + header, reply.length() - header));
        device_->send(std::move(reply));
    };
    threads_->startThreads();

    const auto ping = ns_->run("ping -n -c 1 -W 5 10.1.0.9", 15);
    EXPECT_EQ(ping.status, 0) << ping.output;
    std::lock_guard lock(mutex);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front(), "10.1.0.7 > 10.1.0.9");
}

TEST_F(TunDeviceNetnsTest, AnIPv6PacketWrittenWithSendReachesASocketInTheNamespace) {
    device_->addIPv4Address(QD::IPv4Address("10.1.0.7"), 16);
    device_->addIPv6Address(QD::IPv6Address("fc00::7"));
    expectKernelAsRecorded();
    EXPECT_EQ(ns_->addresses(name_), (std::vector<std::string>{"10.1.0.7/32", "fc00::7/64"}));

    // A socket inside the namespace, on the tunnel's own address.
    auto socket = udpSocketOnTunnel();
    sockaddr_in6 bound{};
    socklen_t size = sizeof(bound);
    ASSERT_EQ(::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&bound), &size), 0);

    const Bytes datagram = udp6("fc00::9", "fc00::7", ntohs(bound.sin6_port), "through the tunnel");
    auto buffer = device_->allocateSendBuffer(datagram.size());
    buffer.writeBytes(datagram.data(), datagram.size());
    device_->send(std::move(buffer));

    char received[64] = {};
    sockaddr_in6 from{};
    socklen_t fromSize = sizeof(from);
    const ssize_t n = ::recvfrom(socket.fd(), received, sizeof(received), 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
    ASSERT_GT(n, 0) << "nothing arrived: " << strerror(errno);
    EXPECT_EQ(std::string(received, static_cast<std::size_t>(n)), "through the tunnel");
    char source[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &from.sin6_addr, source, sizeof(source));
    EXPECT_STREQ(source, "fc00::9");
}

// TCP segments over IPv6 that a handler writes in one pass reach the kernel in one write, as a
// super-packet it cuts up again, and a stream socket in the namespace reads them in order.
TEST_F(TunDeviceNetnsTest, IPv6TCPSegmentsWrittenJoinedReachAStreamInTheNamespace) {
    ASSERT_TRUE(device_->offloads());
    device_->addIPv4Address(QD::IPv4Address("10.1.0.7"), 16);
    device_->addIPv6Address(QD::IPv6Address("fc00::7"));
    expectKernelAsRecorded();

    auto listener = ns_->inside([] {
        QD::Socket s(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 local{};
        local.sin6_family = AF_INET6;
        inet_pton(AF_INET6, "fc00::7", &local.sin6_addr);
        if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 || ::listen(s.fd(), 1) != 0) {
            throw std::runtime_error("listen failed");
        }
        return s;
    });
    sockaddr_in6 bound{};
    socklen_t size = sizeof(bound);
    ASSERT_EQ(::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&bound), &size), 0);
    const std::uint16_t port = ntohs(bound.sin6_port);
    constexpr std::uint16_t kClientPort = 40000;
    constexpr std::uint32_t kClientSequence = 0x10000000;

    // The stream's three segments, the last with PSH; the first also acknowledges the SYN-ACK. What
    // the handler uses is shared with it: it may still run until the packet threads stop.
    struct Client {
        Bytes stream = Bytes(3000);
        std::uint16_t port = 0;
        std::atomic<bool> answered{false};
    };
    const auto client = std::make_shared<Client>();
    client->port = port;
    for (std::size_t i = 0; i < client->stream.size(); ++i) {
        client->stream[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    }
    MacTunDevice* device = device_.get();
    device_->ipv6_handler_ = [client, device](PacketBuffer&& packet) {
        const std::uint8_t* p = packet.data();
        if (packet.length() < 60 || p[6] != IPPROTO_TCP || p[53] != 0x12 || (p[42] << 8 | p[43]) != kClientPort ||
            client->answered.exchange(true)) {
            return;  // not the SYN-ACK, or not the first
        }
        const std::uint32_t server = static_cast<std::uint32_t>(p[44] << 24 | p[45] << 16 | p[46] << 8 | p[47]);
        for (std::size_t i = 0; i < 3; ++i) {
            const auto from = client->stream.begin() + static_cast<std::ptrdiff_t>(i * 1000);
            const Bytes segment = tcp6("fc00::9", "fc00::7", kClientPort, client->port,
                                       kClientSequence + 1 + static_cast<std::uint32_t>(i * 1000), server + 1,
                                       i == 2 ? 0x18 : 0x10, Bytes(from, from + 1000));
            auto buffer = device->allocateSendBuffer(segment.size());
            buffer.writeBytes(segment.data(), segment.size());
            device->send(std::move(buffer));
        }
    };
    const auto writes = [&] {
        return ns_->ip("-s link show dev " + name_).at(0).at("stats64").at("rx").at("packets").get<std::uint64_t>();
    };
    const std::uint64_t before = writes();
    threads_->startThreads();

    const Bytes syn = tcp6("fc00::9", "fc00::7", kClientPort, port, kClientSequence, 0, 0x02, {});
    auto buffer = device_->allocateSendBuffer(syn.size());
    buffer.writeBytes(syn.data(), syn.size());
    device_->send(std::move(buffer));

    pollfd ready{listener.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 10000), 1) << "no connection";
    const int accepted = ::accept(listener.fd(), nullptr, nullptr);
    ASSERT_GE(accepted, 0) << strerror(errno);
    QD::Socket connection(accepted);
    timeval timeout{10, 0};
    ::setsockopt(connection.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    Bytes received;
    std::uint8_t chunk[4096];
    while (received.size() < client->stream.size()) {
        const ssize_t n = ::recv(connection.fd(), chunk, sizeof(chunk), 0);
        ASSERT_GT(n, 0) << "the stream stopped after " << received.size() << " bytes: " << strerror(errno);
        received.insert(received.end(), chunk, chunk + n);
    }
    EXPECT_EQ(received, client->stream);
    // The SYN, then the three segments in one write.
    EXPECT_EQ(writes() - before, 2u);
}

// On this kernel the device takes UDP segmentation offload: IPv6 datagrams of one flow that a
// handler writes in one pass reach the kernel in one write, which it cuts into the datagrams again,
// each read whole and in order by a socket in the namespace.
TEST_F(TunDeviceNetnsTest, UDPDatagramsWrittenJoinedReachASocketOneByOne) {
    ASSERT_TRUE(device_->offloads());
    ASSERT_TRUE(device_->udpOffload()) << "the kernel refused UDP segmentation offload";
    device_->addIPv4Address(QD::IPv4Address("10.1.0.7"), 16);
    device_->addIPv6Address(QD::IPv6Address("fc00::7"));

    auto socket = udpSocketOnTunnel();
    sockaddr_in6 bound{};
    socklen_t size = sizeof(bound);
    ASSERT_EQ(::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&bound), &size), 0);

    // Five of 1000 bytes and a shorter last one, each with its own contents.
    std::vector<std::string> payloads;
    for (int i = 0; i < 5; ++i) {
        payloads.push_back(std::string(1000, static_cast<char>('a' + i)));
    }
    payloads.push_back("the end of the run");
    const auto datagrams = std::make_shared<std::vector<Bytes>>();
    for (const std::string& payload : payloads) {
        datagrams->push_back(udp6("fc00::9", "fc00::7", ntohs(bound.sin6_port), payload));
    }
    MacTunDevice* device = device_.get();
    // Runs on the packet thread when the trigger below comes back out of the tunnel.
    const auto written = std::make_shared<std::atomic<bool>>(false);
    device_->ipv6_handler_ = [datagrams, device, written](PacketBuffer&& packet) {
        if (packet.length() < 48 || packet.data()[6] != IPPROTO_UDP || written->exchange(true)) {
            return;
        }
        for (const Bytes& datagram : *datagrams) {
            auto buffer = device->allocateSendBuffer(datagram.size());
            buffer.writeBytes(datagram.data(), datagram.size());
            device->send(std::move(buffer));
        }
    };
    const auto writes = [&] {
        return ns_->ip("-s link show dev " + name_).at(0).at("stats64").at("rx").at("packets").get<std::uint64_t>();
    };
    const std::uint64_t before = writes();
    threads_->startThreads();
    // A datagram into the tunnel from the namespace sets the handler off.
    ns_->inside([] {
        QD::Socket s(AF_INET6, SOCK_DGRAM, 0);
        sockaddr_in6 peer{};
        peer.sin6_family = AF_INET6;
        peer.sin6_port = htons(9);
        inet_pton(AF_INET6, "fc00::9", &peer.sin6_addr);
        ::sendto(s.fd(), "go", 2, 0, reinterpret_cast<sockaddr*>(&peer), sizeof(peer));
        return 0;
    });

    for (const std::string& payload : payloads) {
        char received[2048];
        const ssize_t n = ::recv(socket.fd(), received, sizeof(received), 0);
        ASSERT_GT(n, 0) << "nothing arrived: " << strerror(errno);
        EXPECT_EQ(std::string(received, static_cast<std::size_t>(n)), payload);
    }
    EXPECT_EQ(writes() - before, 1u);
}

// On this kernel the system reads the tunnel ahead of the device: a burst of datagrams sent into
// the tunnel from the namespace, more than the ring holds, reaches the handler once each and in
// the order sent.
TEST_F(TunDeviceNetnsTest, ABurstIntoTheTunnelReachesTheHandlerOnceEachInOrder) {
    if (!QD::Testing::kernelOffersMultishotReads()) {
        GTEST_SKIP() << "this kernel offers no multishot reads into provided buffers";
    }
    ASSERT_TRUE(device_->readsAhead()) << "this kernel offers no multishot reads";
    device_->addIPv4Address(QD::IPv4Address("10.1.0.7"), 16);
    struct Seen {
        std::mutex mutex;
        std::vector<std::uint32_t> numbers;
    };
    const auto seen = std::make_shared<Seen>();
    device_->ipv4_handler_ = [seen](PacketBuffer&& packet) {
        const std::uint8_t* p = packet.data();
        if (packet.length() < 32 || p[9] != IPPROTO_UDP || (p[22] << 8 | p[23]) != 9999) {
            return;
        }
        std::lock_guard lock(seen->mutex);
        seen->numbers.push_back(static_cast<std::uint32_t>(p[28] << 24 | p[29] << 16 | p[30] << 8 | p[31]));
    };
    threads_->startThreads();
    constexpr std::uint32_t kCount = 1000;
    // Bursts larger than the ring, each sent once the one before has been read: a burst within
    // what the interface's queue holds is never dropped by the kernel, however late the packet
    // thread gets a core.
    const auto seenAtLeast = [seen](std::size_t count) {
        return QD::Test::eventually([&] {
            std::lock_guard lock(seen->mutex);
            return seen->numbers.size() >= count;
        });
    };
    ns_->inside([&seenAtLeast] {
        QD::Socket s(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(9999);
        inet_pton(AF_INET, "10.1.0.9", &peer.sin_addr);
        for (std::uint32_t i = 0; i < kCount; ++i) {
            std::uint8_t payload[1200] = {};
            payload[0] = static_cast<std::uint8_t>(i >> 24), payload[1] = static_cast<std::uint8_t>(i >> 16);
            payload[2] = static_cast<std::uint8_t>(i >> 8), payload[3] = static_cast<std::uint8_t>(i);
            if (::sendto(s.fd(), payload, sizeof(payload), 0, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) < 0) {
                throw std::runtime_error(std::string("sendto: ") + strerror(errno));
            }
            if (i % 100 == 99) {
                seenAtLeast(i + 1);
            }
        }
        return 0;
    });
    std::vector<std::uint32_t> expected(kCount);
    for (std::uint32_t i = 0; i < kCount; ++i) {
        expected[i] = i;
    }
    seenAtLeast(kCount);
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->numbers, expected);
}

// A tunnel opened with four queues: the device reads each on a packet thread, and datagrams of
// eight flows sent into the tunnel (which the kernel spreads over the queues by flow) reach the
// handler once each, every flow in the order sent.
TEST(TunDeviceQueuesNetnsTest, FlowsSpreadOverTheQueuesArriveOnceEachInOrder) {
    TestNamespace ns;
    Provider provider;
    ns.inside([&] { provider.openTunnel("tdmq%d", 4); });
    auto threads = std::make_shared<QD::IOThreadSet>(4);
    auto device = std::make_unique<MacTunDevice>(threads, static_cast<QD::Platform::TunnelProvider*>(&provider));
    ASSERT_EQ(device->queueCount(), 4u);
    device->addIPv4Address(QD::IPv4Address("10.1.0.7"), 16);
    constexpr int kFlows = 8;
    constexpr std::uint32_t kPerFlow = 200;
    struct Seen {
        std::mutex mutex;
        std::vector<std::uint32_t> numbers[kFlows];
        std::set<std::uint32_t> threads;
    };
    const auto seen = std::make_shared<Seen>();
    QD::IOThreadSet* set = threads.get();
    device->ipv4_handler_ = [seen, set](PacketBuffer&& packet) {
        const std::uint8_t* p = packet.data();
        if (packet.length() < 32 || p[9] != IPPROTO_UDP || (p[22] << 8 | p[23]) != 9999) {
            return;
        }
        const int flow = (p[20] << 8 | p[21]) - 30000;
        if (flow < 0 || flow >= kFlows) {
            return;
        }
        std::lock_guard lock(seen->mutex);
        seen->numbers[flow].push_back(static_cast<std::uint32_t>(p[28] << 24 | p[29] << 16 | p[30] << 8 | p[31]));
        seen->threads.insert(set->ioThreadId());
    };
    threads->startThreads();
    // Each burst is sent once the one before has been read, so that the kernel never drops one
    // however late the packet threads get a core.
    const auto seenAtLeast = [seen](std::size_t count) {
        return QD::Test::eventually([&] {
            std::lock_guard lock(seen->mutex);
            std::size_t total = 0;
            for (const auto& numbers : seen->numbers) {
                total += numbers.size();
            }
            return total >= count;
        });
    };
    ns.inside([&seenAtLeast] {
        std::vector<QD::Socket> sockets;
        for (int flow = 0; flow < kFlows; ++flow) {
            sockets.emplace_back(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_port = htons(static_cast<std::uint16_t>(30000 + flow));
            if (::bind(sockets.back().fd(), reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
                throw std::runtime_error("bind failed");
            }
        }
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(9999);
        inet_pton(AF_INET, "10.1.0.9", &peer.sin_addr);
        for (std::uint32_t i = 0; i < kPerFlow; ++i) {
            for (const QD::Socket& s : sockets) {
                std::uint8_t payload[600] = {};
                payload[2] = static_cast<std::uint8_t>(i >> 8), payload[3] = static_cast<std::uint8_t>(i);
                ::sendto(s.fd(), payload, sizeof(payload), 0, reinterpret_cast<sockaddr*>(&peer), sizeof(peer));
            }
            if (i % 20 == 19) {
                seenAtLeast((i + 1) * kFlows);
            }
        }
        return 0;
    });
    std::vector<std::uint32_t> expected(kPerFlow);
    for (std::uint32_t i = 0; i < kPerFlow; ++i) {
        expected[i] = i;
    }
    const auto complete = [&] {
        std::lock_guard lock(seen->mutex);
        for (const auto& numbers : seen->numbers) {
            if (numbers.size() < kPerFlow) {
                return false;
            }
        }
        return true;
    };
    QD::Test::eventually(complete);
    threads->stopThreads();
    std::lock_guard lock(seen->mutex);
    for (int flow = 0; flow < kFlows; ++flow) {
        EXPECT_EQ(seen->numbers[flow], expected) << "flow " << flow;
    }
    // The flows did not all come through one queue.
    EXPECT_GT(seen->threads.size(), 1u);
    device.reset();
    provider.closeTunnel();
}

}  // namespace
