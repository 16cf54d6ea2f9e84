// The control tunnel of a node with a recording transport and tunnel device: the control address,
// the routing of IPv6 packets that the local side sends to the orchestrator peers (opened by
// scripted orchestrators), and the checks and delivery of messages that peers deliver, into the
// userspace stack on a client and to the tunnel device on the orchestrator role.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lwip/udp.h>

#include "testkit/ippackets.h"
#include "testkit/logcapture.h"
#include "testkit/lwiptestkit.h"
#include "testkit/testnode.h"
#include "testkit/wirenode.h"

namespace {

using namespace std::chrono_literals;
using namespace QD::Testkit;
using namespace QD::Testkit::IP;
using QD::ControlTunnel;
using QD::IPv6Address;
using QD::Node;
using QD::PacketBuffer;
using QD::TransportAddress;
using QD::Protocol::MsgType;

// The control addresses of the test network (network id 0a0b0c0d0e0f1011).
std::string controlAddress(std::uint64_t node) {
    // The id prints as 16 hex digits, cut here into four groups that fill the low 64 bits. Node
    // 0x21 prints as 0000000000000021 and gives fc0b:0c0d:0e0f:1011:0000:0000:0000:0021; the
    // leading 0a of the network id gives way to fc.
    const std::string id = nodeId(node).toString();
    return "fc0b:0c0d:0e0f:1011:" + id.substr(0, 4) + ":" + id.substr(4, 4) + ":" + id.substr(8, 4) + ":" +
           id.substr(12, 4);
}

// Wraps the vector's memory without handing over ownership, so the vector must outlive each use of
// the buffer. The non-const reference keeps temporaries from being passed by mistake.
PacketBuffer borrow(Bytes& bytes) { return PacketBuffer(bytes.data(), bytes.size(), nullptr); }

// A UDP port of the userspace stack that keeps the payloads it receives.
class UDPSink {
public:
    // lwIP's raw UDP calls are not thread-safe, so the socket is set up under the core lock. The
    // callback gets `this`, which is why the object must stay where it is and copying is deleted.
    explicit UDPSink(std::uint16_t port) {
        QD::LWIPCoreLock core;
        pcb_ = udp_new_ip_type(IPADDR_TYPE_V6);
        udp_bind(pcb_, IP6_ADDR_ANY, port);
        udp_recv(pcb_, &UDPSink::receive, this);
    }
    // Removing the socket under the core lock means that no callback can be running, or start
    // later, with a dangling pointer to this object.
    ~UDPSink() {
        QD::LWIPCoreLock core;
        udp_remove(pcb_);
    }
    UDPSink(const UDPSink&) = delete;
    UDPSink& operator=(const UDPSink&) = delete;

    // Returns a copy made under the mutex, because the stack may append from its own thread while
    // a test reads.
    std::vector<std::string> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    // lwIP hands the buffer over to this callback, which has to free it. A payload can span
    // several chained buffers, so the copy uses tot_len, the length of the whole chain, and is
    // done before the free.
    static void receive(void* arg, struct udp_pcb*, struct pbuf* p, const ip_addr_t*, u16_t) {
        auto* self = static_cast<UDPSink*>(arg);
        std::string payload(p->tot_len, '\0');
        pbuf_copy_partial(p, payload.data(), p->tot_len, 0);
        pbuf_free(p);
        std::lock_guard lock(self->mutex_);
        self->received_.push_back(std::move(payload));
    }

    struct udp_pcb* pcb_ = nullptr;
    std::mutex mutex_;
    std::vector<std::string> received_;
};

TEST(ControlTunnelAddress, BuiltFromNetworkIdAndNodeIdOnce) {
    QD::Test::ManualClock clock;
    QD::EventLoop loop{clock};
    auto threads = std::make_shared<QD::IOThreadSet>(2, &loop);
    auto tun = std::make_unique<FakeTunDevice>();
    // Taken before the device is moved into the node, since `tun` is empty afterwards. The
    // reference stays valid as long as the node keeps the device.
    FakeTunDevice& device = *tun;
    auto node = Node::create<TestEndpointInterface>(
        Node::Role::Orchestrator, threads, std::make_unique<FakeTransport>(), std::move(tun),
        std::make_unique<FakeIdentity>(QD::Protocol::NodeId("1112131415161718"),
                                       QD::Protocol::NodeId("0102030405060708"), 0),
        loop);
    ControlTunnel& tunnel = node->controlTunnel();
    // The orchestrator role starts at construction and gives the address to the system.
    EXPECT_TRUE(tunnel.started());
    // The second id, 0102030405060708, gives the high half with its first byte replaced by fc, and
    // the first id gives the low half unchanged.
    EXPECT_EQ(tunnel.address(), IPv6Address("fc02:0304:0506:0708:1112:1314:1516:1718"));
    EXPECT_TRUE(tunnel.prefix().contains(IPv6Address("fc02:0304:0506:0708::")));
    // The prefix covers exactly the high 64 bits: every node part is inside, while a last network
    // group of 0709 instead of 0708 is outside.
    EXPECT_TRUE(tunnel.prefix().contains(IPv6Address("fc02:0304:0506:0708:ffff:ffff:ffff:ffff")));
    EXPECT_FALSE(tunnel.prefix().contains(IPv6Address("fc02:0304:0506:0709::1")));
    EXPECT_EQ(tunnel.prefix().maskHigh(), ~std::uint64_t{0});
    EXPECT_EQ(tunnel.prefix().maskLow(), 0u);
    // The tunnel is already running, so this second start must not register the address again; the
    // device still lists it once.
    tunnel.start();
    EXPECT_EQ(device.ipv6Addresses(), std::vector<IPv6Address>{tunnel.address()});
    EXPECT_EQ(ControlTunnel::kAllOrchestrators, IPv6Address("ff02::1"));
}

// A client whose orchestrators are two scripted nodes with sessions.
class ControlTunnelTest : public ::testing::Test {
protected:
    static constexpr std::uint64_t kNode = 0x21;
    static constexpr std::uint64_t kFirst = 0x91;
    static constexpr std::uint64_t kSecond = 0x92;

    // The orchestrators have to be known to the node before sessions with them are established,
    // and the tests need both sessions to open what the tunnel sends. The log is cleared last, so
    // that tests expecting no lines see only what they cause themselves.
    void SetUp() override {
        advance(loop, clock, 0s);
        node = std::make_unique<TestNode>(loop, Node::Role::Client, nodeId(kNode), 0, TestNode::Transport::Fake);
        // Unlike the orchestrator role, a client has no running tunnel after construction, and its
        // address is still the default one.
        EXPECT_FALSE(tunnel().started());
        EXPECT_EQ(tunnel().address(), IPv6Address());
        node->node().setOrchestrators({first.meta(true, kFirstAddress), second.meta(true, kSecondAddress)});
        ASSERT_TRUE(establishSession(transport(), node->id(), first, kFirstAddress));
        ASSERT_TRUE(establishSession(transport(), node->id(), second, kSecondAddress));
        log.clear();
    }

    ControlTunnel& tunnel() { return node->node().controlTunnel(); }
    FakeTransport& transport() { return *node->fakeTransport(); }

    // The control-tunnel messages that `wire` received since the last call; other datagrams are
    // dropped.
    std::vector<Bytes> receivedBy(WireNode& wire, const std::vector<FakeTransport::Datagram>& sent,
                                  const TransportAddress& address) {
        // Datagrams are filtered by destination before they are opened, because each scripted node
        // can only open what was sealed for its own session. The payloads keep the order of
        // sending.
        std::vector<Bytes> messages;
        for (const auto& datagram : sent) {
            if (datagram.destination != address) {
                continue;
            }
            const WireNode::Opened opened = wire.open(datagram.bytes);
            if (opened.type == MsgType::ControlTunnelMessage) {
                messages.push_back(opened.payload);
            }
        }
        return messages;
    }

    // The parameter is a copy that lives until the call returns, so callers can pass temporaries
    // and still compare their own packet with the result afterwards.
    void fromLocalSide(Bytes packet) { tunnel().handleIPv6(borrow(packet)); }

    const TransportAddress kFirstAddress{QD::IPv4Address("192.0.2.91"), 4500};
    const TransportAddress kSecondAddress{QD::IPv4Address("192.0.2.92"), 4500};
    const std::string kOwn = controlAddress(kNode);

    QD::Test::ManualClock clock;
    QD::EventLoop loop{clock};
    LogCapture log;
    WireNode first{nodeId(kFirst)};
    WireNode second{nodeId(kSecond)};
    // Declared last and therefore destroyed first, while the loop and clock it works with still
    // exist.
    std::unique_ptr<TestNode> node;
};

TEST_F(ControlTunnelTest, ClientStartsWithTheOrchestratorsAndGivesTheAddressToTheStack) {
    ASSERT_TRUE(tunnel().started());
    EXPECT_EQ(tunnel().address(), IPv6Address(kOwn));
    // A client keeps the address out of the system's tunnel device; it belongs to the userspace
    // stack, which is examined below.
    EXPECT_TRUE(node->tun().ipv6Addresses().empty());
    // Setting the orchestrators a second time must not give the stack a second copy of the
    // address, which the count below would show.
    node->node().setOrchestrators({first.meta(true, kFirstAddress)});
    struct netif* netif = node->node().lwipInterface()->lwipNetif();
    int copies = 0;
    // The interface's address table belongs to the stack, so the lock is held for the whole scan.
    QD::LWIPCoreLock core;
    for (int i = 0; i < LWIP_IPV6_NUM_ADDRESSES; ++i) {
        // Every slot not marked invalid counts, whatever its state, so a total of 1 also rules out
        // any additional address on the interface.
        if (!ip6_addr_isinvalid(netif_ip6_addr_state(netif, i))) {
            ++copies;
            EXPECT_EQ(std::memcmp(netif_ip6_addr(netif, i)->addr, tunnel().address().data(), 16), 0);
        }
    }
    EXPECT_EQ(copies, 1);
}

TEST_F(ControlTunnelTest, OutgoingPacketsReachTheOrchestratorsTheyName) {
    const Bytes toAll = ipv6(kOwn, "ff02::1", 17, Bytes(30, 1));
    fromLocalSide(toAll);
    // The batch is taken once and kept, because both nodes are checked against the same datagrams.
    auto sent = transport().take();
    EXPECT_EQ(receivedBy(first, sent, kFirstAddress), std::vector<Bytes>{toAll});
    EXPECT_EQ(receivedBy(second, sent, kSecondAddress), std::vector<Bytes>{toAll});

    const Bytes toSecond = ipv6(kOwn, controlAddress(kSecond), 6, Bytes(40, 2));
    fromLocalSide(toSecond);
    sent = transport().take();
    // The first orchestrator also has a session, so an empty result shows that the destination
    // address selects the peer and the packet is not sent to everyone.
    EXPECT_TRUE(receivedBy(first, sent, kFirstAddress).empty());
    EXPECT_EQ(receivedBy(second, sent, kSecondAddress), std::vector<Bytes>{toSecond});

    // A packet that starts further on in its buffer is sent from its first byte.
    Bytes framed(4 + toSecond.size(), 9);
    std::copy(toSecond.begin(), toSecond.end(), framed.begin() + 4);
    PacketBuffer buffer = borrow(framed);
    // The four filler bytes of value 9 lie before the position and must not appear in the message.
    buffer.setPosition(4);
    tunnel().handleIPv6(std::move(buffer));
    EXPECT_EQ(receivedBy(second, transport().take(), kSecondAddress), std::vector<Bytes>{toSecond});
    EXPECT_TRUE(node->tun().written().empty());
}

TEST_F(ControlTunnelTest, OutgoingPacketsOutsideTheControlNetworkAreDroppedSilently) {
    // Each packet is well formed and breaks a single rule, so each of the checks is exercised
    // alone. None of them may throw, send or log.
    fromLocalSide(ipv6(controlAddress(0x33), controlAddress(kFirst), 6, Bytes(20, 0)));  // not our source
    fromLocalSide(ipv6(kOwn, "fd00::91", 6, Bytes(20, 0)));                              // outside the prefix
    fromLocalSide(ipv6(kOwn, "ff02::2", 6, Bytes(20, 0)));
    fromLocalSide(ipv6(kOwn, controlAddress(0x44), 6, Bytes(20, 0)));  // a node the client does not know
    EXPECT_EQ(transport().sentCount(), 0u);
    EXPECT_TRUE(node->tun().written().empty());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ControlTunnelTest, OutgoingPacketToTheOwnAddressComesBackThroughTheDevice) {
    // The packet must come back byte for byte on the device the local side reads from, without
    // passing through a peer.
    const Bytes packet = ipv6(kOwn, kOwn, 58, Bytes(16, 7));
    fromLocalSide(packet);
    EXPECT_EQ(node->tun().written(), std::vector<Bytes>{packet});
    EXPECT_EQ(transport().sentCount(), 0u);
}

TEST_F(ControlTunnelTest, MalformedPacketsAreRefusedBothWays) {
    struct Case {
        const char* name;
        Bytes packet;
        bool outgoing;
        const char* error;
    };
    // Only the first byte changes: its high four bits hold the version, so 0x45 announces version
    // 4 while the rest stays a valid IPv6 packet.
    Bytes version4 = ipv6(kOwn, controlAddress(kFirst), 6, Bytes(8, 0));
    version4[0] = 0x45;
    // The last argument overrides the announced payload length: 12 bytes follow the header but
    // only 8 are announced, which leaves 4 trailing bytes.
    Bytes trailing = ipv6(controlAddress(kFirst), kOwn, 6, Bytes(12, 0), 8);
    for (const Case& c : {
             // Announces 9 payload bytes but carries 8. Only the outgoing direction refuses this;
             // a truncated incoming message is passed on to the stack, as
             // ValidMessagesReachTheStack checks.
             Case{"OutgoingTruncated", ipv6(kOwn, controlAddress(kFirst), 6, Bytes(8, 0), 9), true,
                  "Received truncated IPv6 packet"},
             Case{"OutgoingVersion4", version4, true, "Failed to parse IPv6 packet"},
             Case{"OutgoingShort", Bytes(39, 0x60), true, "Not enough space in PacketBuffer"},
             Case{"IncomingTrailingBytes", trailing, false, "Failed to parse IPv6 packet"},
             Case{"IncomingVersion4", version4, false, "Failed to parse IPv6 packet"},
             Case{"IncomingShort", Bytes(39, 0x60), false, "Not enough space in PacketBuffer"},
         }) {
        SCOPED_TRACE(c.name);
        // The cases are const, while borrow() needs bytes it may hand out as mutable, so each case
        // works on its own copy.
        Bytes packet = c.packet;
        try {
            if (c.outgoing) {
                tunnel().handleIPv6(borrow(packet));
            } else {
                tunnel().handleTunnelMessage(first.id(), borrow(packet));
            }
            // Reached only when the call did not throw.
            ADD_FAILURE();
        } catch (const std::exception& error) {
            EXPECT_STREQ(error.what(), c.error);
        }
    }
    EXPECT_EQ(transport().sentCount(), 0u);
}

TEST_F(ControlTunnelTest, IncomingMessagesMustComeFromTheirSenderToThisNode) {
    struct Case {
        std::string source;
        std::string destination;
        const char* message;
    };
    // The sender is the first orchestrator in every case, and its id ends each expected log line.
    const std::string from = first.id().toString();
    for (const Case& c : {
             // Both addresses are valid control addresses, so only the comparison of the source
             // with the sending node can reject this one. It has a message of its own, which tells
             // the two checks apart.
             Case{controlAddress(kSecond), kOwn, "ControlTunnel: Invalid source address from "},
             Case{"fd0b:0c0d:0e0f:1011:" + controlAddress(kFirst).substr(20), kOwn,
                  "ControlTunnel: Invalid source or destination address from "},
             Case{controlAddress(kFirst), controlAddress(0x55), "ControlTunnel: Invalid source or destination address from "},
             Case{controlAddress(kFirst), "ff02::2", "ControlTunnel: Invalid source or destination address from "},
         }) {
        SCOPED_TRACE(c.source + " -> " + c.destination);
        // Cleared for each case, so that the comparison below demands exactly one debug line from
        // this message.
        log.clear();
        // Echo requests make a wrong acceptance visible: the stack would answer, and the reply
        // would be sent through the transport.
        Bytes packet = icmpv6Echo(c.source, c.destination, 1, 1);
        tunnel().handleTunnelMessage(first.id(), borrow(packet));
        EXPECT_EQ(log.messages("Debug"), std::vector<std::string>{c.message + from});
    }
    // Lets the stack's thread get through its pending work first, so that a reply to a wrongly
    // accepted request would already be counted.
    QD::TestKit::passStackThread();
    EXPECT_EQ(transport().sentCount(), 0u);
}

// An echo request from an orchestrator reaches the userspace stack, whose reply goes back to it.
TEST_F(ControlTunnelTest, ValidMessagesReachTheStack) {
    Bytes request = icmpv6Echo(controlAddress(kFirst), kOwn, 0x77, 5);
    tunnel().handleTunnelMessage(first.id(), borrow(request));
    // The reply is produced asynchronously by the stack, so the test has to wait for it before
    // taking the datagrams.
    ASSERT_TRUE(transport().waitForSent(1));
    const std::vector<Bytes> replies = receivedBy(first, transport().take(), kFirstAddress);
    ASSERT_EQ(replies.size(), 1u);
    const Bytes& reply = replies[0];
    ASSERT_EQ(reply.size(), request.size());
    // Offset 40 is the first byte after the fixed IPv6 header, the ICMPv6 type; the identifier
    // follows at offset 44 and must match the request.
    EXPECT_EQ(reply[40], 129);  // echo reply
    EXPECT_EQ(get16(reply, 44), 0x77);
    // The IPv6 source is at bytes 8 to 23 and the destination at 24 to 39. In the reply the two
    // have changed places.
    EXPECT_EQ(Bytes(reply.begin() + 8, reply.begin() + 24), Bytes(request.begin() + 24, request.begin() + 40));
    EXPECT_EQ(Bytes(reply.begin() + 24, reply.begin() + 40), Bytes(request.begin() + 8, request.begin() + 24));

    // Messages to all orchestrators are for this node too; the stack takes them as the all-nodes
    // address. A message shorter than its header announces is left to the stack.
    UDPSink sink(9999);
    Bytes toAll = udp6(controlAddress(kSecond), "ff02::1", 1000, 9999, {'a', 'l', 'l'});
    tunnel().handleTunnelMessage(second.id(), borrow(toAll));
    Bytes truncated = udp6(controlAddress(kFirst), kOwn, 1000, 9999, {'c', 'u', 't'});
    // The packet shrinks from 51 bytes (40 + 8 + 3) to 49, while its headers still announce three
    // payload bytes.
    truncated.resize(truncated.size() - 2);
    EXPECT_NO_THROW(tunnel().handleTunnelMessage(first.id(), borrow(truncated)));
    // Sent after the truncated message, so its arrival shows that "cut" was discarded and not
    // merely still on its way.
    Bytes direct = udp6(controlAddress(kFirst), kOwn, 1000, 9999, {'o', 'n', 'e'});
    tunnel().handleTunnelMessage(first.id(), borrow(direct));
    QD::TestKit::passStackThread();
    EXPECT_EQ(sink.received(), (std::vector<std::string>{"all", "one"}));
    EXPECT_TRUE(log.lines().empty());
}

TEST(ControlTunnelRoles, OrchestratorRoleDeliversToTheDeviceAndClientsDropUntilStarted) {
    QD::Test::ManualClock clock;
    QD::EventLoop loop{clock};
    LogCapture log;
    TestNode orchestrator(loop, Node::Role::Orchestrator, nodeId(0x91), 0, TestNode::Transport::Fake);
    Bytes message = ipv6(controlAddress(0x21), controlAddress(0x91), 6, Bytes(24, 3));
    // Two bytes precede the message, so the device must receive it from the buffer's position and
    // not from the start of the memory.
    Bytes framed(2 + message.size(), 0);
    std::copy(message.begin(), message.end(), framed.begin() + 2);
    PacketBuffer buffer = borrow(framed);
    buffer.setPosition(2);
    // The sender's id has to match the source address in the packet, or the message would be
    // rejected.
    orchestrator.node().controlTunnel().handleTunnelMessage(nodeId(0x21), std::move(buffer));
    EXPECT_EQ(orchestrator.tun().written(), std::vector<Bytes>{message});

    TestNode client(loop, Node::Role::Client, nodeId(0x21), 0, TestNode::Transport::Fake);
    // This would be a valid message for a started client. Without orchestrators the client has no
    // control address yet, so the destination check fails and logs one line.
    Bytes toClient = ipv6(controlAddress(0x91), controlAddress(0x21), 6, Bytes(24, 3));
    client.node().controlTunnel().handleTunnelMessage(nodeId(0x91), borrow(toClient));
    EXPECT_EQ(log.count("Debug", "ControlTunnel: Invalid source or destination address from 0000000000000091"), 1u);
    // Source and destination fit the control network, but a client that has not started must drop
    // the packet without sending.
    Bytes fromClient = ipv6(controlAddress(0x21), controlAddress(0x91), 6, Bytes(24, 3));
    client.node().controlTunnel().handleIPv6(borrow(fromClient));
    EXPECT_EQ(client.fakeTransport()->sentCount(), 0u);
}

// A control tunnel that goes leaves handlers behind that do nothing, so that neither the device
// nor the stack calls into it.
TEST_F(ControlTunnelTest, DestroyedTunnelLeavesQuietHandlers) {
    // A second tunnel on the same node takes over the handlers of the device and the stack when it
    // starts, and is then destroyed while both remain.
    auto extra = std::make_unique<ControlTunnel>(node->node());
    extra->start();
    extra.reset();
    Bytes packet = ipv6(kOwn, "ff02::1", 17, Bytes(8, 0));
    // Calls the handler that the device still holds. With a live tunnel this packet would go to
    // both orchestrators, so a count of zero shows that the handler does nothing.
    node->tun().ipv6_handler_(borrow(packet));
    Bytes request = icmpv6Echo(controlAddress(kFirst), kOwn, 1, 1);
    // The stack still accepts the request and answers it, but the reply ends in the second handler
    // left behind.
    node->node().lwipInterface()->input(borrow(request));
    QD::TestKit::passStackThread();
    EXPECT_EQ(transport().sentCount(), 0u);
}

}  // namespace
