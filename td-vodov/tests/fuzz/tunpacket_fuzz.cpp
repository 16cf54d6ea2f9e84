// Packets that the system sends into the tunnel, as the tunnel endpoint interface reads IPv4 and
// the control tunnel IPv6, and control-tunnel messages from a peer. The first input byte steers:
// bit 0 makes the IPv4 version and lengths consistent with the input, bit 1 sets don't-fragment,
// bit 2 sends to the other node's endpoint, bit 3 starts the packet 3 bytes into its buffer, bit 4
// hands the bytes to the control tunnel as a message from a peer. The rest is the packet.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "manualclock.h"
#include "testkit/fakeidentity.h"
#include "testkit/faketransport.h"
#include "testkit/faketundevice.h"
#include "tindrel/engine/node.h"
#include "tindrel/engine/tunendpointinterface.h"

namespace {

using namespace QD;
using namespace QD::Testkit;

const IPv4Address kOwn("10.1.0.5");
const IPv4Address kOther("10.1.0.9");

struct World {
    QD::Test::ManualClock clock;
    EventLoop loop{clock};
    FakeTunDevice* tun = nullptr;
    FakeTransport* transport = nullptr;
    std::unique_ptr<Node> node;

    World() {
        loop.step();
        auto threads = std::make_shared<IOThreadSet>(2, &loop);
        auto device = std::make_unique<FakeTunDevice>();
        tun = device.get();
        auto fake = std::make_unique<FakeTransport>();
        transport = fake.get();
        const Protocol::NodeId id("0000000000000001");
        const Protocol::NodeId other("0000000000000009");
        node = Node::create<TunEndpointInterface>(Node::Role::Orchestrator, threads, std::move(fake),
                                                  std::move(device),
                                                  std::make_unique<FakeIdentity>(id, Protocol::NodeId("0a0b0c0d0e0f1011"), 0),
                                                  loop);
        NodeMeta meta;
        meta.id = other;
        meta.name = "other";
        node->orchestrationClient().publishNodeMeta({{other, meta}});
        node->orchestrationClient().publishEndpointNodes({{kOwn, id}, {kOther, other}});
        node->endpointInterface()->setEndpoints(EndpointInterface::MappingMode::None,
                                                IPv4Prefix(IPv4Address("10.1.0.0"), 16),
                                                {{0, kOwn, MacAddress()}}, {});
        // Everything in the subnet is allowed except port 22 and protocol 17 to port 53.
        ConnTracker::Policy all;
        all.base = IPv4Prefix::toHostOrder(IPv4Address("10.1.0.0"));
        all.protocols = BitVector{1, 6};
        for (std::uint32_t host = 0; host < 16; ++host) {
            all.destinations.set(host);
        }
        ConnTracker::Policy udp = all;
        udp.protocols = BitVector{17};
        udp.ports = BitVector{53};
        node->connTracker().setPolicies({all, udp});
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static World world;
    if (size < 1) {
        return 0;
    }
    const std::uint8_t steer = data[0];
    ++data;
    --size;

    constexpr std::size_t kOffset = 3;
    std::uint8_t bytes[2048 + kOffset];
    const std::size_t length = size < 2048 ? size : 2048;
    const std::size_t start = (steer & 0x08) ? kOffset : 0;
    std::memcpy(bytes + start, data, length);
    std::uint8_t* packet = bytes + start;

    if ((steer & 0x01) && length >= 20) {
        packet[0] = static_cast<std::uint8_t>(0x40 | (packet[0] & 0x0f));
        packet[2] = static_cast<std::uint8_t>(length >> 8);
        packet[3] = static_cast<std::uint8_t>(length);
        packet[6] = static_cast<std::uint8_t>(packet[6] & ~0x40);
        std::memcpy(packet + 12, kOwn.data(), 4);
    }
    if ((steer & 0x02) && length >= 20) {
        packet[6] |= 0x40;
    }
    if ((steer & 0x04) && length >= 20) {
        std::memcpy(packet + 16, kOther.data(), 4);
    }

    PacketBuffer buffer(bytes, start + length, nullptr);
    buffer.setPosition(start);
    try {
        if (steer & 0x10) {
            world.node->controlTunnel().handleTunnelMessage(Protocol::NodeId("0000000000000009"),
                                                            std::move(buffer));
        } else if (length > 0 && (packet[0] >> 4) == 6) {
            world.tun->ipv6_handler_(std::move(buffer));
        } else {
            world.tun->ipv4_handler_(std::move(buffer));
        }
    } catch (const std::exception&) {
    }

    // Whatever came back to the system is a whole IPv4 or IPv6 packet.
    for (const auto& written : world.tun->take()) {
        if (written.empty() || ((written[0] >> 4) != 4 && (written[0] >> 4) != 6)) {
            __builtin_trap();
        }
    }
    world.transport->take();
    return 0;
}
