/*
 * Exercises LWIPInterface against the running stack, without a network. Outgoing packets start in
 * sendUdp or output, pass through the stack's netif on the calling thread and end in the IPv6
 * handler, which capture makes record them in captured_. Incoming packets are built by udpPacket,
 * handed to input and end in a UdpSink bound inside the stack. Errors from the handler and from
 * stack assertions are looked for in the log and in what the event loop throws. The stack's UDP
 * sockets are created and removed under LWIPCoreLock, and are gone before the interface is
 * destroyed.
 */
#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <lwip/udp.h>

#include "testkit/lwiptestkit.h"
#include "qd/log.h"
#include "tindrel/engine/lwipinterface.h"

namespace QD {
namespace {

using namespace std::chrono_literals;

// The interface owns kControl. Nothing in the stack owns kPeer, so datagrams sent there leave
// through the handler instead of being delivered locally.
const IPv6Address kControl{"fc11:2233:4455:6677:8899:aabb:ccdd:eeff"};
const IPv6Address kPeer{"fc11:2233:4455:6677::9"};

// An IPv6 packet carrying one UDP datagram, checksum included.
std::vector<std::uint8_t> udpPacket(const IPv6Address& source, const IPv6Address& destination,
                                    std::uint16_t source_port, std::uint16_t destination_port,
                                    std::string_view payload) {
    // The length covers the UDP header and the payload: "hello, stack" has 12 bytes, so udp_length
    // is 20 and the packet 60 bytes. The field is 16 bits wide, so a payload may have at most
    // 65,527 bytes.
    const std::size_t udp_length = 8 + payload.size();
    std::vector<std::uint8_t> packet(40 + udp_length, 0);
    packet[0] = 0x60;
    packet[4] = static_cast<std::uint8_t>(udp_length >> 8);
    packet[5] = static_cast<std::uint8_t>(udp_length);
    packet[6] = 17;
    packet[7] = 64;
    std::memcpy(&packet[8], source.data(), 16);
    std::memcpy(&packet[24], destination.data(), 16);
    std::uint8_t* udp = &packet[40];
    udp[0] = static_cast<std::uint8_t>(source_port >> 8);
    udp[1] = static_cast<std::uint8_t>(source_port);
    udp[2] = static_cast<std::uint8_t>(destination_port >> 8);
    udp[3] = static_cast<std::uint8_t>(destination_port);
    udp[4] = static_cast<std::uint8_t>(udp_length >> 8);
    udp[5] = static_cast<std::uint8_t>(udp_length);
    std::memcpy(udp + 8, payload.data(), payload.size());

    // One's complement sum over big-endian 16-bit words. The checksum field is still zero from the
    // vector's initialisation, as the sum requires.
    std::uint32_t sum = 0;
    auto add = [&sum](const std::uint8_t* bytes, std::size_t size) {
        for (std::size_t i = 0; i < size; i += 2) {
            sum += static_cast<std::uint32_t>(bytes[i]) << 8;
            // An odd last byte counts as the high half of a word whose low half is zero.
            if (i + 1 < size) {
                sum += bytes[i + 1];
            }
        }
    };
    // The pseudo-header comes first: both addresses, which lie next to each other at bytes 8 to
    // 39, then the UDP length and the protocol number 17.
    add(&packet[8], 32);
    sum += static_cast<std::uint32_t>(udp_length) + 17;
    add(udp, udp_length);
    // Folding can itself carry, hence a loop: 0x2FFFF becomes 0x10001, then 0x0002, and the
    // checksum is 0xFFFD.
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    std::uint16_t checksum = static_cast<std::uint16_t>(~sum);
    // In UDP a zero field means that no checksum was computed, which IPv6 does not normally
    // accept. 0xFFFF is the other form of zero in one's complement, so the receiver's sum still
    // works out.
    if (checksum == 0) {
        checksum = 0xFFFF;
    }
    udp[6] = static_cast<std::uint8_t>(checksum >> 8);
    udp[7] = static_cast<std::uint8_t>(checksum);
    return packet;
}

// What the interface hands to its IPv6 handler.
struct Captured {
    std::vector<std::uint8_t> bytes;
    // Kept for comparing addresses only: the buffer may be gone once the handler has returned, so
    // it must not be read through. The contents are in bytes.
    const std::uint8_t* data = nullptr;
    std::size_t capacity = 0;
    std::size_t position = 0;
};

// Gives each test a fresh interface that owns kControl. No handler is set here; a test that looks
// at outgoing packets calls capture or sets its own.
class LWIPInterfaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        iface_ = std::make_unique<LWIPInterface>();
        iface_->addIPv6Address(kControl);
    }
    void TearDown() override {
        // The socket exists only if the test called sendUdp. The lock's scope ends before the
        // interface is destroyed below.
        if (udp_ != nullptr) {
            LWIPCoreLock core;
            udp_remove(udp_);
        }
        iface_.reset();
    }

    // Records what the test's own thread sends; the stack's thread sends reports of its own
    // (multicast listener reports) at times of its choosing.
    void capture() {
        // The thread id is taken when capture is called, so the thread that calls it must also be
        // the one that sends. Stray reports would otherwise upset the exact counts that tests
        // expect of captured_.
        iface_->setIPv6Handler([this, self = std::this_thread::get_id()](PacketBuffer&& packet) {
            if (std::this_thread::get_id() != self) {
                return;
            }
            Captured c;
            c.bytes.assign(packet.data(), packet.data() + packet.length());
            c.data = packet.data();
            c.capacity = packet.capacity();
            c.position = packet.position();
            captured_.push_back(std::move(c));
        });
    }

    // Sends `p` as a UDP datagram from the control address to kPeer; the handler runs before the
    // call returns (the caller holds the core lock, as every sender through the stack does).
    err_t sendUdp(struct pbuf* p) {
        LWIPCoreLock core;
        // Created on first use and kept, so later sends in the same test come from the same port,
        // 4000.
        if (udp_ == nullptr) {
            udp_ = udp_new_ip_type(IPADDR_TYPE_V6);
            const ip_addr_t local = LWIPInterface::toLWIPAddress(kControl);
            udp_bind(udp_, &local, 4000);
        }
        const ip_addr_t peer = LWIPInterface::toLWIPAddress(kPeer);
        const err_t result = udp_sendto(udp_, p, &peer, 5000);
        // udp_sendto leaves the caller's reference alone, so it is dropped here whatever the
        // result. A test must not touch `p` after this call.
        pbuf_free(p);
        return result;
    }

    // Calls the interface's IPv6 output as the stack does.
    err_t output(struct pbuf* p) {
        LWIPCoreLock core;
        ip6_addr_t next_hop;
        std::memcpy(next_hop.addr, kPeer.data(), 16);
        // The copy above fills only the address words of an uninitialised struct; the zone has to
        // be set separately.
        ip6_addr_clear_zone(&next_hop);
        struct netif* netif = iface_->lwipNetif();
        // The output function does not take over `p`; the caller still has to free it.
        return netif->output_ip6(netif, p, &next_hop);
    }

    std::unique_ptr<LWIPInterface> iface_;
    struct udp_pcb* udp_ = nullptr;
    std::vector<Captured> captured_;  // written under the core lock
};

// The thread count is taken while the fixture's interface exists, then compared after that one is
// gone and two others have come. A thread per interface would raise it by one.
TEST_F(LWIPInterfaceTest, OneStackThreadWhateverInterfacesComeAndGo) {
    const int threads = TestKit::threadCount();
    iface_.reset();
    auto second = std::make_unique<LWIPInterface>();
    auto third = std::make_unique<LWIPInterface>();
    EXPECT_EQ(TestKit::threadCount(), threads);
    EXPECT_NE(second->lwipNetif()->num, third->lwipNetif()->num);
    // The netif name is two characters without a terminating zero, so the length must be given.
    EXPECT_EQ(std::string(second->lwipNetif()->name, 2), "TD");
    EXPECT_EQ(second->lwipNetif()->mtu, 1280);
}

// SetUp has already added kControl, so this is the second time. Every slot that is not invalid
// counts, which would also reveal an address the stack had made up itself.
TEST_F(LWIPInterfaceTest, AddingAnAddressTwiceKeepsOnePreferredCopy) {
    iface_->addIPv6Address(kControl);
    struct netif* netif = iface_->lwipNetif();
    int copies = 0;
    LWIPCoreLock core;
    for (int i = 0; i < LWIP_IPV6_NUM_ADDRESSES; ++i) {
        if (!ip6_addr_isinvalid(netif_ip6_addr_state(netif, i))) {
            ++copies;
            EXPECT_EQ(netif_ip6_addr_state(netif, i), IP6_ADDR_PREFERRED);
            EXPECT_EQ(std::memcmp(netif_ip6_addr(netif, i)->addr, kControl.data(), 16), 0);
        }
    }
    EXPECT_EQ(copies, 1);  // and no link-local address
}

// PBUF_TRANSPORT reserves room in front of the payload, so the stack can write its headers into
// the same pbuf and the packet stays in one piece.
TEST_F(LWIPInterfaceTest, SinglePbufReachesHandlerWithoutCopy) {
    capture();
    const std::string payload = TestKit::pattern(1000, 1);
    struct pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(payload.size()), PBUF_RAM);
    ASSERT_NE(p, nullptr);
    std::memcpy(p->payload, payload.data(), payload.size());
    // Taken before the send, which frees the pbuf. Only the address is used afterwards.
    const auto* payload_start = static_cast<const std::uint8_t*>(p->payload);
    ASSERT_EQ(sendUdp(p), ERR_OK);

    ASSERT_EQ(captured_.size(), 1u);
    const Captured& c = captured_[0];
    ASSERT_EQ(c.bytes.size(), 40 + 8 + payload.size());
    EXPECT_EQ(c.capacity, c.bytes.size());
    EXPECT_EQ(c.position, 0u);
    EXPECT_EQ(c.data + 48, payload_start);  // the stack's own bytes, headers in front
    EXPECT_EQ(c.bytes[0] >> 4, 6);
    EXPECT_EQ(c.bytes[6], 17);
    EXPECT_EQ(c.bytes[7], 255);  // hop limit of packets the stack originates
    EXPECT_EQ(std::memcmp(&c.bytes[8], kControl.data(), 16), 0);
    EXPECT_EQ(std::memcmp(&c.bytes[24], kPeer.data(), 16), 0);
    EXPECT_EQ(std::string(c.bytes.begin() + 48, c.bytes.end()), payload);
}

// The 48 header bytes and the 1100 payload bytes reach the interface as two linked pbufs. The
// handler must see 1148 bytes in a row, with the capacity no larger than that.
TEST_F(LWIPInterfaceTest, ChainReachesHandlerAsOneContiguousCopy) {
    capture();
    const std::string payload = TestKit::pattern(1100, 2);
    // No room for headers: the stack puts them in a pbuf of their own in front.
    struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(payload.size()), PBUF_RAM);
    ASSERT_NE(p, nullptr);
    std::memcpy(p->payload, payload.data(), payload.size());
    ASSERT_EQ(sendUdp(p), ERR_OK);

    ASSERT_EQ(captured_.size(), 1u);
    const Captured& c = captured_[0];
    ASSERT_EQ(c.bytes.size(), 48 + payload.size());
    EXPECT_EQ(c.capacity, c.bytes.size());
    EXPECT_EQ(c.position, 0u);
    EXPECT_EQ(std::string(c.bytes.begin() + 48, c.bytes.end()), payload);
}

TEST_F(LWIPInterfaceTest, ChainsUpTo2048BytesPassLongerOnesAreDropped) {
    capture();
    struct Case {
        u16_t first;
        u16_t second;
        bool delivered;
    };
    // The sums are 2048, 2049 and 5500, so the first two cases sit on either side of the limit.
    for (const Case& c : {Case{1280, 768, true}, Case{1280, 769, false}, Case{1500, 4000, false}}) {
        SCOPED_TRACE(c.first + c.second);
        captured_.clear();
        struct pbuf* head = pbuf_alloc(PBUF_RAW, c.first, PBUF_RAM);
        struct pbuf* tail = pbuf_alloc(PBUF_RAW, c.second, PBUF_RAM);
        ASSERT_TRUE(head != nullptr && tail != nullptr);
        const std::string bytes = TestKit::pattern(c.first + c.second, 3);
        std::memcpy(head->payload, bytes.data(), c.first);
        std::memcpy(tail->payload, bytes.data() + c.first, c.second);
        // pbuf_cat hands the reference to tail over to head, so freeing head at the end releases
        // both.
        pbuf_cat(head, tail);

        EXPECT_EQ(output(head), ERR_OK);  // the stack sees success either way
        if (c.delivered) {
            ASSERT_EQ(captured_.size(), 1u);
            EXPECT_EQ(std::string(captured_[0].bytes.begin(), captured_[0].bytes.end()), bytes);
        } else {
            EXPECT_TRUE(captured_.empty());
        }
        pbuf_free(head);
    }
}

// An exception must not unwind through the stack's C code. The interface has to catch it, log it
// as a warning and still report success to the sender.
TEST_F(LWIPInterfaceTest, HandlerErrorsAreLoggedOnceAndNeverReachTheStack) {
    TestKit::LogCapture log;
    int calls = 0;
    iface_->setIPv6Handler([&calls, self = std::this_thread::get_id()](PacketBuffer&&) {
        if (std::this_thread::get_id() != self) {
            return;
        }
        ++calls;
        throw std::runtime_error("tunnel refused the packet");
    });
    // The payload is cleared because pbuf_alloc leaves it uninitialised.
    struct pbuf* p = pbuf_alloc(PBUF_TRANSPORT, 10, PBUF_RAM);
    ASSERT_NE(p, nullptr);
    std::memset(p->payload, 0, 10);
    EXPECT_EQ(sendUdp(p), ERR_OK);
    EXPECT_EQ(calls, 1);  // not retried
    EXPECT_EQ(log.messages("Warning"), std::vector<std::string>{"LWIPInterface: tunnel refused the packet"});

    // Back to the handler that drops: nothing is called, nothing is logged.
    iface_->setIPv6Handler(nullptr);
    p = pbuf_alloc(PBUF_TRANSPORT, 10, PBUF_RAM);
    ASSERT_NE(p, nullptr);
    std::memset(p->payload, 0, 10);
    EXPECT_EQ(sendUdp(p), ERR_OK);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(log.messages("Warning").size(), 1u);
}

// Runs the event loop until a critical error comes out of it.
std::string criticalFromLoop() {
    // The condition is never true, so the loop ends by an exception or after five seconds. The
    // text returned in the second case makes the caller's comparison fail with a readable message.
    try {
        TestKit::runLoopUntil([] { return false; }, 5s);
    } catch (const Log::CriticalError& error) {
        return error.message;
    }
    return "<no critical error>";
}

// The error is raised inside the send but must come out later, from the event loop. The single log
// entry shows that carrying it over does not log it again.
TEST_F(LWIPInterfaceTest, CriticalErrorOfTheHandlerEndsTheNodeThroughTheEventLoop) {
    TestKit::LogCapture log;
    iface_->setIPv6Handler([self = std::this_thread::get_id()](PacketBuffer&&) {
        if (std::this_thread::get_id() == self) {
            QD_LOG(Log::Critical, "control tunnel is gone");
        }
    });
    struct pbuf* p = pbuf_alloc(PBUF_TRANSPORT, 10, PBUF_RAM);
    ASSERT_NE(p, nullptr);
    std::memset(p->payload, 0, 10);
    EXPECT_EQ(sendUdp(p), ERR_OK);  // returned normally through the stack
    EXPECT_EQ(criticalFromLoop(), "control tunnel is gone");
    EXPECT_EQ(log.messages("Critical"), std::vector<std::string>{"control tunnel is gone"});
}

// The value 0x7F is no pbuf type, so pbuf_alloc runs into its own assertion. Each failure must be
// logged once and surface once from the loop, whichever thread it happened on.
TEST_F(LWIPInterfaceTest, FailedStackAssertionsEndTheNodeThroughTheEventLoop) {
    TestKit::LogCapture log;
    const auto bogus = static_cast<pbuf_type>(0x7F);
    // On a thread of ours.
    EXPECT_EQ(pbuf_alloc(PBUF_RAW, 10, bogus), nullptr);  // the hook returned into the stack
    EXPECT_EQ(criticalFromLoop(), "LWIP assertion failed: pbuf_alloc: erroneous type");

    // On the stack's thread: the hook returns there and the thread goes on.
    tcpip_callback([](void*) { pbuf_alloc(PBUF_RAW, 10, static_cast<pbuf_type>(0x7F)); }, nullptr);
    EXPECT_EQ(criticalFromLoop(), "LWIP assertion failed: pbuf_alloc: erroneous type");
    // The callback gets a pointer to this local, so the test must not leave before it has run;
    // passStackThread waits for that.
    std::atomic<bool> alive{false};
    tcpip_callback([](void* arg) { static_cast<std::atomic<bool>*>(arg)->store(true); }, &alive);
    TestKit::passStackThread();
    EXPECT_TRUE(alive.load());

    EXPECT_EQ(log.messages("Critical"),
              (std::vector<std::string>{"LWIP assertion failed: pbuf_alloc: erroneous type",
                                        "LWIP assertion failed: pbuf_alloc: erroneous type"}));
}

// A UDP receiver inside the stack that keeps the last payload and counts datagrams. The stack
// holds a pointer to the object, so it must stay where it is; the destructor takes the socket away
// under the core lock, after which no callback can reach it.
class UdpSink {
public:
    explicit UdpSink(std::uint16_t port) {
        LWIPCoreLock core;
        pcb_ = udp_new_ip_type(IPADDR_TYPE_V6);
        const ip_addr_t local = LWIPInterface::toLWIPAddress(kControl);
        udp_bind(pcb_, &local, port);
        udp_recv(pcb_, &UdpSink::received, this);
    }
    ~UdpSink() {
        LWIPCoreLock core;
        udp_remove(pcb_);
    }
    std::atomic<int> count{0};
    std::string last;  // core lock

private:
    // The stack calls this with the core lock held and hands over `p`, which must be freed here.
    // The payload may be spread over a chain, hence tot_len and pbuf_copy_partial. The count goes
    // up last, when the payload is already in place.
    static void received(void* arg, struct udp_pcb*, struct pbuf* p, const ip_addr_t*, u16_t) {
        auto* self = static_cast<UdpSink*>(arg);
        self->last.assign(p->tot_len, '\0');
        pbuf_copy_partial(p, self->last.data(), p->tot_len, 0);
        pbuf_free(p);
        self->count.fetch_add(1);
    }
    struct udp_pcb* pcb_ = nullptr;
};

TEST_F(LWIPInterfaceTest, InputTakesThePacketFromItsFirstByteWhateverThePosition) {
    UdpSink sink(7000);
    auto packet = udpPacket(kPeer, kControl, 5000, 7000, "hello, stack");
    // The vector owns the bytes, so the buffer's deleter does nothing.
    PacketBuffer buffer(packet.data(), packet.size(), [](std::uint8_t*) {});
    // Position 40 is just past the IPv6 header. Had input started there, the stack would see a UDP
    // header where an IP version belongs, and the sink would get nothing.
    buffer.setPosition(40);
    iface_->input(std::move(buffer));
    std::string last;
    // Text and count are read under one lock, so they belong to the same datagram.
    ASSERT_TRUE(TestKit::runLoopUntil([&] {
        LWIPCoreLock core;
        last = sink.last;
        return sink.count.load() == 1;
    }));
    EXPECT_EQ(last, "hello, stack");
}

// The count must match exactly: UDP does not resend, so one packet dropped on the way in would
// show.
TEST_F(LWIPInterfaceTest, BurstOfInputFromAnotherThreadIsNotDropped) {
    // Far more packets than the stack's message box holds, as fast as one thread can feed them.
    constexpr int kPackets = 3000;
    UdpSink sink(7001);
    const auto packet = udpPacket(kPeer, kControl, 5000, 7001, TestKit::pattern(1200, 4));
    std::thread feeder([&] {
        for (int i = 0; i < kPackets; ++i) {
            // This copy lives for one turn of the loop, so the test relies on input being done
            // with the bytes when it returns.
            std::vector<std::uint8_t> copy = packet;
            iface_->input(PacketBuffer(copy.data(), copy.size(), [](std::uint8_t*) {}));
        }
    });
    feeder.join();
    // The feeder is finished, so everything it queued lies ahead of this point on the stack's
    // thread and the count is final.
    TestKit::passStackThread();
    EXPECT_EQ(sink.count.load(), kPackets);
}

// Comparing raw bytes checks that addresses are stored in network order, whatever the byte order
// of the host.
TEST(LWIPAddressTest, ConvertsBothFamilies) {
    const ip_addr_t v4 = LWIPInterface::toLWIPAddress(IPv4Address{"192.0.2.7"});
    EXPECT_TRUE(IP_IS_V4_VAL(v4));
    const std::uint8_t v4_bytes[] = {192, 0, 2, 7};
    EXPECT_EQ(std::memcmp(&ip_2_ip4(&v4)->addr, v4_bytes, 4), 0);

    const IPv6Address control{"fc00:1:2:3:4:5:6:7"};
    const ip_addr_t v6 = LWIPInterface::toLWIPAddress(control);
    EXPECT_TRUE(IP_IS_V6_VAL(v6));
    EXPECT_EQ(std::memcmp(ip_2_ip6(&v6)->addr, control.data(), 16), 0);
    EXPECT_FALSE(ip6_addr_has_zone(ip_2_ip6(&v6)));
}

}  // namespace
}  // namespace QD
