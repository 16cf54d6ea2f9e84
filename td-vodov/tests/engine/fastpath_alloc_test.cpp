// The packet path allocates nothing once it runs: the transport and the tunnel device use their
// datagram and packet buffers again. Allocations are counted per thread by a replaced global
// operator new, so that other threads of the test (the event loop, the log) do not count.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "eventually.h"
#include "platform/kernelcontrol.h"
#include "qd/socket.h"
#include "tindrel/engine/bufferpool.h"
#include "tindrel/engine/iothreadset.h"
#include "tindrel/engine/mactundevice.h"
#include "tindrel/engine/sockettransport.h"

namespace {
thread_local std::uint64_t threadAllocations = 0;
}

// The replacements below pair malloc with free; the compiler cannot see that they are one family.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    ++threadAllocations;
    if (void* pointer = std::malloc(size != 0 ? size : 1)) {
        return pointer;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    ++threadAllocations;
    if (void* pointer = std::malloc(size != 0 ? size : 1)) {
        return pointer;
    }
    throw std::bad_alloc();
}
void operator delete(void* pointer) noexcept { std::free(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { std::free(pointer); }
void operator delete[](void* pointer) noexcept { std::free(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { std::free(pointer); }

namespace {

using namespace std::chrono_literals;
using QD::IOThreadSet;
using QD::IPv4Address;
using QD::PacketBuffer;
using QD::SocketTransport;
using QD::TransportAddress;
using QD::Test::eventually;

constexpr std::size_t kDatagramSize = 1314;  // a 1280-byte packet in a frame
constexpr int kWarmUp = 300;
constexpr int kCounted = 1000;

// A plain UDP socket on loopback that reads everything sent to it.
struct Sink {
    QD::Socket socket{AF_INET, SOCK_DGRAM, 0};
    std::uint16_t port = 0;
    Sink() {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(socket.fd(), reinterpret_cast<sockaddr*>(&local), sizeof(local));
        socklen_t length = sizeof(local);
        ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&local), &length);
        port = ntohs(local.sin_port);
        const int size = 4 * 1024 * 1024;
        ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
        ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
    // Reads what has arrived; returns the count.
    int drain() const {
        std::uint8_t bytes[2048];
        int n = 0;
        while (::recv(socket.fd(), bytes, sizeof(bytes), MSG_DONTWAIT) >= 0) {
            ++n;
        }
        return n;
    }
};

TransportAddress loopback(std::uint16_t port) { return TransportAddress(IPv4Address("127.0.0.1"), port); }

void sendOne(SocketTransport& transport, std::uint16_t port) {
    PacketBuffer buffer = transport.createSendBuffer(loopback(port), kDatagramSize);
    std::memset(buffer.data(), 0x5a, 16);
    transport.send(loopback(port), std::move(buffer));
}

TEST(FastPathAllocations, SendingFromAnyThreadReusesTheTransportsBuffers) {
    auto threads = std::make_shared<IOThreadSet>(1);
    SocketTransport transport(threads, 0);
    Sink sink;
    for (int i = 0; i < kWarmUp; ++i) {
        sendOne(transport, sink.port);
        sink.drain();
    }
    const std::uint64_t before = threadAllocations;
    int arrived = 0;
    for (int i = 0; i < kCounted; ++i) {
        sendOne(transport, sink.port);
        if (i % 100 == 0) {
            arrived += sink.drain();
        }
    }
    EXPECT_EQ(threadAllocations - before, 0u);
    // The datagrams went out: a send that dropped them would allocate nothing too.
    arrived += sink.drain();
    EXPECT_GT(arrived, 0);
    // A datagram larger than a pooled buffer still goes, in a buffer of its own.
    PacketBuffer big = transport.createSendBuffer(loopback(sink.port), 4000);
    EXPECT_EQ(big.length(), 4000u);
    EXPECT_EQ(big.capacity(), 4000u);
}

// The packet thread's own road: datagrams queued by a handler leave before the thread polls
// again, and neither the queueing, the batch send nor the receive path allocate.
TEST(FastPathAllocations, PacketThreadsSendAndReceiveWithoutAllocating) {
    auto threads = std::make_shared<IOThreadSet>(2);
    SocketTransport receiver(threads, 0);  // thread 1
    SocketTransport sender(threads, 0);    // thread 0

    std::atomic<int> received{0};
    std::atomic<std::uint64_t> receiveAllocations{0};
    std::uint64_t mark = 0;
    receiver.recv_callback_ = [&](const TransportAddress&, PacketBuffer packet) {
        const int n = received.load() + 1;
        if (n == kWarmUp) {
            mark = threadAllocations;
        } else if (n > kWarmUp) {
            receiveAllocations = threadAllocations - mark;
        }
        EXPECT_EQ(packet.length(), kDatagramSize);
        received = n;
    };

    // A pipe on the sender's thread: each byte written asks for a burst of 32 datagrams.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    std::atomic<int> bursts{0};
    std::atomic<std::uint64_t> sendAllocations{0};
    std::uint64_t sendMark = 0;
    const std::uint16_t to = receiver.port();
    threads->addFileDescriptor(fds[0], [&] {
        char byte;
        while (::read(fds[0], &byte, 1) == 1) {
            for (int i = 0; i < 32; ++i) {
                sendOne(sender, to);
            }
            const int n = bursts.load() + 1;
            if (n == 10) {
                sendMark = threadAllocations;
            } else if (n > 10) {
                sendAllocations = threadAllocations - sendMark;
            }
            bursts = n;
        }
    }, nullptr, true);
    threads->startThreads();

    const int total = kWarmUp + kCounted;
    int asked = 0;
    for (int burst = 0; burst * 32 < total; ++burst) {
        const int want = (burst + 1) * 32;
        const char byte = 1;
        ASSERT_EQ(::write(fds[1], &byte, 1), 1);
        ++asked;
        // One burst at a time, so that the receiver's socket never overflows.
        ASSERT_TRUE(eventually([&] { return bursts.load() == asked && received.load() >= std::min(want, total); }))
            << "bursts " << bursts.load() << " received " << received.load();
    }
    threads->stopThreads();
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_GT(received.load(), kWarmUp);
    EXPECT_EQ(receiveAllocations.load(), 0u);
    EXPECT_EQ(sendAllocations.load(), 0u);
}

// A stand-in for the tunnel descriptor, as in the tunnel device's tests.
struct FakeUtun {
    std::pair<QD::Socket, QD::Socket> pair = QD::Socket::socketPair(SOCK_SEQPACKET);
    FakeUtun() {
        QD::Platform::KernelControl::registerSocket(pair.first.fd(), QD::Platform::KernelControl::kTunnelControlName,
                                                    QD::Platform::KernelControl::Framing::EtherType);
    }
    ~FakeUtun() { QD::Platform::KernelControl::unregisterSocket(pair.first.fd()); }
    // Reads what has arrived; returns the count.
    int drain() const {
        std::uint8_t bytes[4096];
        int n = 0;
        while (::recv(pair.second.fd(), bytes, sizeof(bytes), MSG_DONTWAIT) >= 0) {
            ++n;
        }
        return n;
    }
};

TEST(FastPathAllocations, TunnelDeviceReusesItsPacketBuffers) {
    FakeUtun utun;
    auto threads = std::make_shared<IOThreadSet>(1);
    QD::MacTunDevice device(threads, nullptr);
    const auto writeOne = [&] {
        PacketBuffer packet = device.allocateSendBuffer(1280);
        std::memset(packet.data(), 0, 20);
        packet.data()[0] = 0x45;
        device.send(std::move(packet));
    };
    for (int i = 0; i < kWarmUp; ++i) {
        writeOne();
        utun.drain();
    }
    const std::uint64_t before = threadAllocations;
    int arrived = 0;
    for (int i = 0; i < kCounted; ++i) {
        writeOne();
        arrived += utun.drain();
    }
    EXPECT_EQ(threadAllocations - before, 0u);
    // Every packet reached the descriptor: a device that dropped them would allocate nothing too.
    EXPECT_EQ(arrived, kCounted);
}

TEST(BufferPool, SlotsAreMadeOnDemandReusedAndGivenBackFromAnyThread) {
    QD::BufferPool pool(2048, 2);
    EXPECT_EQ(pool.slotsMade(), 0u);
    {
        PacketBuffer a = pool.take(100);
        EXPECT_EQ(a.length(), 100u);
        EXPECT_EQ(a.capacity(), 100u);
        EXPECT_EQ(a.position(), 0u);
        PacketBuffer b = pool.take(2048);
        EXPECT_EQ(pool.slotsMade(), 2u);
        EXPECT_EQ(pool.slotsFree(), 0u);
        // Every slot out: a buffer of its own, which the pool never sees again.
        PacketBuffer c = pool.take(10);
        EXPECT_EQ(c.length(), 10u);
        EXPECT_EQ(pool.slotsMade(), 2u);
        // Larger than a slot, and empty.
        EXPECT_EQ(pool.take(2049).capacity(), 2049u);
        EXPECT_EQ(pool.take(0).length(), 0u);
        std::thread([moved = std::move(b)]() mutable { moved = PacketBuffer(); }).join();
        EXPECT_EQ(pool.slotsFree(), 1u);
        const std::uint8_t* first = a.data();
        a = PacketBuffer();
        EXPECT_EQ(pool.slotsFree(), 2u);
        // Given back last, taken first.
        EXPECT_EQ(pool.take(5).data(), first);
    }
    EXPECT_EQ(pool.slotsMade(), 2u);
    EXPECT_EQ(pool.slotsFree(), 2u);
}

// A buffer that outlives its pool still gives its slot back safely (the sanitizers watch).
TEST(BufferPool, ABufferMayOutliveThePool) {
    auto pool = std::make_unique<QD::BufferPool>(64, 4);
    PacketBuffer kept = pool->take(32);
    std::memset(kept.data(), 1, kept.length());
    pool.reset();
    // The bytes stay the buffer's own after the pool has gone.
    EXPECT_EQ(kept.data()[kept.length() - 1], 1);
    kept.data()[0] = 2;
    kept = PacketBuffer();
}

}  // namespace
