#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "eventually.h"
#include "manualclock.h"
#include "multishotreads.h"
#include "platform/dynamicstore.h"
#include "platform/kernelcontrol.h"
#include "platform/tunnelprovider.h"
#include "qd/eventloop.h"
#include "qd/log.h"
#include "qd/socket.h"
#include "testkit/fakeidentity.h"
#include "testkit/faketransport.h"
#include "testkit/logcapture.h"
#include "testkit/testnode.h"
#include "tindrel/engine/iothreadset.h"
#include "tindrel/engine/mactundevice.h"
#include "tindrel/engine/node.h"
#include "tindrel/engine/orchestrationclient.h"
#include "tindrel/engine/tunendpointinterface.h"
#include "wirechecksums.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using QD::MacTunDevice;
using QD::PacketBuffer;
using QD::Platform::KernelControl;
using QD::Platform::TunnelNetworkSettings;
using nlohmann::json;

class TestProvider : public QD::Platform::TunnelProvider {
public:
    void startTunnel(QD::Platform::TunnelOptions, StartCompletion completion) override { completion(std::nullopt); }
    void stopTunnel(StopReason, StopCompletion completion) override { completion(); }

    TunnelNetworkSettings last() const {
        auto history = settingsHistory();
        EXPECT_FALSE(history.empty());
        return history.empty() || !history.back().settings ? TunnelNetworkSettings{} : *history.back().settings;
    }
};

// A stand-in for the tunnel's kernel control socket: a packet socket pair whose device end the
// layer counts as connected to the tunnel control. The test plays the kernel at the other end.
class FakeUtun {
public:
    explicit FakeUtun(KernelControl::Framing framing = KernelControl::Framing::AddressFamily,
                      std::string_view control = KernelControl::kTunnelControlName) {
        auto pair = QD::Socket::socketPair(SOCK_SEQPACKET);
        device_ = std::move(pair.first);
        kernel_ = std::move(pair.second);
        KernelControl::registerSocket(device_.fd(), control, framing);
    }
    ~FakeUtun() { KernelControl::unregisterSocket(device_.fd()); }

    int deviceFd() const { return device_.fd(); }

    void injectRaw(const Bytes& bytes) {
        ASSERT_EQ(::send(kernel_.fd(), bytes.data(), bytes.size(), QD::kSendFlags), static_cast<ssize_t>(bytes.size()));
    }
    void inject(std::uint32_t family, const Bytes& packet) {
        Bytes framed(4);
        const std::uint32_t word = htonl(family);
        std::memcpy(framed.data(), &word, 4);
        framed.insert(framed.end(), packet.begin(), packet.end());
        injectRaw(framed);
    }
    // The next message that the device wrote, or nothing within the time.
    std::optional<Bytes> take(std::chrono::milliseconds wait = 5s) {
        pollfd p{kernel_.fd(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) {
            return std::nullopt;
        }
        Bytes bytes(4096);
        const ssize_t n = ::recv(kernel_.fd(), bytes.data(), bytes.size(), 0);
        if (n < 0) {
            return std::nullopt;
        }
        bytes.resize(static_cast<std::size_t>(n));
        return bytes;
    }

private:
    QD::Socket device_;
    QD::Socket kernel_;
};

Bytes packet(std::uint8_t first, std::size_t size, std::uint8_t fill) {
    Bytes bytes(size, fill);
    bytes[0] = first;
    return bytes;
}

Bytes contents(const PacketBuffer& buffer) { return Bytes(buffer.data(), buffer.data() + buffer.length()); }

// The next message the device wrote to the kernel's end, waiting up to 5 s; empty when none came.
Bytes nextMessage(const QD::Socket& kernel) {
    pollfd p{kernel.fd(), POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) {
        return {};
    }
    Bytes bytes(70000);
    const ssize_t n = ::recv(kernel.fd(), bytes.data(), bytes.size(), 0);
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return bytes;
}

// A packet as it crosses a descriptor with offloads: the IPv4 framing word of a Linux TUN and a
// virtio-net header of zeros before it.
Bytes behindZeroHeader(const Bytes& packet) {
    const Bytes header = {0, 0, 0x08, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    Bytes message(header.size() + packet.size());
    std::copy(packet.begin(), packet.end(), std::copy(header.begin(), header.end(), message.begin()));
    return message;
}

// Hands the device at the other end of `kernel` one IPv4 packet with `mark` as its second byte,
// so that the device's handler runs on its packet thread.
void injectTrigger(const QD::Socket& kernel, std::uint8_t mark = 1) {
    Bytes trigger = packet(0x45, 40, 1);
    trigger[1] = mark;
    const Bytes message = behindZeroHeader(trigger);
    ASSERT_EQ(::send(kernel.fd(), message.data(), message.size(), QD::kSendFlags), static_cast<ssize_t>(message.size()));
}

// Writes each packet through the device, as a handler does.
void sendEach(MacTunDevice& device, const std::vector<Bytes>& packets) {
    for (const Bytes& packet : packets) {
        auto buffer = device.allocateSendBuffer(packet.size());
        buffer.writeBytes(packet.data(), packet.size());
        device.send(std::move(buffer));
    }
}

class TunDeviceTest : public ::testing::Test {
protected:
    void SetUp() override { QD::Platform::DynamicStore::reset(); }
    void TearDown() override {
        if (threads_) {
            threads_->stopThreads();
        }
        device_.reset();
        QD::Platform::DynamicStore::reset();
    }

    // A fake tunnel socket that lives until the packet threads have stopped.
    FakeUtun& utun(KernelControl::Framing framing = KernelControl::Framing::AddressFamily,
                   std::string_view control = KernelControl::kTunnelControlName) {
        utuns_.push_back(std::make_unique<FakeUtun>(framing, control));
        return *utuns_.back();
    }

    MacTunDevice& make() {
        device_ = std::make_unique<MacTunDevice>(threads_, static_cast<QD::Platform::TunnelProvider*>(&provider_));
        return *device_;
    }

    std::vector<std::unique_ptr<FakeUtun>> utuns_;
    QD::Testkit::LogCapture log_;
    std::shared_ptr<QD::IOThreadSet> threads_ = std::make_shared<QD::IOThreadSet>(2);
    TestProvider provider_;
    std::unique_ptr<MacTunDevice> device_;
};

// Reading

TEST_F(TunDeviceTest, AtMostSixteenPacketsAreReadPerReadinessIntoOneBorrowedBuffer) {
    auto& utun = this->utun();
    auto& device = make();
    EXPECT_EQ(device.fd(), utun.deviceFd());
    EXPECT_TRUE(log_.contains("Info", "TUN FD: " + std::to_string(utun.deviceFd())));
    EXPECT_NE(::fcntl(utun.deviceFd(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(threads_->threadOf(utun.deviceFd()), 1);  // the first registration of the set

    std::vector<Bytes> seen;
    std::vector<const std::uint8_t*> where;
    device.ipv4_handler_ = [&](PacketBuffer&& buffer) {
        EXPECT_EQ(buffer.capacity(), 2044u);
        EXPECT_EQ(buffer.position(), 0u);
        where.push_back(buffer.data());
        seen.push_back(contents(buffer));
    };
    std::vector<Bytes> sent;
    for (std::uint8_t i = 0; i < 20; ++i) {
        sent.push_back(packet(0x45, 20 + i, i));
        utun.inject(2, sent.back());
    }
    device.recv();
    EXPECT_EQ(seen.size(), 16u);
    // One buffer for the whole round.
    EXPECT_EQ(std::count(where.begin(), where.end(), where.front()), 16);
    where.clear();
    device.recv();
    ASSERT_EQ(seen.size(), 20u);
    EXPECT_EQ(seen, sent);
    EXPECT_EQ(std::count(where.begin(), where.end(), where.front()), 4);
    device.recv();  // nothing pending: ends quietly
    EXPECT_EQ(seen.size(), 20u);
    EXPECT_TRUE(log_.messages("Error").empty());

    // A full-size packet: 2044 bytes after the word.
    utun.inject(2, packet(0x45, 2044, 7));
    device.recv();
    EXPECT_EQ(seen.back(), packet(0x45, 2044, 7));
}

// With offloads the descriptor carries a virtio-net header behind the framing word: a TCP
// super-packet read in one piece reaches the handler as segments of the announced size, a packet
// with a checksum to complete gets it, a malformed one is logged and reading goes on; every write
// carries a header of zeros.
TEST_F(TunDeviceTest, WithOffloadsSuperPacketsReachTheHandlerAsSegments) {
    auto pair = QD::Socket::socketPair(SOCK_SEQPACKET);
    KernelControl::registerSocket(pair.first.fd(), KernelControl::kTunnelControlName,
                                  KernelControl::Framing::EtherType, true);
    auto& device = make();
    EXPECT_TRUE(device.offloads());
    std::vector<Bytes> seen;
    device.ipv4_handler_ = [&](PacketBuffer&& buffer) { seen.push_back(contents(buffer)); };

    // IPv4 and TCP headers of 20 bytes each, 3000 payload bytes, segment size 1240.
    Bytes super(20 + 20 + 3000, 0);
    super[0] = 0x45;
    super[2] = static_cast<std::uint8_t>(super.size() >> 8);
    super[3] = static_cast<std::uint8_t>(super.size());
    super[9] = 6;
    super[20 + 12] = 0x50;
    super[20 + 13] = 0x19;  // FIN, PSH, ACK
    const std::uint8_t tso[10] = {1, 1, 40, 0, 0xd8, 0x04, 20, 0, 16, 0};  // needs checksum, TCPv4, 1240
    Bytes framed = {0, 0, 0x08, 0x00};
    framed.insert(framed.end(), tso, tso + 10);
    framed.insert(framed.end(), super.begin(), super.end());
    ASSERT_EQ(::send(pair.second.fd(), framed.data(), framed.size(), QD::kSendFlags), static_cast<ssize_t>(framed.size()));
    // A header that announces segmentation of an IPv6 packet under the IPv4 type: logged, dropped.
    Bytes bad = framed;
    bad[14] = 0x60;
    ASSERT_EQ(::send(pair.second.fd(), bad.data(), bad.size(), QD::kSendFlags), static_cast<ssize_t>(bad.size()));
    // A plain packet behind a header of zeros.
    Bytes plainFramed = {0, 0, 0x08, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const Bytes plain = packet(0x45, 60, 3);
    plainFramed.insert(plainFramed.end(), plain.begin(), plain.end());
    ASSERT_EQ(::send(pair.second.fd(), plainFramed.data(), plainFramed.size(), QD::kSendFlags),
              static_cast<ssize_t>(plainFramed.size()));
    device.recv();

    ASSERT_EQ(seen.size(), 4u);
    const std::size_t sizes[] = {1280, 1280, 560};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(seen[i].size(), sizes[i]);
        EXPECT_EQ(seen[i][20 + 13], i == 2 ? 0x19 : 0x10);
    }
    EXPECT_EQ(seen[3], plain);
    EXPECT_TRUE(log_.contains("Error", "Error while parsing incoming TUN packet: Malformed offload packet"));

    auto buffer = device.allocateSendBuffer(plain.size());
    buffer.writeBytes(plain.data(), plain.size());
    device.send(std::move(buffer));
    Bytes written(4096);
    const ssize_t n = ::recv(pair.second.fd(), written.data(), written.size(), 0);
    ASSERT_GT(n, 0);
    written.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(written, plainFramed);

    threads_->stopThreads();
    device_.reset();
    KernelControl::unregisterSocket(pair.first.fd());
}

// A TCP segment with only ACK set (PSH with `push`), for the joining of writes, with its checksums.
Bytes tcpSegment(std::uint32_t sequence, std::size_t payload, bool push = false) {
    Bytes p(40 + payload, 0x77);
    std::fill(p.begin(), p.begin() + 40, 0);
    p[0] = 0x45;
    p[2] = static_cast<std::uint8_t>(p.size() >> 8);
    p[3] = static_cast<std::uint8_t>(p.size());
    p[6] = 0x40;
    p[8] = 64;
    p[9] = 6;
    p[12] = 10, p[15] = 1, p[16] = 10, p[19] = 2;
    p[20] = 0x9c, p[21] = 0x40, p[22] = 0x14, p[23] = 0x51;
    for (int i = 0; i < 4; ++i) {
        p[24 + i] = static_cast<std::uint8_t>(sequence >> (24 - 8 * i));
    }
    p[32] = 0x50;
    p[33] = push ? 0x18 : 0x10;
    p[34] = 0x02;
    QD::Test::sealTCP(p);
    return p;
}

// With offloads, the TCP segments that a handler writes on the packet thread in one pass leave as
// one super-packet with a segmentation header: when a packet that cannot join comes (it follows
// them) and when the pass ends.
TEST_F(TunDeviceTest, WithOffloadsAPassesTCPSegmentsAreWrittenJoined) {
    auto pair = QD::Socket::socketPair(SOCK_SEQPACKET);
    KernelControl::registerSocket(pair.first.fd(), KernelControl::kTunnelControlName,
                                  KernelControl::Framing::EtherType, true);
    auto& device = make();
    const Bytes udp = packet(0x45, 60, 5);
    std::atomic<int> passes{0};
    device.ipv4_handler_ = [&](PacketBuffer&& trigger) {
        const bool withUdp = trigger.data()[1] == 1;
        const std::uint32_t base = withUdp ? 1000 : 9000;
        std::vector<Bytes> packets;
        for (std::uint32_t i = 0; i < 3; ++i) {
            packets.push_back(tcpSegment(base + i * 500, 500, withUdp && i == 2));
        }
        if (withUdp) {
            packets.push_back(udp);
        }
        sendEach(device, packets);
        ++passes;
    };
    threads_->startThreads();
    const auto take = [&] { return nextMessage(pair.second); };
    const auto checkJoined = [&](const Bytes& message, std::uint32_t base, std::uint8_t flags) {
        ASSERT_EQ(message.size(), 4u + 10 + 40 + 1500);
        EXPECT_EQ(message[4], 1);      // needs checksum
        EXPECT_EQ(message[5], 1);      // TCP over IPv4
        EXPECT_EQ(message[6], 40);     // header length
        EXPECT_EQ(message[8] | message[9] << 8, 500);  // segment size
        const std::size_t ip = 14;
        EXPECT_EQ(message[ip + 2] << 8 | message[ip + 3], 1540);
        EXPECT_EQ(static_cast<std::uint32_t>(message[ip + 24] << 24 | message[ip + 25] << 16 | message[ip + 26] << 8 |
                                             message[ip + 27]),
                  base);
        EXPECT_EQ(message[ip + 33], flags);
    };

    injectTrigger(pair.second, 1);
    checkJoined(take(), 1000, 0x18);
    // The framing word and a vnet header of zeros, then the packet as it was.
    EXPECT_EQ(take(), behindZeroHeader(udp));

    injectTrigger(pair.second, 2);
    checkJoined(take(), 9000, 0x10);  // the end of the pass sent it
    EXPECT_EQ(passes.load(), 2);

    threads_->stopThreads();
    device_.reset();
    KernelControl::unregisterSocket(pair.first.fd());
}

// A segment whose checksum fails is never joined: the run before it goes out joined, and the
// segment itself alone and unchanged behind a header of zeros, so that the kernel checks it and
// drops it; the segment after it starts again.
TEST_F(TunDeviceTest, WithOffloadsADamagedSegmentIsWrittenAloneAndUnchanged) {
    auto pair = QD::Socket::socketPair(SOCK_SEQPACKET);
    KernelControl::registerSocket(pair.first.fd(), KernelControl::kTunnelControlName,
                                  KernelControl::Framing::EtherType, true);
    auto& device = make();
    std::vector<Bytes> segments;
    for (std::uint32_t i = 0; i < 4; ++i) {
        segments.push_back(tcpSegment(1000 + i * 500, 500));
    }
    segments[2][300] ^= 0x01;  // damaged after its sender summed it
    std::atomic<int> passes{0};
    device.ipv4_handler_ = [&](PacketBuffer&&) {
        sendEach(device, segments);
        ++passes;
    };
    threads_->startThreads();
    injectTrigger(pair.second);

    const Bytes joined = nextMessage(pair.second);
    ASSERT_EQ(joined.size(), 4u + 10 + 40 + 1000);
    EXPECT_EQ(joined[5], 1);  // TCP over IPv4
    EXPECT_EQ(nextMessage(pair.second), behindZeroHeader(segments[2]));
    EXPECT_EQ(nextMessage(pair.second), behindZeroHeader(segments[3]));
    EXPECT_EQ(passes.load(), 1);

    threads_->stopThreads();
    device_.reset();
    KernelControl::unregisterSocket(pair.first.fd());
}

// The same segment over IPv6, fd00::1 to fd00::2, with a traffic class and a flow label.
Bytes tcpSegment6(std::uint32_t sequence, std::size_t payload) {
    Bytes p(60 + payload, 0x66);
    std::fill(p.begin(), p.begin() + 60, 0);
    p[0] = 0x61, p[1] = 0x21, p[2] = 0x23, p[3] = 0x45;
    p[4] = static_cast<std::uint8_t>((payload + 20) >> 8);
    p[5] = static_cast<std::uint8_t>(payload + 20);
    p[6] = 6;
    p[7] = 64;
    p[8] = 0xfd, p[23] = 1, p[24] = 0xfd, p[39] = 2;
    p[40] = 0x9c, p[41] = 0x40, p[42] = 0x14, p[43] = 0x51;
    for (int i = 0; i < 4; ++i) {
        p[44 + i] = static_cast<std::uint8_t>(sequence >> (24 - 8 * i));
    }
    p[52] = 0x50;
    p[53] = 0x10;
    p[54] = 0x02;
    QD::Test::sealTCP(p);
    return p;
}

// IPv6 segments of a pass are joined too, never with IPv4 ones, and their super-packet goes out
// under the framing word of IPv6 with a TCPv6 segmentation header.
TEST_F(TunDeviceTest, WithOffloadsIPv6SegmentsAreWrittenJoinedUnderTheIPv6Word) {
    auto pair = QD::Socket::socketPair(SOCK_SEQPACKET);
    KernelControl::registerSocket(pair.first.fd(), KernelControl::kTunnelControlName,
                                  KernelControl::Framing::EtherType, true);
    auto& device = make();
    std::atomic<int> passes{0};
    device.ipv4_handler_ = [&](PacketBuffer&&) {
        std::vector<Bytes> segments = {tcpSegment(1000, 500), tcpSegment(1500, 500)};
        for (std::uint32_t i = 0; i < 3; ++i) {
            segments.push_back(tcpSegment6(1000 + i * 500, 500));
        }
        sendEach(device, segments);
        ++passes;
    };
    threads_->startThreads();
    injectTrigger(pair.second);
    const auto take = [&] { return nextMessage(pair.second); };

    const Bytes first = take();
    ASSERT_EQ(first.size(), 4u + 10 + 40 + 1000);
    EXPECT_EQ(Bytes(first.begin(), first.begin() + 4), (Bytes{0, 0, 0x08, 0x00}));
    EXPECT_EQ(first[5], 1);  // TCP over IPv4

    const Bytes second = take();
    ASSERT_EQ(second.size(), 4u + 10 + 60 + 1500);
    EXPECT_EQ(Bytes(second.begin(), second.begin() + 4), (Bytes{0, 0, 0x86, 0xdd}));
    // Needs checksum, TCP over IPv6, header length 60, segment size 500, checksum at 40 + 16.
    EXPECT_EQ(Bytes(second.begin() + 4, second.begin() + 14), (Bytes{1, 4, 60, 0, 0xf4, 0x01, 40, 0, 16, 0}));
    const std::size_t ip = 14;
    const Bytes start = tcpSegment6(1000, 500);
    EXPECT_TRUE(std::equal(start.begin(), start.begin() + 4, second.begin() + ip));  // version, class, label
    EXPECT_EQ(second[ip + 4] << 8 | second[ip + 5], 1520);
    EXPECT_TRUE(std::equal(start.begin() + 6, start.begin() + 56, second.begin() + ip + 6));  // up to the checksum
    EXPECT_TRUE(std::all_of(second.begin() + ip + 60, second.end(), [](std::uint8_t b) { return b == 0x66; }));
    EXPECT_EQ(passes.load(), 1);

    threads_->stopThreads();
    device_.reset();
    KernelControl::unregisterSocket(pair.first.fd());
}

// A UDP datagram 10.1.0.1:`sourcePort` to 10.1.0.2:5201 with its checksums, IPv4 id `id`.
Bytes udpDatagram(std::uint16_t sourcePort, std::uint16_t id, std::size_t payload) {
    Bytes p(28 + payload, 0x55);
    std::fill(p.begin(), p.begin() + 28, 0);
    p[0] = 0x45;
    p[2] = static_cast<std::uint8_t>(p.size() >> 8);
    p[3] = static_cast<std::uint8_t>(p.size());
    p[4] = static_cast<std::uint8_t>(id >> 8);
    p[5] = static_cast<std::uint8_t>(id);
    p[8] = 64;
    p[9] = 17;
    p[12] = 10, p[15] = 1, p[16] = 10, p[19] = 2;
    p[20] = static_cast<std::uint8_t>(sourcePort >> 8);
    p[21] = static_cast<std::uint8_t>(sourcePort);
    p[22] = 0x14, p[23] = 0x51;
    p[24] = static_cast<std::uint8_t>((8 + payload) >> 8);
    p[25] = static_cast<std::uint8_t>(8 + payload);
    QD::Test::sealUDP(p);
    return p;
}

// Where the descriptor takes UDP segmentation offload, the datagrams of one flow that a handler
// writes in one pass leave as one write, a run broken by another flow's datagram; where the kernel
// refused it, every datagram leaves alone and unchanged behind a header of zeros.
TEST_F(TunDeviceTest, WithUDPOffloadAPassesDatagramsOfOneFlowAreWrittenJoined) {
    for (const bool granted : {true, false}) {
        SCOPED_TRACE(granted ? "granted" : "refused");
        auto pair = QD::Socket::socketPair(SOCK_SEQPACKET);
        KernelControl::registerSocket(pair.first.fd(), KernelControl::kTunnelControlName,
                                      KernelControl::Framing::EtherType, true, granted);
        threads_ = std::make_shared<QD::IOThreadSet>(2);
        auto& device = make();
        EXPECT_EQ(device.udpOffload(), granted);
        const std::vector<Bytes> datagrams = {udpDatagram(40000, 1, 1200), udpDatagram(40000, 2, 1200),
                                              udpDatagram(40000, 3, 1200), udpDatagram(40001, 9, 1200),
                                              udpDatagram(40001, 10, 301),  udpDatagram(40000, 4, 1200)};
        std::atomic<int> passes{0};
        device.ipv4_handler_ = [&](PacketBuffer&&) {
            sendEach(device, datagrams);
            ++passes;
        };
        threads_->startThreads();
        injectTrigger(pair.second);
        if (granted) {
            // 40000's three, 40001's two (the shorter one last), then 40000's next alone.
            const Bytes first = nextMessage(pair.second);
            ASSERT_EQ(first.size(), 4u + 10 + 28 + 3 * 1200);
            // Needs checksum, UDP, header length 28, segment size 1200, checksum at 20 + 6.
            EXPECT_EQ(Bytes(first.begin() + 4, first.begin() + 14), (Bytes{1, 5, 28, 0, 0xb0, 0x04, 20, 0, 6, 0}));
            const Bytes second = nextMessage(pair.second);
            ASSERT_EQ(second.size(), 4u + 10 + 28 + 1200 + 301);
            EXPECT_EQ(second[4 + 10 + 21], 0x41);  // source port 40001
            EXPECT_EQ(nextMessage(pair.second), behindZeroHeader(datagrams[5]));
        } else {
            for (const Bytes& datagram : datagrams) {
                EXPECT_EQ(nextMessage(pair.second), behindZeroHeader(datagram));
            }
        }
        EXPECT_EQ(passes.load(), 1);
        threads_->stopThreads();
        device_.reset();
        KernelControl::unregisterSocket(pair.first.fd());
    }
}

// Where the system reads ahead into a ring, the packet thread gets every packet once and in the
// order it came, short reads are logged as with plain reads, and nothing stalls when more packets
// come than the ring has buffers, nor after the packet threads were stopped and started again.
TEST_F(TunDeviceTest, ReadingAheadDeliversEveryPacketOnceInOrder) {
    if (!QD::Testing::kernelOffersMultishotReads()) {
        GTEST_SKIP() << "this kernel offers no multishot reads into provided buffers";
    }
    auto pair = QD::Socket::socketPair(SOCK_SEQPACKET);
    KernelControl::registerSocket(pair.first.fd(), KernelControl::kTunnelControlName,
                                  KernelControl::Framing::AddressFamily, false, false, true);
    auto& device = make();
    ASSERT_TRUE(device.readsAhead()) << "this kernel offers no multishot reads";
    EXPECT_EQ(threads_->threadOf(pair.first.fd()), -1);  // the ring is polled in its place
    std::mutex mutex;
    std::vector<Bytes> seen;
    device.ipv4_handler_ = [&](PacketBuffer&& buffer) {
        std::lock_guard lock(mutex);
        seen.push_back(contents(buffer));
    };
    threads_->startThreads();
    std::vector<Bytes> sent;
    const auto inject = [&](const Bytes& message) {
        ASSERT_EQ(::send(pair.second.fd(), message.data(), message.size(), QD::kSendFlags),
                  static_cast<ssize_t>(message.size()));
    };
    // More than the ring's buffers, with a short read among them.
    for (std::uint32_t i = 0; i < 3 * MacTunDevice::kRingBuffers; ++i) {
        Bytes p = packet(0x45, 20 + i % 1000, static_cast<std::uint8_t>(i));
        p[4] = static_cast<std::uint8_t>(i >> 8);
        p[5] = static_cast<std::uint8_t>(i);
        sent.push_back(p);
        Bytes message = {0, 0, 0, 2};
        message.insert(message.end(), p.begin(), p.end());
        inject(message);
        if (i == 70) {
            inject({0, 0, 0, 2});
        }
    }
    ASSERT_TRUE(QD::Test::eventually([&] {
        std::lock_guard lock(mutex);
        return seen.size() >= sent.size();
    }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(seen, sent);
    }
    EXPECT_TRUE(log_.contains("Error", "Error while parsing incoming TUN packet: Not enough space in PacketBuffer"));

    // The threads stopped and started again (the kernel drops the reads of a thread that ends):
    // reading goes on on the new thread.
    threads_->stopThreads();
    threads_->startThreads();
    for (std::uint8_t i = 0; i < 10; ++i) {
        Bytes p = packet(0x45, 60, i);
        sent.push_back(p);
        Bytes message = {0, 0, 0, 2};
        message.insert(message.end(), p.begin(), p.end());
        inject(message);
    }
    ASSERT_TRUE(QD::Test::eventually([&] {
        std::lock_guard lock(mutex);
        return seen.size() >= sent.size();
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, sent);
    EXPECT_TRUE(log_.messages("Critical").empty());
    threads_->stopThreads();
    device_.reset();
    KernelControl::unregisterSocket(pair.first.fd());
}

// A tunnel with two queues gets a reader per queue on a packet thread of its own; whatever comes
// through either queue reaches the handler once, and every packet is written to the first.
TEST_F(TunDeviceTest, EveryQueueOfTheTunnelIsReadOnItsOwnThread) {
    for (const bool ahead : {false, true}) {
        SCOPED_TRACE(ahead ? "reading ahead" : "reading");
        auto first = QD::Socket::socketPair(SOCK_SEQPACKET);
        auto second = QD::Socket::socketPair(SOCK_SEQPACKET);
        KernelControl::registerSocket(first.first.fd(), KernelControl::kTunnelControlName,
                                      KernelControl::Framing::AddressFamily, false, false, ahead);
        KernelControl::registerSocket(second.first.fd(), KernelControl::kTunnelControlName,
                                      KernelControl::Framing::AddressFamily, false, false, ahead);
        KernelControl::registerQueue(second.first.fd(), first.first.fd());
        threads_ = std::make_shared<QD::IOThreadSet>(2);
        auto& device = make();
        EXPECT_EQ(device.fd(), first.first.fd());
        ASSERT_EQ(device.queueCount(), 2u);
        if (ahead && !QD::Testing::kernelOffersMultishotReads()) {
            GTEST_SKIP() << "this kernel offers no multishot reads into provided buffers";
        }
        ASSERT_EQ(device.readsAhead(), ahead);
        std::mutex mutex;
        std::vector<std::pair<std::uint32_t, std::uint8_t>> seen;  // thread, packet
        device.ipv4_handler_ = [&](PacketBuffer&& buffer) {
            std::lock_guard lock(mutex);
            seen.emplace_back(threads_->ioThreadId(), buffer.data()[1]);
        };
        threads_->startThreads();
        const auto inject = [](const QD::Socket& kernel, std::uint8_t mark) {
            Bytes message = {0, 0, 0, 2};
            Bytes p = packet(0x45, 40, mark);
            p[1] = mark;
            message.insert(message.end(), p.begin(), p.end());
            ASSERT_EQ(::send(kernel.fd(), message.data(), message.size(), QD::kSendFlags),
                      static_cast<ssize_t>(message.size()));
        };
        for (std::uint8_t i = 0; i < 50; ++i) {
            inject(i % 2 == 0 ? first.second : second.second, i);
        }
        ASSERT_TRUE(QD::Test::eventually([&] {
            std::lock_guard lock(mutex);
            return seen.size() >= 50;
        }));
        {
            std::lock_guard lock(mutex);
            ASSERT_EQ(seen.size(), 50u);
            std::set<std::uint32_t> threads[2];
            std::vector<std::uint8_t> marks[2];
            for (const auto& [thread, mark] : seen) {
                threads[mark % 2].insert(thread);
                marks[mark % 2].push_back(mark);
            }
            // Each queue on one thread, the two on different ones, each in the order it came.
            ASSERT_EQ(threads[0].size(), 1u);
            ASSERT_EQ(threads[1].size(), 1u);
            EXPECT_NE(*threads[0].begin(), *threads[1].begin());
            for (int q = 0; q < 2; ++q) {
                EXPECT_TRUE(std::is_sorted(marks[q].begin(), marks[q].end()));
                EXPECT_EQ(marks[q].size(), 25u);
            }
        }
        sendEach(device, {packet(0x45, 30, 9)});
        Bytes written(64);
        ASSERT_EQ(::recv(first.second.fd(), written.data(), written.size(), 0), 34);
        threads_->stopThreads();
        device_.reset();
        KernelControl::unregisterSocket(first.first.fd());
        KernelControl::unregisterSocket(second.first.fd());
    }
}

TEST_F(TunDeviceTest, ShortReadsAreLoggedAndReadingGoesOn) {
    auto& utun = this->utun();
    auto& device = make();
    std::vector<Bytes> seen;
    device.ipv4_handler_ = [&](PacketBuffer&& buffer) { seen.push_back(contents(buffer)); };
    utun.injectRaw({0x00, 0x00});              // shorter than the framing word
    utun.injectRaw({0x00});                    // shorter still
    utun.injectRaw({0x00, 0x00, 0x00, 0x02});  // the word and nothing else
    utun.inject(2, packet(0x45, 28, 1));
    device.recv();
    EXPECT_EQ(seen, std::vector<Bytes>{packet(0x45, 28, 1)});
    EXPECT_EQ(log_.count("Error", "Error while parsing incoming TUN packet: Not enough space in PacketBuffer"), 3u);
}

TEST_F(TunDeviceTest, UnknownVersionsAndMissingHandlersDropPacketsSilently) {
    auto& utun = this->utun();
    auto& device = make();
    int ipv4 = 0;
    device.ipv4_handler_ = [&](PacketBuffer&&) { ++ipv4; };
    utun.inject(2, packet(0x50, 20, 0));
    utun.inject(30, packet(0x60, 40, 0));  // no IPv6 handler
    utun.inject(30, packet(0x00, 20, 0));
    utun.inject(30, packet(0xf5, 20, 0));
    utun.inject(30, packet(0x45, 20, 0));  // the word is not checked
    log_.clear();
    device.recv();
    EXPECT_EQ(ipv4, 1);
    EXPECT_TRUE(log_.lines().empty());

    int ipv6 = 0;
    device.ipv6_handler_ = [&](PacketBuffer&& buffer) {
        EXPECT_EQ(buffer.length(), 40u);
        ++ipv6;
    };
    utun.inject(30, packet(0x60, 40, 0));
    device.recv();
    EXPECT_EQ(ipv6, 1);
}

TEST_F(TunDeviceTest, HandlerErrorsAreLoggedButCriticalErrorsPassOn) {
    auto& utun = this->utun();
    auto& device = make();
    int calls = 0;
    device.ipv4_handler_ = [&](PacketBuffer&& buffer) {
        ++calls;
        if (buffer.data()[1] == 1) {
            throw std::runtime_error("bad packet");
        }
        if (buffer.data()[1] == 2) {
            QD_LOG(QD::Log::Critical, "handler gave up");
        }
    };
    utun.inject(2, {0x45, 1});
    utun.inject(2, {0x45, 0});
    device.recv();
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(log_.contains("Error", "Error while parsing incoming TUN packet: bad packet"));

    utun.inject(2, {0x45, 2});
    utun.inject(2, {0x45, 0});
    EXPECT_THROW(device.recv(), QD::Log::CriticalError);
    EXPECT_EQ(calls, 3);
}

TEST_F(TunDeviceTest, ReadErrorsOtherThanWouldBlockAreCritical) {
    // A directory registered as the control socket: reading it fails with EISDIR.
    const int dir = ::open(std::filesystem::temp_directory_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_NE(dir, -1);
    KernelControl::registerSocket(dir, KernelControl::kTunnelControlName, KernelControl::Framing::AddressFamily);
    auto& device = make();
    try {
        device.recv();
        ADD_FAILURE() << "no critical error";
    } catch (const QD::Log::CriticalError& error) {
        EXPECT_EQ(error.message, "Error while reading from TAP: Is a directory");
    }
    KernelControl::unregisterSocket(dir);
    ::close(dir);
}

// Writing

TEST_F(TunDeviceTest, SendWritesTheFramingWordOfTheDescriptorAndThePacketAsOneMessage) {
    struct Case {
        KernelControl::Framing framing;
        Bytes ipv4Word;
        Bytes ipv6Word;
    };
    const Case cases[] = {
        {KernelControl::Framing::AddressFamily, {0, 0, 0, 0x02}, {0, 0, 0, 0x1e}},
        {KernelControl::Framing::EtherType, {0, 0, 0x08, 0x00}, {0, 0, 0x86, 0xdd}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.framing));
        auto& utun = this->utun(c.framing);
        threads_ = std::make_shared<QD::IOThreadSet>(2);
        auto& device = make();
        const std::pair<Bytes, const Bytes*> packets[] = {{packet(0x45, 60, 3), &c.ipv4Word},
                                                          {packet(0x60, 80, 4), &c.ipv6Word}};
        for (const auto& [bytes, word] : packets) {
            auto buffer = device.allocateSendBuffer(bytes.size());
            EXPECT_EQ(buffer.length(), bytes.size());
            EXPECT_EQ(buffer.capacity(), bytes.size());
            EXPECT_EQ(buffer.position(), 0u);
            buffer.writeBytes(bytes.data(), bytes.size());
            device.send(std::move(buffer));
            Bytes expected = *word;
            expected.insert(expected.end(), bytes.begin(), bytes.end());
            EXPECT_EQ(utun.take(), expected);
        }
        auto wrong = device.allocateSendBuffer(20);
        wrong.data()[0] = 0x50;
        try {
            device.send(std::move(wrong));
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Invalid IP version");
        }
        EXPECT_THROW(device.send(PacketBuffer()), std::runtime_error);
        // A refused send writes nothing: any write would be made inside send, already queued here.
        EXPECT_FALSE(utun.take(50ms));
        device_.reset();
        utuns_.clear();
    }
}

TEST_F(TunDeviceTest, PacketsFlowOnThePacketThreadAndRepliesGoBack) {
    auto& utun = this->utun();
    auto& device = make();
    std::atomic<std::uint32_t> thread_id{0};
    device.ipv4_handler_ = [&](PacketBuffer&& buffer) {
        thread_id = QD::IOThreadSet::thread_id_;
        auto reply = device.allocateSendBuffer(buffer.length());
        reply.writeBytes(buffer.data(), buffer.length());
        reply.data()[1] = 0xee;
        device.send(std::move(reply));
    };
    threads_->startThreads();
    utun.inject(2, packet(0x45, 40, 9));
    auto reply = utun.take();
    ASSERT_TRUE(reply);
    Bytes expected = packet(0x45, 40, 9);
    expected[1] = 0xee;
    expected.insert(expected.begin(), {0, 0, 0, 2});
    EXPECT_EQ(*reply, expected);
    EXPECT_EQ(thread_id.load(), 2u);  // packet thread 1
}

// Finding the descriptor

TEST_F(TunDeviceTest, WithoutATunnelControlSocketConstructionFailsAndAppliesNothing) {
    auto& other = utun(KernelControl::Framing::AddressFamily, "com.example.other_control");
    try {
        make();
        ADD_FAILURE() << "constructed";
    } catch (const QD::Log::CriticalError& error) {
        EXPECT_EQ(error.message, "Failed to determine TUN file descriptor");
    }
    EXPECT_TRUE(log_.contains("Critical", "Failed to determine TUN file descriptor"));
    EXPECT_TRUE(provider_.settingsHistory().empty());
    EXPECT_EQ(threads_->threadOf(other.deviceFd()), -1);
}

TEST_F(TunDeviceTest, TheFirstSocketOfTheTunnelControlIsTaken) {
    auto& other = utun(KernelControl::Framing::AddressFamily, "com.example.other_control");
    auto& first = utun();
    auto& second = utun();
    ASSERT_LT(other.deviceFd(), first.deviceFd());
    ASSERT_LT(first.deviceFd(), second.deviceFd());
    EXPECT_EQ(make().fd(), first.deviceFd());
}

// Settings

TEST_F(TunDeviceTest, ConstructionAppliesTheFixedSettings) {
    utun();
    make();
    auto history = provider_.settingsHistory();
    ASSERT_EQ(history.size(), 1u);
    TunnelNetworkSettings expected;
    expected.tunnelRemoteAddress = "127.0.0.1";
    expected.mtu = 1280;
    expected.tunnelOverheadBytes = 32;
    EXPECT_EQ(history[0].settings, expected);
}

TEST_F(TunDeviceTest, IPv4AddressesGetAHostMaskAndOneRouteIntoTheirPrefix) {
    utun();
    auto& device = make();
    struct Case {
        const char* address;
        unsigned length;
        const char* destination;
        const char* mask;
    };
    const Case cases[] = {
        {"10.1.0.7", 16, "10.1.0.0", "255.255.0.0"},
        {"10.1.0.7", 32, "10.1.0.7", "255.255.255.255"},
        {"10.1.0.7", 0, "0.0.0.0", "0.0.0.0"},
        {"192.168.77.130", 25, "192.168.77.128", "255.255.255.128"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        device.addIPv4Address(QD::IPv4Address(c.address), c.length);
        const auto ipv4 = provider_.last().ipv4Settings;
        ASSERT_TRUE(ipv4);
        EXPECT_EQ(ipv4->addresses, std::vector<std::string>{c.address});
        EXPECT_EQ(ipv4->subnetMasks, std::vector<std::string>{"255.255.255.255"});
        EXPECT_EQ(ipv4->includedRoutes,
                  (std::vector<QD::Platform::IPv4Route>{{c.destination, c.mask, std::string(c.address)}}));
    }
    // Each change re-applies the whole settings object.
    const auto last = provider_.last();
    EXPECT_EQ(last.mtu, 1280u);
    EXPECT_EQ(last.tunnelRemoteAddress, "127.0.0.1");
    EXPECT_EQ(provider_.settingsHistory().size(), 1u + std::size(cases));
}

TEST_F(TunDeviceTest, IPv6DnsAndProxySettingsAreKeptTogether) {
    utun();
    auto& device = make();
    device.addIPv6Address(QD::IPv6Address("fc00:102:304:506:a0b:c0d:e0f:1011"));
    EXPECT_EQ(provider_.last().ipv6Settings,
              (QD::Platform::IPv6Settings{{"fc00:0102:0304:0506:0a0b:0c0d:0e0f:1011"}, {64}, std::nullopt}));

    struct Case {
        std::vector<std::string> domains;
        std::optional<std::string> domainName;
    };
    const Case cases[] = {{{"a.example", "b.example"}, "a.example"}, {{}, std::nullopt}};
    for (const auto& c : cases) {
        device.setDNSServer(QD::IPv4Address("10.1.0.1"), c.domains);
        const auto dns = provider_.last().dnsSettings;
        ASSERT_TRUE(dns);
        EXPECT_EQ(dns->servers, std::vector<std::string>{"10.1.0.1"});
        EXPECT_EQ(dns->domainName, c.domainName);
        EXPECT_EQ(dns->matchDomains, c.domains);  // present, also when empty
        EXPECT_TRUE(dns->matchDomainsNoSearch);
    }
    device.setDNSServer(QD::IPv4Address("0.0.0.0"), {});
    EXPECT_EQ(provider_.last().dnsSettings->servers, std::vector<std::string>{"0.0.0.0"});

    device.setProxyDomains("http://10.1.0.1/proxy.pac", {"corp.example"}, {{{"x.example"}, 3128, {"p"}}});
    EXPECT_EQ(provider_.last().proxySettings,
              (QD::Platform::ProxySettings{true, "http://10.1.0.1/proxy.pac", std::vector<std::string>{"corp.example"}}));
    device.setProxyDomains("http://10.1.0.1/proxy.pac", {}, {});
    const auto last = provider_.last();
    EXPECT_FALSE(last.proxySettings);
    EXPECT_TRUE(last.ipv6Settings && last.dnsSettings);  // the other parts stay
}

// The orchestrator's DNS messages as the tunnel's settings record them, through the
// orchestration client and the tunnel endpoint interface. An empty suffix is no domain: the
// settings then hold no domain name and no match domain for it (an empty match domain would
// stand for every name), while a suffix that is present is both.
TEST_F(TunDeviceTest, AnEmptyDNSSuffixBecomesNoDomainInTheTunnelSettings) {
    utun();
    QD::Test::ManualClock clock;
    QD::EventLoop loop{clock};
    auto node = QD::Node::create<QD::TunEndpointInterface>(
        QD::Node::Role::Client, threads_, std::make_unique<QD::Testkit::FakeTransport>(),
        std::make_unique<MacTunDevice>(threads_, static_cast<QD::Platform::TunnelProvider*>(&provider_)),
        std::make_unique<QD::Testkit::FakeIdentity>(QD::Testkit::nodeId(0x0a), QD::Testkit::testNetworkId()), loop);
    const auto deliver = [&](const char* type, const json& data) {
        const std::string text = json{{"type", type}, {"data", data}}.dump();
        node->orchestrationClient().messageCallback(QD::WebSocket::MessageType::Text,
                                                    reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    };
    struct Case {
        const char* name;
        const char* type;
        json data;
        std::optional<std::string> domainName;
        std::vector<std::string> matchDomains;
    };
    const json endpoints = json::array({{{"address", "10.1.0.7"}}});
    const Case cases[] = {
        {"endpoint_config with an empty suffix", "endpoint_config", {{"endpoints", endpoints}, {"dns_suffix", ""}},
         std::nullopt, {}},
        {"dns_config with an empty suffix", "dns_config", {{"dns_server", "10.1.0.1"}, {"dns_suffix", ""}}, std::nullopt, {}},
        {"an empty suffix and an empty additional one", "dns_config",
         {{"dns_server", "10.1.0.1"}, {"dns_suffix", ""}, {"additional_dns_suffixes", {"", "b.example"}}},
         "b.example", {"b.example"}},
        {"endpoint_config with a suffix", "endpoint_config",
         {{"endpoints", endpoints}, {"dns_suffix", "corp.example"}, {"additional_dns_suffixes", {"b.example"}}},
         "corp.example", {"corp.example", "b.example"}},
        {"dns_config with a suffix", "dns_config", {{"dns_server", "10.1.0.1"}, {"dns_suffix", "corp.example."}},
         "corp.example", {"corp.example"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t applied = provider_.settingsHistory().size();
        deliver(c.type, c.data);
        ASSERT_GT(provider_.settingsHistory().size(), applied);
        const auto dns = provider_.last().dnsSettings;
        ASSERT_TRUE(dns);
        EXPECT_EQ(dns->domainName, c.domainName);
        EXPECT_EQ(dns->matchDomains, c.matchDomains);
    }
    EXPECT_FALSE(log_.contains("Warning", "OrchestrationClient: Failed to parse incoming message"));
    node.reset();
}

TEST_F(TunDeviceTest, WithoutAProviderNothingIsApplied) {
    utun();
    MacTunDevice device(threads_, nullptr);
    device.addIPv4Address(QD::IPv4Address("10.1.0.7"), 16);
    device.addIPv6Address(QD::IPv6Address("fc00::7"));
    EXPECT_TRUE(provider_.settingsHistory().empty());
}

// The system proxy override

class ProxyOverrideTest : public TunDeviceTest {
protected:
    static constexpr const char* kUrl1 = "http://10.1.0.1/one.pac";
    static constexpr const char* kUrl2 = "http://10.1.0.1/two.pac";

    void SetUp() override {
        TunDeviceTest::SetUp();
        utun();
        make();
    }

    std::optional<json> value() const {
        QD::CFReference<const QD::Platform::Dictionary*> current(other_.get()->copyValue(key_.get()));
        if (!current) {
            return std::nullopt;
        }
        return current.get()->contents();
    }
    void write(const json& contents) {
        QD::CFReference<QD::Platform::Dictionary*> dictionary(QD::Platform::Dictionary::create(contents));
        other_.get()->setValue(key_.get(), dictionary.get());
    }
    static json override(const char* url) { return {{"ProxyAutoConfigEnable", 1}, {"ProxyAutoConfigURLString", url}}; }
    // Whether the device writes once more since the history had `since` entries, waiting for the
    // watch thread.
    bool deviceWroteSince(std::size_t since) const {
        return QD::Test::eventually([since] {
            const auto history = QD::Platform::DynamicStore::history();
            return std::any_of(history.begin() + static_cast<std::ptrdiff_t>(since), history.end(),
                               [](const auto& change) { return change.session == "td-vodov"; });
        });
    }
    std::size_t writes() const { return QD::Platform::DynamicStore::history().size(); }

    QD::CFReference<QD::Platform::DynamicStore*> other_{
        QD::Platform::DynamicStore::create("another party", nullptr, nullptr)};
    QD::CFReference<QD::Platform::DynamicStore::Key*> key_{QD::Platform::DynamicStore::createProxiesKey()};
    const json before_ = {{"HTTPEnable", 1},
                          {"HTTPProxy", "proxy.example"},
                          {"HTTPPort", 8080},
                          {"__SCOPED__", {{"en0", {{"HTTPEnable", 0}}}}}};
};

TEST_F(ProxyOverrideTest, ActivateTwiceOutsideChangeWithdrawRestoresTheOutsideValue) {
    write(before_);
    device_->setProxyDomains(kUrl1, {"corp.example"}, {});
    json expected = override(kUrl1);
    expected["__SCOPED__"] = before_["__SCOPED__"];
    EXPECT_EQ(value(), expected);
    EXPECT_TRUE(log_.contains("Info", std::string("Setting proxy pac URL to: ") + kUrl1));

    device_->setProxyDomains(kUrl2, {"corp.example", "more.example"}, {});
    expected["ProxyAutoConfigURLString"] = kUrl2;
    EXPECT_EQ(value(), expected);

    // Another party changes the setting: it becomes the one to restore, and the override returns.
    const json outside = {{"HTTPSEnable", 1}, {"HTTPSProxy", "other.example"}, {"HTTPSPort", 443}};
    auto since = writes();
    write(outside);
    ASSERT_TRUE(deviceWroteSince(since));
    EXPECT_EQ(value(), override(kUrl2));

    device_->setProxyDomains(kUrl2, {}, {});
    EXPECT_EQ(value(), outside);
    // The watch thread is gone: later outside writes stay as they are.
    since = writes();
    write(before_);
    // No thread is left that could answer: the wait only gives a watch thread that wrongly survived
    // the time to show itself, which it takes well within 100 ms on an idle machine. Load can only
    // make this miss such a thread, never fail a correct device.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(writes(), since + 1);
    EXPECT_EQ(value(), before_);
}

TEST_F(ProxyOverrideTest, ARepublishedOverrideIsNeverTakenForTheSettingToRestore) {
    write(before_);
    device_->setProxyDomains(kUrl1, {"corp.example"}, {});
    device_->setProxyDomains(kUrl2, {"corp.example"}, {});
    // Both URLs come back as someone else's writes, one with an entry of its own.
    for (const char* url : {kUrl1, kUrl2}) {
        json republished = override(url);
        republished["ExceptionsList"] = {"*.local"};
        const auto since = writes();
        write(republished);
        ASSERT_TRUE(deviceWroteSince(since));
    }
    device_->setProxyDomains(kUrl2, {}, {});
    EXPECT_EQ(value(), before_);
}

TEST_F(ProxyOverrideTest, TheDestructorRestoresAndNothingSavedMeansNothingLeft) {
    write(before_);
    device_->setProxyDomains(kUrl1, {"corp.example"}, {});
    device_.reset();
    EXPECT_EQ(value(), before_);

    // No setting at all before the override: withdrawing removes it.
    other_.get()->removeValue(key_.get());
    make();
    device_->setProxyDomains(kUrl1, {"corp.example"}, {});
    EXPECT_EQ(value(), override(kUrl1));
    device_->setProxyDomains(kUrl1, {}, {});
    EXPECT_EQ(value(), std::nullopt);
    // Withdrawing without an override changes nothing.
    const auto since = writes();
    device_->setProxyDomains(kUrl1, {}, {});
    EXPECT_EQ(writes(), since);
}

TEST_F(ProxyOverrideTest, WithdrawingWhileOthersKeepWritingNeverLeavesTheOverride) {
    std::atomic<bool> stop{false};
    std::atomic<int> generation{0};
    std::thread writer([&] {
        QD::CFReference<QD::Platform::DynamicStore*> session(
            QD::Platform::DynamicStore::create("busy party", nullptr, nullptr));
        while (!stop) {
            QD::CFReference<QD::Platform::Dictionary*> dictionary(
                QD::Platform::Dictionary::create({{"HTTPEnable", 1}, {"Generation", generation.load()}}));
            session.get()->setValue(key_.get(), dictionary.get());
            ++generation;
            std::this_thread::yield();
        }
    });
    struct Join {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Join() {
            stop = true;
            thread.join();
        }
    } join{stop, writer};
    while (generation.load() == 0) {
        std::this_thread::yield();
    }
    for (int round = 0; round < 20; ++round) {
        device_->setProxyDomains(kUrl1, {"corp.example"}, {});
        device_->setProxyDomains(round % 2 ? kUrl1 : kUrl2, {"corp.example"}, {});
        device_->setProxyDomains(kUrl1, {}, {});
        const auto now = value();
        ASSERT_TRUE(now);  // the busy party's setting, restored or written since
        EXPECT_FALSE(now->contains("ProxyAutoConfigURLString")) << now->dump();
    }
}

// Another party writes at one exact point of the device's work on the store: after one of its reads
// or writes, when the device changes the URL, answers a notification or withdraws. No such write is
// lost: while the override stays, it ends in place with the other party's value saved to restore;
// a write during the withdrawal is the setting left behind.
struct OutsideWriteWindow {
    const char* name;
    enum Trigger { NewURL, Notification, Withdrawal } trigger;
    QD::Platform::DynamicStore::Operation after;

    friend void PrintTo(const OutsideWriteWindow& window, std::ostream* out) { *out << window.name; }
};

class ProxyOverrideWindowTest : public ProxyOverrideTest,
                                public ::testing::WithParamInterface<OutsideWriteWindow> {};

TEST_P(ProxyOverrideWindowTest, AnOutsideWriteInsideTheDevicesWorkIsNeverLost) {
    const OutsideWriteWindow window = GetParam();
    const json outside = {{"HTTPSEnable", 1}, {"HTTPSProxy", "late.example"}, {"HTTPSPort", 443}};

    // The device's work on its caller's thread, or on the watch thread for a notification.
    const bool watchThread = window.trigger == OutsideWriteWindow::Notification;
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> armed{false};
    // On the watch thread only work after the trigger's write counts.
    std::atomic<std::size_t> triggerWrites{0};
    std::atomic<bool> fired{false};
    QD::Platform::DynamicStore::setObserver([&](const QD::Platform::DynamicStore& session,
                                                QD::Platform::DynamicStore::Operation operation) {
        if (session.name() != "td-vodov") {
            return;
        }
        const bool onCaller = std::this_thread::get_id() == caller;
        if (operation != window.after || !armed || onCaller == watchThread || writes() <= triggerWrites ||
            fired.exchange(true)) {
            return;
        }
        write(outside);
    });
    struct Unhook {
        ~Unhook() { QD::Platform::DynamicStore::setObserver({}); }
    } unhook;

    write(before_);
    device_->setProxyDomains(kUrl1, {"corp.example"}, {});
    // The override's write may have raised a notification of its own. Until the watch thread has
    // answered it, that answer may take over the trigger's work (a new URL, once set, is written by
    // whichever thread comes first) and the window would open on the other thread or not at all.
    ASSERT_TRUE(QD::Test::eventually([] { return QD::Platform::DynamicStore::notificationsDelivered(); }));

    const char* url = kUrl1;
    switch (window.trigger) {
    case OutsideWriteWindow::NewURL:
        armed = true;
        device_->setProxyDomains(kUrl2, {"corp.example"}, {});
        url = kUrl2;
        break;
    case OutsideWriteWindow::Notification:
        triggerWrites = writes();
        armed = true;
        write({{"HTTPEnable", 0}});
        break;
    case OutsideWriteWindow::Withdrawal:
        armed = true;
        device_->setProxyDomains(kUrl1, {}, {});
        EXPECT_TRUE(fired);
        EXPECT_EQ(value(), outside);
        return;
    }
    EXPECT_TRUE(QD::Test::eventually([&] { return fired && value() == override(url); }))
        << value().value_or(json()).dump();
    device_->setProxyDomains(url, {}, {});
    EXPECT_EQ(value(), outside);
}

using Operation = QD::Platform::DynamicStore::Operation;
INSTANTIATE_TEST_SUITE_P(
    Windows, ProxyOverrideWindowTest,
    ::testing::Values(OutsideWriteWindow{"NewURLAfterRead", OutsideWriteWindow::NewURL, Operation::Read},
                      OutsideWriteWindow{"NewURLAfterWrite", OutsideWriteWindow::NewURL, Operation::Write},
                      OutsideWriteWindow{"NotificationAfterRead", OutsideWriteWindow::Notification, Operation::Read},
                      OutsideWriteWindow{"NotificationAfterWrite", OutsideWriteWindow::Notification,
                                         Operation::Write},
                      OutsideWriteWindow{"WithdrawalAfterUnwatching", OutsideWriteWindow::Withdrawal,
                                         Operation::Watch},
                      OutsideWriteWindow{"WithdrawalAfterRead", OutsideWriteWindow::Withdrawal, Operation::Read}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
