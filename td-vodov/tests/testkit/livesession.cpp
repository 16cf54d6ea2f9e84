/*
 * Joins two nodes over an in-memory network and measures how much of a two-way packet stream comes
 * out of their tunnel devices. The constructor does the wiring, connect() hands out the metadata
 * and drives the handshake, and run() streams over the resulting session, so connect() has to
 * succeed first. Both loops move packets through deliverOneHop() and then advance the shared clock
 * and loop by one kTick.
 */
#include "livesession.h"

#include <utility>

namespace QD::Testkit {

namespace {

// Addresses inside the tunnel, carried by the data packets; the two transport addresses below are
// the outer ones, where the nodes attach to the network.
const IPv4Address kOrchestratorEndpoint("10.0.0.1");
const IPv4Address kClientEndpoint("10.0.0.2");

}  // namespace

const TransportAddress LiveSession::kOrchestratorAddress(IPv4Address("192.0.2.1"), 4500);
const TransportAddress LiveSession::kClientAddress(IPv4Address("198.51.100.2"), 4501);

LiveSession::LiveSession() {
    advance(loop, clock, std::chrono::seconds(0));
    orchestrator = std::make_unique<TestNode>(loop, Node::Role::Orchestrator, nodeId(0x100), 0,
                                              TestNode::Transport::Fake, TestNode::Endpoint::Test,
                                              kOrchestratorAddress.port);
    client = std::make_unique<TestNode>(loop, Node::Role::Client, nodeId(0x200), 0, TestNode::Transport::Fake,
                                        TestNode::Endpoint::Test, kClientAddress.port);
    network.attach(*orchestrator->fakeTransport(), kOrchestratorAddress);
    network.attach(*client->fakeTransport(), kClientAddress);
    const OrchestrationClient::EndpointMap endpoints{{kOrchestratorEndpoint, orchestrator->id()},
                                                      {kClientEndpoint, client->id()}};
    orchestrator->node().orchestrationClient().publishEndpointNodes(endpoints);
    client->node().orchestrationClient().publishEndpointNodes(endpoints);
    orchestrator->endpoint().addOwnAddress(kOrchestratorEndpoint);
    client->endpoint().addOwnAddress(kClientEndpoint);
    allowTo(orchestrator->node().connTracker(), {kOrchestratorEndpoint});
    allowTo(client->node().connTracker(), {kClientEndpoint});
}

LiveSession::~LiveSession() {
    // The nodes first: their transports forward into the network.
    client.reset();
    orchestrator.reset();
}

bool LiveSession::connect() {
    orchestrator->node().orchestrationClient().publishNodeMeta({{client->id(), client->meta(false, false)}});
    NodeMeta meta = orchestrator->meta(true, false);
    meta.transport_address = kOrchestratorAddress;
    client->node().setOrchestrators({meta});
    const auto connected = [&] {
        return client->stateOf(orchestrator->id()) == Peer::State::Connected &&
               orchestrator->stateOf(client->id()) == Peer::State::Connected;
    };
    for (int tick = 0; tick < 1000 && !connected(); ++tick) {
        // Delivery repeats until the queue is empty, so a whole chain of replies can pass within
        // one tick before the clock moves.
        while (deliverOneHop() != 0) {
        }
        advance(loop, clock, kTick);
    }
    return connected();
}

std::size_t LiveSession::deliverOneHop() {
    // Everything is taken out, inspected and queued again in order; the limit batch.size() below
    // then leaves replies for the next call. If 3 queued datagrams cause 2 more, this call
    // delivers 3.
    std::vector<FakeNetwork::Datagram> batch = network.take([](const FakeNetwork::Datagram&) { return true; });
    for (FakeNetwork::Datagram& datagram : batch) {
        // The size is checked first because the header can't be read from a shorter datagram.
        // run() comes through here too, so handshakes of a later re-key are also recorded.
        if (datagram.bytes.size() >= Protocol::kHeaderSize && WireNode::header(datagram.bytes).word.get() <= 1) {
            (datagram.from == kClientAddress ? client_handshakes : orchestrator_handshakes).push_back(datagram.bytes);
        }
        network.send(datagram.from, datagram.to, std::move(datagram.bytes));
    }
    return network.deliver({}, batch.size());
}

void LiveSession::sendData(TestNode& from, TestNode& to, const IPv4Address& source, const IPv4Address& destination,
                           std::uint32_t sequence) {
    Bytes packet = udpPacket(source, destination, 64);
    // The sequence fills the last four bytes, lowest byte first: 258 (0x102) is stored as 02 01 00
    // 00.
    for (std::size_t i = 0; i < 4; ++i) {
        packet[packet.size() - 4 + i] = static_cast<std::uint8_t>(sequence >> (8 * i));
    }
    // The deleter does nothing because the local vector owns the bytes, which live until this
    // method returns.
    from.node().send(to.id(), Protocol::MsgType::Data,
                     PacketBuffer(packet.data(), packet.size(), [](std::uint8_t*) {}));
}

LiveSession::Traffic LiveSession::run(std::chrono::milliseconds duration,
                                      const std::function<void(std::size_t tick)>& inject) {
    Traffic traffic;
    orchestrator->tun().take();
    client->tun().take();
    const auto count = [&] { traffic.delivered += orchestrator->tun().take().size() + client->tun().take().size(); };
    // The division drops a remainder: 25 ms gives 2 ticks and 4 packets sent, less than 10 ms
    // gives none.
    const std::size_t ticks = static_cast<std::size_t>(duration / kTick);
    for (std::size_t tick = 0; tick < ticks; ++tick) {
        if (inject) {
            inject(tick);
        }
        sendData(*client, *orchestrator, kClientEndpoint, kOrchestratorEndpoint, static_cast<std::uint32_t>(tick));
        sendData(*orchestrator, *client, kOrchestratorEndpoint, kClientEndpoint, static_cast<std::uint32_t>(tick));
        traffic.sent += 2;
        deliverOneHop();
        advance(loop, clock, kTick);
        count();
    }
    for (std::size_t tick = 0; tick < static_cast<std::size_t>(std::chrono::seconds(1) / kTick); ++tick) {
        deliverOneHop();
        advance(loop, clock, kTick);
        count();
    }
    return traffic;
}

}  // namespace QD::Testkit
