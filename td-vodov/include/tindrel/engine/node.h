#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qd/eventloop.h"
#include "qd/loglimiter.h"
#include "qd/octetarray.h"
#include "qd/packetbuffer.h"
#include "qd/raiiholder.h"
#include "qd/sharedconcurrentmap.h"
#include "qd/threadlocalcopy.h"
#include "tindrel/engine/connectionlogentry.h"
#include "tindrel/engine/conntracker.h"
#include "tindrel/engine/controltunnel.h"
#include "tindrel/engine/endpointinterface.h"
#include "tindrel/identity/identity.h"
#include "tindrel/engine/iothreadset.h"
#include "tindrel/engine/lwipinterface.h"
#include "tindrel/engine/nodemeta.h"
#include "tindrel/engine/orchestrationclient.h"
#include "tindrel/engine/peer.h"
#include "tindrel/engine/protocol.h"
#include "tindrel/engine/ratebudget.h"
#include "tindrel/engine/transport.h"
#include "tindrel/engine/transportaddress.h"
#include "tindrel/engine/tundevice.h"

namespace QD {

// One running node of the overlay: its identity, its transport, its tunnel device, the control
// tunnel and its userspace IP stack, the table of remote peers, the known orchestrators and the
// choice of orchestration node, the orchestration client, the connection tracker and the endpoint
// interface. Every received datagram enters through handleIncoming, and everything that is sent
// to another node goes by node id through send.
//
// Threads: the event-loop thread builds and destroys the node and runs its timers and
// configuration; the packet thread of the UDP socket receives; the packet thread of the tunnel
// device and lwIP's thread send. The peer table and the published choice of orchestration node
// need no node-wide lock; the orchestrator list has a mutex of its own, held only to copy or
// replace it.
class Node {
public:
    enum class Role : std::uint32_t { Orchestrator = 0, Client = 1 };

    // A peer is large (its ciphers, keys and queues): it is held out of line, so that the table's
    // 65,536 entries cost little until they are used.
    using PeerMap = SharedConcurrentMap<Protocol::NodeId, Peer, std::hash<Protocol::NodeId>,
                                        std::equal_to<Protocol::NodeId>, MapValueStorage::OutOfLine>;
    using PeerRef = PeerMap::EntryRef;

    static constexpr std::size_t kPeerTableSize = 65536;
    static constexpr std::int64_t kStatsIntervalMs = 30000;
    static constexpr std::int64_t kLocalAddressIntervalMs = 10000;
    static constexpr std::size_t kCacheLineSize = 64;
    // Answers to datagrams from the network that go back to their source address (handshake
    // answers, HandshakeErrors), whichever peer they are for: a burst of 8 to one address, then 2
    // a second, apiece for answers to authentic messages and to datagrams that nothing
    // authenticates (a frame without a session), so that the second kind, which anybody can send,
    // never holds up the first. An address is one peer's in practice, whose own budgets are lower;
    // datagrams that spoof one address in the names of many peers get no more answers to it than
    // this. Addresses are remembered in a table of their own; one that takes another's slot
    // starts afresh, and a seeded hash keeps a stranger from choosing whose.
    static constexpr std::uint32_t kSourceAnswerBurst = 8;
    static constexpr std::uint32_t kSourceAnswersPerSecond = 2;
    static constexpr std::size_t kSourceAnswerSlots = 256;

    // One statistics record, written by one packet thread (or, for the shared record, by any
    // thread that is not a packet thread) and emptied by the statistics timer. Each record has
    // cache lines of its own, so that the packet threads never share one.
    struct alignas(kCacheLineSize) ThreadStats {
        // Bytes of Data datagrams sent since the last statistics run.
        std::atomic<std::uint64_t> bytes_sent{0};
        std::mutex mutex;
        // Connection events of connections this node served; mutex.
        std::vector<ConnectionLogEntry> connection_events;
    };

    // Builds the node (taking ownership of transport, tunnel device and identity), then its
    // endpoint interface of type EndpointT. Event-loop thread, before the I/O threads start.
    // Timers run on `loop`, the process's event loop by default.
    template <typename EndpointT>
    static std::unique_ptr<Node> create(Role role, std::shared_ptr<IOThreadSet> ioThreadSet,
                                        std::unique_ptr<Transport> transport,
                                        std::unique_ptr<TunDevice> tunDevice,
                                        std::unique_ptr<Identity> identity,
                                        EventLoop& loop = EventLoop::instance()) {
        static_assert(std::is_base_of_v<EndpointInterface, EndpointT>);
        std::unique_ptr<Node> node(new Node(role, std::move(ioThreadSet), std::move(transport),
                                            std::move(tunDevice), std::move(identity), loop));
        node->endpoint_iface_ = std::make_unique<EndpointT>(*node);
        return node;
    }

    // Stops the I/O threads first, so that no packet thread runs in the node any more.
    ~Node();

    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // Members, for the parts of the node that work with them.
    Role role() const noexcept { return role_; }
    EventLoop& loop() const noexcept { return loop_; }
    Identity& identity() const noexcept { return *identity_; }
    const std::shared_ptr<IOThreadSet>& ioThreadSet() const noexcept { return io_thread_set_; }
    Transport& transport() const noexcept { return *transport_; }
    TunDevice& tunDevice() const noexcept { return *tun_device_; }
    // Empty on role 0.
    LWIPInterface* lwipInterface() const noexcept { return lwip_interface_.get(); }
    ControlTunnel& controlTunnel() noexcept { return control_tunnel_; }
    OrchestrationClient& orchestrationClient() noexcept { return orchestration_client_; }
    const OrchestrationClient& orchestrationClient() const noexcept { return orchestration_client_; }
    ConnTracker& connTracker() noexcept { return conn_tracker_; }
    PeerMap& peers() noexcept { return peers_; }

    // The endpoint interface; without one, a Critical line "endpoint_iface_ == nullptr".
    EndpointInterface* endpointInterface() const;
    // The endpoint interface, or null before create has given it one.
    EndpointInterface* endpointInterfaceOrNull() const noexcept { return endpoint_iface_.get(); }

    // The coarse time in nanoseconds (whole seconds of the loop's coarse clock).
    std::int64_t now() const noexcept;

    // The silence and age limits of every peer's timer: the protocol's unless a test network
    // set shorter ones, on the event-loop thread before the I/O threads start.
    const Peer::TimerLimits& peerTimerLimits() const noexcept { return peer_timer_limits_; }
    void setPeerTimerLimits(const Peer::TimerLimits& limits) { peer_timer_limits_ = limits; }

    // Peer table.
    // The peer of `id`; when there is none, a new one from the orchestration client's metadata
    // (on role 0 only when `create` is set); empty without metadata or with a full table.
    PeerRef peer(const Protocol::NodeId& id, bool create);
    void removePeer(const Protocol::NodeId& id);
    void setPeerPublicKey(const Protocol::NodeId& id, const Crypto::Secp256R1::PublicKey& key);
    // The orchestrators that discovery found. Event-loop thread.
    void setOrchestrators(const std::vector<NodeMeta>& orchestrators);
    void updateOrchestratorIds();
    std::vector<Protocol::NodeId> orchestratorIds() const;

    // The orchestrator through which this node relays and with which its orchestration client
    // talks: itself on role 0, else the published choice, else one Connected orchestrator peer
    // chosen at random and published (the first publication wins).
    std::optional<Protocol::NodeId> orchestrationNode();
    void clearOrchestrationNode();
    // Clears the choice only when it is `id`.
    void clearOrchestrationNode(const Protocol::NodeId& id);
    // The published choice, without choosing one.
    std::optional<Protocol::NodeId> currentOrchestrationNode() const;
    // An orchestrator peer has just reached Connected: the peers whose Connect found no
    // orchestration node send it again now, on the event-loop thread, instead of a second later.
    // Any thread.
    void orchestratorConnected();

    // Sending by node id.
    void send(const Protocol::NodeId& id, Protocol::MsgType type, const PacketBuffer& payload);
    template <typename Record>
    void send(const Protocol::NodeId& id, Protocol::MsgType type, const Record& record) {
        static_assert(std::is_trivially_copyable_v<Record> && alignof(Record) == 1);
        send(id, type, borrow(record));
    }
    void broadcastOrchestrators(Protocol::MsgType type, const PacketBuffer& payload);
    // One unauthenticated datagram (word 0 to 15) straight through the transport: own id, the
    // word and the body's bytes 0 to its length; nothing for the null address.
    void sendUnauthenticated(Protocol::Unauthenticated word, const PacketBuffer& body,
                             const TransportAddress& destination) const;
    template <typename Record>
    void sendUnauthenticated(Protocol::Unauthenticated word, const Record& record,
                             const TransportAddress& destination) const {
        static_assert(std::is_trivially_copyable_v<Record> && alignof(Record) == 1);
        sendUnauthenticated(word, borrow(record), destination);
    }
    // Writes the identity's signing extension (type byte and bytes) at the buffer's position;
    // nothing for an identity without one.
    void appendSigningExtension(PacketBuffer& buffer) const;
    // Whether an answer of `kind` may go to `destination` now under that address's budget; with
    // `take` it is counted. Any thread.
    bool mayAnswerTo(const TransportAddress& destination, Peer::Answering kind, bool take);

    // The transport's receive callback: one datagram from `source` (the null address for the
    // inner datagram of a Relayed message).
    void handleIncoming(const TransportAddress& source, PacketBuffer datagram);

    // Relay services.
    void sendConnect(const Protocol::NodeId& target, const Crypto::Secp256R1::PublicKey& ephemeralKey);
    std::optional<IPv4Address> localIPv4Address() const;
    void sendPeerTransportAddressRequest(const Protocol::NodeId& id);
    void handleConnectRequestMessage(PacketBuffer& payload);
    void handlePeerTransportAddressMessage(PacketBuffer& payload);
    void handleConnectMessage(const Protocol::NodeId& requester, const TransportAddress& requesterAddress,
                              PacketBuffer& payload);
    void handlePeerTransportAddressRequestMessage(const Protocol::NodeId& requester, PacketBuffer& payload);

    // Statistics and status.
    // The record of the calling thread: its packet thread's, or the shared one off the packet
    // threads.
    ThreadStats& threadStats() noexcept;
    void recordConnectionEvent(const ConnectionLogEntry& entry);
    void statsTimer();
    nlohmann::json peerStatus();
    void localAddressCheck();

    // Limits for the lines that datagrams and messages from other nodes, and the system's packets,
    // can repeat at will; used by the node and its peers, from any thread.
    struct InputLines {
        LogLimiter handshake_errors{"Peer"};
        LogLimiter datagram_errors{"Peer"};
        LogLimiter dropped_datagrams{"Node"};
        LogLimiter message_warnings{"Node"};
        LogLimiter connect_warnings{"Node"};
    };
    InputLines& inputLines() noexcept { return input_lines_; }

private:
    Node(Role role, std::shared_ptr<IOThreadSet> ioThreadSet, std::unique_ptr<Transport> transport,
         std::unique_ptr<TunDevice> tunDevice, std::unique_ptr<Identity> identity, EventLoop& loop);

    template <typename Record>
    static PacketBuffer borrow(const Record& record) noexcept {
        return PacketBuffer(const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(&record)),
                            sizeof(Record), [](std::uint8_t*) {});
    }

    // Inserts a peer built from `meta` and starts it; the existing one when another thread came
    // first; empty with a full table.
    PeerRef insertPeer(const NodeMeta& meta, bool* inserted = nullptr);

    InputLines input_lines_;
    EventLoop& loop_;
    const Role role_;
    std::unique_ptr<Identity> identity_;
    std::shared_ptr<IOThreadSet> io_thread_set_;
    std::unique_ptr<Transport> transport_;
    std::unique_ptr<TunDevice> tun_device_;
    std::unique_ptr<LWIPInterface> lwip_interface_;
    Peer::TimerLimits peer_timer_limits_;
    PeerMap peers_;
    mutable std::mutex orchestrator_ids_mutex_;
    std::vector<Protocol::NodeId> orchestrator_ids_;  // orchestrator_ids_mutex_
    ThreadLocalCopy<std::optional<Protocol::NodeId>> orchestration_node_;
    std::unique_ptr<ThreadStats[]> thread_stats_;
    std::size_t thread_stats_count_ = 0;
    ThreadStats other_thread_stats_;
    ControlTunnel control_tunnel_;
    OrchestrationClient orchestration_client_;
    ConnTracker conn_tracker_;
    std::unique_ptr<EndpointInterface> endpoint_iface_;
    RAIIHolder<std::uint64_t> stats_timer_;
    // The address that the last local-address check found, none before the first; event-loop
    // thread.
    std::optional<IPv4Address> last_local_address_;
    RAIIHolder<std::uint64_t> local_address_timer_;
    // The pending resend of waiting Connects; released first, so that it never runs on a node
    // being destroyed.
    std::mutex connect_retry_mutex_;
    RAIIHolder<std::uint64_t> connect_retry_job_;  // connect_retry_mutex_

    void resendWaitingConnects();

    struct SourceAnswers {
        TransportAddress address;
        RateBudget authentic{kSourceAnswerBurst, kSourceAnswersPerSecond};
        RateBudget unauthenticated{kSourceAnswerBurst, kSourceAnswersPerSecond};
    };
    std::mutex source_answers_mutex_;
    std::array<SourceAnswers, kSourceAnswerSlots> source_answers_;  // source_answers_mutex_
};

}  // namespace QD
