// The DNS proxy listening inside the userspace stack: clients beyond the control tunnel (packets
// put into the interface, replies taken from its output) and a client inside the stack, with the
// scripted DNS server or a scripted upstream socket on loopback.

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <lwip/udp.h>

#include "dnsproxytestutil.h"
#include "testdnsserver.h"
#include "testkit/ippackets.h"
#include "tindrel/engine/dnsproxy.h"
#include "tindrel/engine/lwipinterface.h"

namespace QD {
namespace {

using namespace DNSProxyTesting;
namespace IP = Testkit::IP;

// Kept as text as well, because the packet builder takes addresses as strings while the proxy and
// the interface take the parsed form.
constexpr const char* kControlText = "fc11:2233:4455:6677:8899:aabb:ccdd:eeff";
const IPv6Address kControl{kControlText};

// The two names have different addresses, so a reply shows which query it answers.
constexpr const char* kZone = R"(
a.test. 60 IN A 10.0.0.1
b.test. 60 IN A 10.0.0.2
)";

// A UDP datagram that the stack sent through the interface.
struct Sent {
    std::string destination;
    std::uint16_t port = 0;
    // Holds the DNS message only, without the IPv6 and UDP headers.
    Bytes payload;
};

class DNSProxyLWIPTest : public ::testing::Test {
protected:
    void SetUp() override {
        iface_ = std::make_unique<LWIPInterface>();
        iface_->addIPv6Address(kControl);
        // Runs with the core lock held, on whichever thread makes the stack send.
        iface_->setIPv6Handler([this](PacketBuffer&& packet) {
            const Bytes bytes(packet.data(), packet.data() + packet.length());
            // 48 is the 40-byte IPv6 header plus the 8-byte UDP header. Byte 6 is the next header
            // and offset 40 the source port, so only datagrams from port 53 are kept and other
            // traffic of the stack is ignored.
            if (bytes.size() < 48 || bytes[6] != IP::kUDP || IP::get16(bytes, 40) != 53) {
                return;
            }
            // inet_ntop writes the compressed form, such as fc11:2233:4455:6677::9, and the tests
            // compare with exactly that text.
            char text[64];
            ::inet_ntop(AF_INET6, &bytes[24], text, sizeof(text));
            std::lock_guard lock(mutex_);
            sent_.push_back({text, IP::get16(bytes, 42), Bytes(bytes.begin() + 48, bytes.end())});
        });
    }

    // The proxy goes before the interface it listens on. Both go before the members are destroyed,
    // since the interface's handler uses mutex_ and sent_, which are declared after it and would
    // otherwise be gone first.
    void TearDown() override {
        proxy_.reset();
        iface_.reset();
    }

    // Hands the stack a UDP datagram to the proxy, as the control tunnel does with received packets.
    void fromTunnel(const std::string& source, std::uint16_t port, const Bytes& payload) {
        Bytes packet = IP::udp6(source, kControlText, port, 53, payload);
        // The release function is empty because the vector owns the bytes. They live only until
        // this method returns, so the code relies on input() being finished with them by then.
        iface_->input(PacketBuffer(packet.data(), packet.size(), [](std::uint8_t*) {}));
    }

    std::vector<Sent> sent() {
        std::lock_guard lock(mutex_);
        return sent_;
    }

    bool waitForSent(std::size_t count) {
        // Each check calls sent(), which locks the mutex itself, so a caller must not hold it
        // while waiting.
        return stepped_.until([&] { return sent().size() >= count; });
    }

    // Declared first, so that the loop outlives the proxy that runs on it.
    SteppedLoop stepped_;
    std::unique_ptr<LWIPInterface> iface_;
    std::unique_ptr<DNSProxy> proxy_;
    std::mutex mutex_;
    std::vector<Sent> sent_;
};

// A UDP endpoint inside the stack on the control address.
class StackClient {
public:
    explicit StackClient(std::uint16_t port) {
        const ip_addr_t local = LWIPInterface::toLWIPAddress(kControl);
        LWIPCoreLock core;
        pcb_ = udp_new_ip_type(IPADDR_TYPE_V6);
        // Shares the control address with the proxy and differs only in the port, so its queries
        // and replies stay inside the stack.
        udp_bind(pcb_, &local, port);
        udp_recv(pcb_, &StackClient::received, this);
    }
    ~StackClient() {
        LWIPCoreLock core;
        udp_remove(pcb_);
    }
    void send(const Bytes& bytes) {
        const ip_addr_t proxy = LWIPInterface::toLWIPAddress(kControl);
        LWIPCoreLock core;
        // PBUF_TRANSPORT leaves room in front for the headers. udp_sendto does not take the buffer
        // over, so it is freed here afterwards.
        struct pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(bytes.size()), PBUF_RAM);
        pbuf_take(p, bytes.data(), static_cast<u16_t>(bytes.size()));
        udp_sendto(pcb_, p, &proxy, 53);
        pbuf_free(p);
    }
    std::vector<Bytes> replies() {
        std::lock_guard lock(mutex_);
        return replies_;
    }

private:
    static void received(void* arg, struct udp_pcb*, struct pbuf* p, const ip_addr_t*, u16_t port) {
        auto* self = static_cast<StackClient*>(arg);
        Bytes bytes(p->tot_len);
        pbuf_copy_partial(p, bytes.data(), p->tot_len, 0);
        // Freed before the port is checked, so that ignored datagrams do not leak their buffer.
        // The port is the sender's, and only replies from 53 are kept.
        pbuf_free(p);
        if (port == 53) {
            std::lock_guard lock(self->mutex_);
            self->replies_.push_back(std::move(bytes));
        }
    }
    struct udp_pcb* pcb_ = nullptr;
    std::mutex mutex_;
    std::vector<Bytes> replies_;
};

TEST_F(DNSProxyLWIPTest, ClientsWithCollidingIdsOnBothSidesOfTheStackGetTheirOwnReplies) {
    QD::Test::TestDNSServer server(kZone);
    proxy_ = std::make_unique<DNSProxy>(kControl, IPv4Address(server.address()), true, stepped_.loop);
    StackClient inside(4000);

    // These two queries share both id and port and differ in the source address; the third comes
    // from inside with the same id. The proxy has to tell all three apart.
    fromTunnel("fc11:2233:4455:6677::9", 5300, dnsQuery(0x7777, "a.test"));
    fromTunnel("fc11:2233:4455:6677::a", 5300, dnsQuery(0x7777, "b.test"));
    inside.send(dnsQuery(0x7777, "b.test"));

    ASSERT_TRUE(waitForSent(2));
    ASSERT_TRUE(stepped_.until([&] { return inside.replies().size() == 1; }));
    auto replies = sent();
    // Exactly two, so the reply to the inside client did not also leave through the interface.
    ASSERT_EQ(replies.size(), 2u);
    // The replies may arrive in either order. Sorting by address text puts ::9 before ::a, because
    // digits sort before letters.
    std::sort(replies.begin(), replies.end(), [](const Sent& a, const Sent& b) { return a.destination < b.destination; });
    EXPECT_EQ(replies[0].destination, "fc11:2233:4455:6677::9");
    EXPECT_EQ(replies[0].port, 5300);
    EXPECT_EQ(idOf(replies[0].payload), 0x7777);
    EXPECT_EQ(questionOf(replies[0].payload), "a.test");
    EXPECT_EQ(lastAddressOf(replies[0].payload), "10.0.0.1");
    EXPECT_EQ(replies[1].destination, "fc11:2233:4455:6677::a");
    EXPECT_EQ(replies[1].port, 5300);
    EXPECT_EQ(idOf(replies[1].payload), 0x7777);
    EXPECT_EQ(lastAddressOf(replies[1].payload), "10.0.0.2");

    const Bytes reply = inside.replies()[0];
    EXPECT_EQ(idOf(reply), 0x7777);
    EXPECT_EQ(lastAddressOf(reply), "10.0.0.2");
    // Each query was forwarded, including both for b.test.
    EXPECT_EQ(server.queries().size(), 3u);
}

TEST_F(DNSProxyLWIPTest, DatagramsInSeveralStackBuffersAreForwardedWhole) {
    std::unique_ptr<UdpEndpoint> upstream;
    std::string address;
    // Port 53 may be taken on a given loopback address, so up to 20 random ones are tried. A
    // failed bind resets the pointer, which keeps the loop going.
    for (int attempt = 0; attempt < 20 && !upstream; ++attempt) {
        address = randomLoopback();
        upstream = std::make_unique<UdpEndpoint>(address, 53);
        if (!upstream->bound()) {
            upstream.reset();
        }
    }
    ASSERT_TRUE(upstream);
    proxy_ = std::make_unique<DNSProxy>(kControl, IPv4Address(address), true, stepped_.loop);

    // Longer than one of the stack's packet buffers (2048 bytes), so it arrives as a chain.
    Bytes query = dnsQuery(0x0A0B, "chain.test");
    query.resize(3000);
    // The header and question for chain.test take 12 + 12 + 4 = 28 bytes, so filling from offset
    // 30 leaves them intact. The values vary with the position, starting with 330 mod 256 = 74, so
    // damaged content shows up.
    for (std::size_t i = 30; i < query.size(); ++i) {
        query[i] = static_cast<std::uint8_t>(i * 11);
    }
    fromTunnel("fc11:2233:4455:6677::9", 5301, query);
    auto forwarded = stepped_.receive(*upstream);
    ASSERT_TRUE(forwarded);
    ASSERT_EQ(forwarded->size(), query.size());
    // The first two bytes are the DNS id, which the proxy may replace on the way upstream, so they
    // are left out.
    EXPECT_TRUE(std::equal(forwarded->begin() + 2, forwarded->end(), query.begin() + 2));

    // Built from the forwarded bytes, so it carries the id that the proxy used upstream. The
    // client must nevertheless get its own 0x0A0B back.
    Bytes reply = asReply(*forwarded);
    reply.resize(1000);
    upstream->reply(reply);
    ASSERT_TRUE(waitForSent(1));
    const Sent answer = sent()[0];
    EXPECT_EQ(answer.destination, "fc11:2233:4455:6677::9");
    EXPECT_EQ(answer.port, 5301);
    ASSERT_EQ(answer.payload.size(), reply.size());
    EXPECT_EQ(idOf(answer.payload), 0x0A0B);
    EXPECT_TRUE(std::equal(answer.payload.begin() + 2, answer.payload.end(), reply.begin() + 2));

    // A second reply to the same query finds its id free; the next query's reply follows.
    upstream->reply(reply);
    fromTunnel("fc11:2233:4455:6677::9", 5301, dnsQuery(0x0C0D, "next.test"));
    auto next = stepped_.receive(*upstream);
    ASSERT_TRUE(next);
    upstream->reply(asReply(*next));
    ASSERT_TRUE(waitForSent(2));
    // Gives a wrongly relayed duplicate time to appear before the exact count is checked.
    stepped_.runFor(20ms);
    const auto all = sent();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(idOf(all[1].payload), 0x0C0D);
}

TEST_F(DNSProxyLWIPTest, AnAddressAndPortTakenInsideTheStackFailsTheConstruction) {
    proxy_ = std::make_unique<DNSProxy>(kControl, IPv4Address("127.0.0.1"), true, stepped_.loop);
    try {
        DNSProxy second(kControl, IPv4Address("127.0.0.1"), true, stepped_.loop);
        ADD_FAILURE() << "constructed";
    } catch (const std::runtime_error& error) {
        // The conflict arises inside the stack, yet the message has to carry the system's wording
        // for an address in use.
        EXPECT_EQ(std::string(error.what()), "DNSProxy: Failed to bind local socket: Address already in use");
    }
    // Once the first proxy is gone its endpoint is free again.
    proxy_.reset();
    // The new proxy is constructed before the assignment would release an old one, so without the
    // reset above this would fail like the second proxy.
    EXPECT_NO_THROW(proxy_ = std::make_unique<DNSProxy>(kControl, IPv4Address("127.0.0.1"), true, stepped_.loop));
}

}  // namespace
}  // namespace QD
