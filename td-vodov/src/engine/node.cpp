/*
 * Runs one node of the network. Incoming datagrams are split into a sender id and a message word
 * and passed to the sender's peer in a shared table; outgoing messages take the opposite path,
 * from node id to peer to transport. Orchestrators are peers too: their ids are also kept in a
 * list behind its own mutex, and one connected orchestrator is drawn at random and cached for
 * Connects and address requests until it is cleared. In the Orchestrator role the same class
 * answers echoes, forwards Connects and looks up addresses. Loop timers gather per-thread
 * statistics and, outside that role, watch the local IPv4 address.
 */
#include "tindrel/engine/node.h"

#include <algorithm>
#include <random>
#include <stdexcept>
#include <utility>

#include "qd/log.h"

namespace QD {

namespace {

using Protocol::MsgType;

// Draws an index below `count` from one engine for the whole process, seeded once from the
// system's random source. Draws from several threads are serialised.
std::size_t drawIndex(std::size_t count) {
    static std::mutex mutex;
    static std::mt19937 engine(std::random_device("/dev/urandom")());
    // `count` must be at least 1, since `count - 1` would wrap to the largest std::size_t at 0.
    // With a count of 3 the result is 0, 1 or 2.
    std::uniform_int_distribution<std::size_t> distribution(0, count - 1);
    // Drawing changes the engine's state, so the shared engine needs the lock; the distribution is
    // local to the call.
    std::lock_guard lock(mutex);
    return distribution(engine);
}

}  // namespace

// Takes ownership of the transport, the tunnel device and the identity, and shares the thread set.
// The control tunnel and the orchestration client receive the node while it is still being built,
// so their constructors must not rely on members that are not initialised yet.
Node::Node(Role role, std::shared_ptr<IOThreadSet> ioThreadSet, std::unique_ptr<Transport> transport,
           std::unique_ptr<TunDevice> tunDevice, std::unique_ptr<Identity> identity, EventLoop& loop)
    : loop_(loop),
      role_(role),
      identity_(std::move(identity)),
      io_thread_set_(std::move(ioThreadSet)),
      transport_(std::move(transport)),
      tun_device_(std::move(tunDevice)),
      peers_(kPeerTableSize),
      control_tunnel_(*this),
      orchestration_client_(*this),
      conn_tracker_(loop) {
    // The parameters were moved from in the initialiser list, so only the members are usable in
    // this body.
    QD_LOG(Log::Info, "Network ID: {}", identity_->networkId());
    QD_LOG(Log::Info, "Node ID: {}", identity_->id());
    if (role_ != Role::Orchestrator) {
        lwip_interface_ = std::make_unique<LWIPInterface>();
    }
    // The lambda holds a plain pointer to this node, which is why the destructor has to remove it.
    transport_->recv_callback_ = [this](const TransportAddress& source, PacketBuffer datagram) {
        handleIncoming(source, std::move(datagram));
    };
    // One slot for each thread of the set, sized once here. threadStats() sends an id beyond this
    // count to the shared slot, so it never indexes past the array.
    thread_stats_count_ = io_thread_set_->threadCount();
    thread_stats_ = std::make_unique<ThreadStats[]>(thread_stats_count_);
    conn_tracker_.setLogCallback(
        [this](const ConnectionLogEntry& entry) { recordConnectionEvent(entry); });
    stats_timer_ = loop_.addTimer(kStatsIntervalMs, kStatsIntervalMs, [this] {
        statsTimer();
        return true;
    });
    // The local address is worked out from the path to an orchestrator peer, so this check is set
    // up only for the other roles.
    if (role_ != Role::Orchestrator) {
        local_address_timer_ = loop_.addTimer(kLocalAddressIntervalMs, kLocalAddressIntervalMs, [this] {
            localAddressCheck();
            return true;
        });
    }
}

// Members are destroyed after this body, so the threads have to stop here, before the peers and
// interfaces go. The callback is reset after that, because replacing it while packet threads still
// ran could race with a call through it.
Node::~Node() {
    // No packet thread may run in the node, its peers or its endpoint interface from here on.
    io_thread_set_->stopThreads();
    // The transport's callback points at this node.
    transport_->recv_callback_ = nullptr;
}

// Gives a pointer that the node still owns. The result is never null: a missing interface ends in
// an exception instead, so callers need no check.
EndpointInterface* Node::endpointInterface() const {
    if (endpoint_iface_ == nullptr) {
        QD_LOG(Log::Critical, "endpoint_iface_ == nullptr");
        // Reached only when the log threshold is below Critical.
        throw Log::CriticalError{"endpoint_iface_ == nullptr"};
    }
    return endpoint_iface_.get();
}

// Nanoseconds on the loop's coarse clock, so the value is no finer than that clock. Callers that
// want seconds divide by 1'000'000'000: 2'500'000'000 becomes 2.
std::int64_t Node::now() const noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(loop_.coarseNow().time_since_epoch())
        .count();
}

// Finds or creates the peer for `meta.id`. An existing peer is returned unchanged and `meta` is
// not applied to it, so a caller with newer metadata must set it, as setOrchestrators() does.
// `inserted` may be null. The orchestrator list is not touched here.
Node::PeerRef Node::insertPeer(const NodeMeta& meta, bool* inserted) {
    // The peer is built inside the table's bucket lock, so it sends nothing there: whatever it
    // sends may look the table up again. It starts once the insertion has finished.
    auto [ref, isNew] = peers_.try_emplace(meta.id, *this, meta);
    if (inserted != nullptr) {
        *inserted = isNew;
    }
    // When two threads insert the same id, just one of them sees isNew, so the peer is started
    // once.
    if (isNew) {
        ref->start();
    }
    return ref;
}

// Looks a peer up and, failing that, builds it from the orchestration client's metadata. `create`
// matters only in the Orchestrator role, where false restricts the call to existing peers; in
// other roles a missing peer is created even with false. The result is empty for an id without
// metadata, so callers must test it.
Node::PeerRef Node::peer(const Protocol::NodeId& id, bool create) {
    if (PeerRef ref = peers_.at(id)) {
        return ref;
    }
    if (role_ == Role::Orchestrator && !create) {
        return {};
    }
    const std::optional<NodeMeta> meta = orchestration_client_.nodeMeta(id);
    if (!meta) {
        return {};
    }
    PeerRef ref = insertPeer(*meta);
    // A new orchestrator peer is not in the id list yet, and orchestrationNode() takes its
    // candidates from that list.
    if (meta->is_orchestrator) {
        updateOrchestratorIds();
    }
    return ref;
}

void Node::removePeer(const Protocol::NodeId& id) {
    QD_LOG(Log::Debug, "Removing peer: {}", id);
    if (role_ == Role::Orchestrator) {
        orchestration_client_.disconnectNode(id);
    }
    bool wasOrchestrator = false;
    // The flag has to be read before the erase, since afterwards there is no peer left to ask.
    if (PeerRef ref = peers_.at(id)) {
        wasOrchestrator = ref->isOrchestrator();
    }
    // The erase must come before the cached choice is cleared at the end: orchestrationNode()
    // looks the peer up again after publishing a choice, and relies on this order to notice the
    // removal.
    peers_.erase(id);
    if (wasOrchestrator) {
        updateOrchestratorIds();
    }
    // Relays, Connects and address requests must not keep going to a node without a peer.
    clearOrchestrationNode(id);
}

// Does not create a peer: a key for an id outside the table is dropped.
void Node::setPeerPublicKey(const Protocol::NodeId& id, const Crypto::Secp256R1::PublicKey& key) {
    if (PeerRef ref = peers_.at(id)) {
        ref->setPublicKey(key);
    }
}

// Brings the orchestrator peers in line with a new list. With old ids A and B and a new list of B
// and C, C is inserted, B gets the new metadata, and A is removed unless its own metadata still
// marks it as an orchestrator.
void Node::setOrchestrators(const std::vector<NodeMeta>& orchestrators) {
    // Copied before the insertions, so that it holds the earlier orchestrators to compare against.
    const std::vector<Protocol::NodeId> old = orchestratorIds();
    control_tunnel_.start();
    for (const NodeMeta& meta : orchestrators) {
        // The list may name this node itself, which must not become its own peer.
        if (meta.id == identity_->id()) {
            continue;
        }
        bool inserted = false;
        PeerRef ref = insertPeer(meta, &inserted);
        if (!ref) {
            QD_LOG(Log::Critical, "Failed to add orchestration node");
            throw Log::CriticalError{"Failed to add orchestration node"};
        }
        if (!inserted) {
            ref->setNodeMeta(meta);
        }
    }
    for (const Protocol::NodeId& id : old) {
        const bool listed = std::any_of(orchestrators.begin(), orchestrators.end(),
                                        [&](const NodeMeta& meta) { return meta.id == id; });
        if (listed) {
            continue;
        }
        // Absence from the list alone is not enough to remove a peer; the metadata must be gone or
        // no longer mark it as an orchestrator.
        const std::optional<NodeMeta> meta = orchestration_client_.nodeMeta(id);
        if (!meta || !meta->is_orchestrator) {
            QD_LOG(Log::Info, "Removing obsolete orchestrator {}", id);
            removePeer(id);
        }
    }
    // insertPeer() leaves the id list alone, so the peers added above become candidates through
    // this rebuild.
    updateOrchestratorIds();
}

// Rebuilds the list from the peer table. The ids are gathered without the mutex and moved in at
// the end, so readers are held up only for the move and no peer is visited under the lock.
void Node::updateOrchestratorIds() {
    std::vector<Protocol::NodeId> ids;
    peers_.forEachInPart(0, 1, [&](const PeerRef& ref) {
        if (ref->isOrchestrator()) {
            ids.push_back(ref.key());
        }
    });
    std::lock_guard lock(orchestrator_ids_mutex_);
    orchestrator_ids_ = std::move(ids);
}

void Node::orchestratorConnected() {
    if (role_ == Role::Orchestrator) {
        return;
    }
    // The resends run later on the event loop rather than inside the caller. The mutex guards the
    // job handle, which each call replaces.
    std::lock_guard lock(connect_retry_mutex_);
    connect_retry_job_ = loop_.postEvent([this] { resendWaitingConnects(); });
}

void Node::resendWaitingConnects() {
    // The visit holds a reference to each peer and no lock, so the peer may send from here.
    peers_.forEachInPart(0, 1, [&](const PeerRef& ref) {
        if (ref->state() != Peer::State::SendingConnect) {
            return;
        }
        // Caught for each peer, so that one failed send does not keep the remaining peers from
        // being retried.
        try {
            // Forced: the paced attempt that went nowhere must not hold this one back.
            ref->sendConnect(true);
        } catch (const std::exception& error) {
            // The peer's timer tries again.
            QD_LOG(Log::Debug, "{}: Caught exception: {}", ref.key(), error.what());
        }
    });
}

// Returns a copy, so callers can send or look up peers while iterating without holding the mutex.
std::vector<Protocol::NodeId> Node::orchestratorIds() const {
    std::lock_guard lock(orchestrator_ids_mutex_);
    return orchestrator_ids_;
}

// Reports the cached choice without drawing one, so it is empty until orchestrationNode() has
// published a choice. An orchestrator names itself.
std::optional<Protocol::NodeId> Node::currentOrchestrationNode() const {
    if (role_ == Role::Orchestrator) {
        return identity_->id();
    }
    return *orchestration_node_.get();
}

// Returns the cached orchestrator or draws a new one from those that are connected, which spreads
// nodes over the orchestrators. Empty when none is connected. Several threads may get here at
// once; the update below makes them agree on one choice.
std::optional<Protocol::NodeId> Node::orchestrationNode() {
    if (role_ == Role::Orchestrator) {
        return identity_->id();
    }
    if (const std::optional<Protocol::NodeId>& cached = *orchestration_node_.get()) {
        return cached;
    }
    std::vector<Protocol::NodeId> candidates = orchestratorIds();
    std::erase_if(candidates, [this](const Protocol::NodeId& id) {
        const PeerRef ref = peers_.at(id);
        return !ref || ref->state() != Peer::State::Connected;
    });
    // drawIndex() needs at least one candidate.
    if (candidates.empty()) {
        return std::nullopt;
    }
    const Protocol::NodeId choice = candidates[drawIndex(candidates.size())];
    using Choice = std::optional<Protocol::NodeId>;
    Choice chosen;
    orchestration_node_.update([&](const Choice& current) -> std::shared_ptr<const Choice> {
        // A choice that another thread published meanwhile wins; one that it cleared does not.
        if (current) {
            chosen = current;
            // A null result leaves the published choice in place.
            return nullptr;
        }
        chosen = choice;
        return std::make_shared<const Choice>(choice);
    });
    // A peer removed after it became a candidate: its removal may have cleared the choice before
    // it was published.
    if (chosen && !peers_.at(*chosen)) {
        // removePeer() erases first and clears second. So either its clear finds the choice
        // published above, or the lookup here finds the peer gone; a removed node does not stay
        // cached in either order.
        clearOrchestrationNode(*chosen);
        return std::nullopt;
    }
    return chosen;
}

// Drops the choice whatever it is; the next orchestrationNode() call draws again.
void Node::clearOrchestrationNode() {
    const auto none = std::make_shared<const std::optional<Protocol::NodeId>>();
    orchestration_node_.update([&](const std::optional<Protocol::NodeId>&) { return none; });
}

// Clears the choice only while it still names `id`. If B has been chosen meanwhile, clearing A
// leaves B in place.
void Node::clearOrchestrationNode(const Protocol::NodeId& id) {
    const auto none = std::make_shared<const std::optional<Protocol::NodeId>>();
    orchestration_node_.update([&](const std::optional<Protocol::NodeId>& current) {
        return current == id ? none : nullptr;
    });
}

// Sends to a node by id. The message is dropped without an error when there is no peer and none
// may be created, so callers get no sign of delivery.
void Node::send(const Protocol::NodeId& id, MsgType type, const PacketBuffer& payload) {
    const PeerRef ref = peer(id, false);
    if (!ref) {
        return;
    }
    // Outside the Orchestrator role, control tunnel messages go to orchestrators only.
    if (type == MsgType::ControlTunnelMessage && role_ != Role::Orchestrator && !ref->isOrchestrator()) {
        return;
    }
    ref->send(type, payload, true, TransportAddress());
}

void Node::broadcastOrchestrators(MsgType type, const PacketBuffer& payload) {
    for (const Protocol::NodeId& id : orchestratorIds()) {
        // The list is a copy, and a peer may have been removed since it was taken.
        if (const PeerRef ref = peers_.at(id)) {
            ref->send(type, payload, true, TransportAddress());
        }
    }
}

// Sends a bare header and body straight through the transport, without involving a peer. A null
// destination sends nothing.
void Node::sendUnauthenticated(Protocol::Unauthenticated word, const PacketBuffer& body,
                               const TransportAddress& destination) const {
    if (destination.isNull()) {
        return;
    }
    // Sized for the header and the body together, so that both writes below fit.
    PacketBuffer datagram = transport_->createSendBuffer(destination, body.length() + Protocol::kHeaderSize);
    Protocol::Header& header = datagram.write<Protocol::Header>();
    header.sender = identity_->id();
    header.word = static_cast<std::uint64_t>(word);
    datagram.writeBytes(body.data(), body.length());
    transport_->send(destination, std::move(datagram));
}

// Appends one type byte followed by the extension's data. Type 0 stands for no extension and
// writes nothing at all.
void Node::appendSigningExtension(PacketBuffer& buffer) const {
    const std::uint8_t type = identity_->extension();
    if (type == 0) {
        return;
    }
    // Checked as a whole first, so that a buffer without room is left unchanged.
    const std::size_t size = identity_->extensionSize();
    // The 1 is the type byte: an extension of 20 bytes needs 21, so a buffer with 20 left throws.
    if (buffer.remaining() < 1 + size) {
        throw std::out_of_range("Not enough space in PacketBuffer");
    }
    buffer.writeValue(type);
    buffer.writeBytes(identity_->extensionData(), size);
}

// Limits how many answers go to one address. Authentic and unauthenticated answers have separate
// budgets, so using up one leaves the other intact. With `take` false the budget is only checked,
// not spent. A null destination is not limited.
bool Node::mayAnswerTo(const TransportAddress& destination, Peer::Answering kind, bool take) {
    if (destination.isNull()) {
        return true;
    }
    const std::int64_t seconds = now() / 1'000'000'000;
    std::lock_guard lock(source_answers_mutex_);
    // The table has a fixed number of slots, so memory does not grow with the number of sources.
    // Addresses that hash to the same slot take it over from each other.
    SourceAnswers& slot = source_answers_[std::hash<TransportAddress>()(destination) % kSourceAnswerSlots];
    // The budgets belong to the slot's previous address and must not be charged to the new one.
    if (!(slot.address == destination)) {
        slot.address = destination;
        slot.authentic.reset();
        slot.unauthenticated.reset();
    }
    RateBudget& budget = kind == Peer::Answering::Authentic ? slot.authentic : slot.unauthenticated;
    return take ? budget.take(seconds) : budget.available(seconds);
}

// Entry point for each datagram from the transport. Exceptions from parsing or from the peer are
// caught here, so a bad datagram is dropped and does not unwind into the transport's receive code.
void Node::handleIncoming(const TransportAddress& source, PacketBuffer datagram) {
    Protocol::NodeId sender;
    std::uint64_t word = 0;
    PeerRef ref;
    try {
        const Protocol::Header header = datagram.readValue<Protocol::Header>();
        sender = header.sender;
        word = header.word;
        // Echoes are handled before the peer lookup, so they create no peer. They are answered
        // only by an orchestrator, and only for senders with metadata.
        if (word == static_cast<std::uint64_t>(Protocol::Unauthenticated::Echo)) {
            if (role_ != Role::Orchestrator || !orchestration_client_.nodeMeta(sender)) {
                return;
            }
            const Protocol::EchoMsg echo = datagram.readValue<Protocol::EchoMsg>();
            // Answering only requests keeps two nodes from replying to each other's answers
            // without end.
            if (echo.kind != Protocol::EchoMsg::kRequest) {
                return;
            }
            Protocol::EchoMsg answer{};
            answer.kind = Protocol::EchoMsg::kAnswer;
            answer.identifier = echo.identifier;
            sendUnauthenticated(Protocol::Unauthenticated::Echo, answer, source);
            return;
        }
        // With `create` true, an orchestrator builds the peer on the first datagram from a node it
        // has metadata for.
        ref = peer(sender, true);
        if (!ref) {
            return;
        }
    } catch (const std::exception&) {
        // A datagram too short for its header or echo body ends here, as does a failed lookup or
        // echo reply, without a log line.
        return;
    }
    try {
        // The header has already been read from the buffer, so the peer gets the word separately
        // and the buffer positioned after it.
        ref->handleIncoming(source, word, std::move(datagram));
    } catch (const std::exception& error) {
        QD_LOG_LIMITED(input_lines_.dropped_datagrams, Log::Debug, "{}: {}", sender, error.what());
    }
}

// ---- Relay services ----------------------------------------------------------------------------

std::optional<IPv4Address> Node::localIPv4Address() const {
    // Asks the transport for the local address used towards the first orchestrator in the list.
    // Empty when there is no orchestrator, when its peer is gone or when it is not reached over
    // IPv4.
    const std::vector<Protocol::NodeId> ids = orchestratorIds();
    if (ids.empty()) {
        return std::nullopt;
    }
    const PeerRef ref = peers_.at(ids.front());
    if (!ref) {
        return std::nullopt;
    }
    const TransportAddress address = ref->transportAddress();
    // std::get below throws if the address holds another kind.
    if (address.kind != TransportAddress::kIPv4) {
        return std::nullopt;
    }
    return transport_->localIPv4Address(std::get<IPv4Address>(address.address));
}

// Asks an orchestrator to put this node in touch with `target`, passing the ephemeral key along.
// Without a connected orchestrator nothing is sent; orchestratorConnected() later triggers another
// attempt for peers still in SendingConnect.
void Node::sendConnect(const Protocol::NodeId& target, const Crypto::Secp256R1::PublicKey& ephemeralKey) {
    const std::optional<Protocol::NodeId> orchestrator = orchestrationNode();
    if (!orchestrator) {
        return;
    }
    // The chosen orchestrator may have been removed since orchestrationNode() returned.
    const PeerRef ref = peers_.at(*orchestrator);
    if (!ref) {
        QD_LOG_LIMITED(input_lines_.connect_warnings, Log::Warning,
                       "{}: Failed to send connect message, no orchestrator available", target);
        return;
    }
    Protocol::ConnectMsg message{};
    message.target = target;
    message.ephemeral_key = ephemeralKey;
    // These stay in the message when no local IPv4 address can be found; the address and port are
    // otherwise filled in together.
    message.local_address = kIPv4NullAddress;
    message.local_port = 0;
    if (const std::optional<IPv4Address> local = localIPv4Address()) {
        message.local_address = *local;
        message.local_port = transport_->port();
    }
    ref->send(MsgType::Connect, message, true, TransportAddress());
}

// Sends the question only. The answer arrives separately through
// handlePeerTransportAddressMessage(), and not at all if the orchestrator has no connected peer
// for `id`.
void Node::sendPeerTransportAddressRequest(const Protocol::NodeId& id) {
    const std::optional<Protocol::NodeId> orchestrator = orchestrationNode();
    if (!orchestrator) {
        return;
    }
    Protocol::PeerTransportAddressRequestMsg request{};
    request.node = id;
    send(*orchestrator, MsgType::PeerTransportAddressRequest, request);
}

// The receiving end of a Connect that an orchestrator forwarded. Outside the Orchestrator role the
// lookup creates the requester's peer from its metadata, so a first contact works.
void Node::handleConnectRequestMessage(PacketBuffer& payload) {
    const Protocol::ConnectRequestMsg message = payload.readValue<Protocol::ConnectRequestMsg>();
    QD_LOG(Log::Debug, "{}: Received connection request", message.requester);
    const PeerRef ref = peer(message.requester, false);
    if (!ref) {
        QD_LOG(Log::Debug, "Received connection request from unknown peer {}", message.requester);
        return;
    }
    ref->handleConnectRequestMessage(message);
}

void Node::handlePeerTransportAddressMessage(PacketBuffer& payload) {
    const Protocol::PeerTransportAddressMsg message = payload.readValue<Protocol::PeerTransportAddressMsg>();
    if (const PeerRef ref = peer(message.node, false)) {
        ref->handlePeerTransportAddressMessage(message);
    }
}

// Orchestrator side of a Connect: tells the target who wants to connect, with which key and at
// which address. The address is normally the one the orchestrator sees the requester at, not the
// one the requester claims.
void Node::handleConnectMessage(const Protocol::NodeId& requester, const TransportAddress& requesterAddress,
                                PacketBuffer& payload) {
    const Protocol::ConnectMsg message = payload.readValue<Protocol::ConnectMsg>();
    if (role_ != Role::Orchestrator) {
        QD_LOG_LIMITED(input_lines_.message_warnings, Log::Warning, "Received unexpected connect message from {}",
                       requester);
        return;
    }
    // A plain table lookup: no peer is created for a target that has none.
    const PeerRef target = peers_.at(message.target);
    if (!target) {
        return;
    }
    Protocol::ConnectRequestMsg request{};
    request.requester = requester;
    request.ephemeral_key = message.ephemeral_key;
    switch (requesterAddress.kind) {
    case TransportAddress::kIPv6:
        request.address.set(requesterAddress);
        break;
    case TransportAddress::kIPv4: {
        const IPv4Address& publicAddress = std::get<IPv4Address>(requesterAddress.address);
        const TransportAddress targetAddress = target->transportAddress();
        // Only addresses are compared, not ports, since nodes sharing a public address normally
        // differ in port.
        if (targetAddress.kind == TransportAddress::kIPv4 &&
            std::get<IPv4Address>(targetAddress.address) == publicAddress) {
            // Both behind the same public address: they reach each other on their local ones.
            QD_LOG(Log::Debug, "Connect {} -> {}: Sending local address: {}", requester, message.target,
                   message.local_address);
            request.address.set(TransportAddress(message.local_address, message.local_port.get()));
        } else {
            request.address.set(requesterAddress);
        }
        break;
    }
    // Without an IPv4 or IPv6 address the target would have nowhere to connect to, so nothing is
    // forwarded.
    default:
        return;
    }
    target->send(MsgType::ConnectRequest, request, true, TransportAddress());
}

// Answers only when the requested node is connected and has an address. Otherwise the requester
// hears nothing.
void Node::handlePeerTransportAddressRequestMessage(const Protocol::NodeId& requester, PacketBuffer& payload) {
    if (role_ != Role::Orchestrator) {
        QD_LOG_LIMITED(input_lines_.message_warnings, Log::Warning,
                       "Received unexpected PeerTransportAddressRequest message from {}", requester);
        return;
    }
    const Protocol::PeerTransportAddressRequestMsg request =
        payload.readValue<Protocol::PeerTransportAddressRequestMsg>();
    const PeerRef ref = peers_.at(request.node);
    if (!ref || ref->state() != Peer::State::Connected) {
        return;
    }
    const TransportAddress address = ref->transportAddress();
    if (address.isNull()) {
        return;
    }
    Protocol::PeerTransportAddressMsg answer{};
    answer.node = request.node;
    answer.address.set(address);
    send(requester, MsgType::PeerTransportAddress, answer);
}

// ---- Statistics and status ---------------------------------------------------------------------

Node::ThreadStats& Node::threadStats() noexcept {
    // Thread ids start at 1 and 0 marks a thread outside the set. With four slots, id 4 uses index
    // 3, while ids 0 and 5 share the extra slot.
    const std::uint32_t thread = IOThreadSet::thread_id_;
    if (thread == 0 || thread > thread_stats_count_) {
        return other_thread_stats_;
    }
    return thread_stats_[thread - 1];
}

void Node::recordConnectionEvent(const ConnectionLogEntry& entry) {
    // Only connections that this node served: their server is one of its own addresses.
    const std::optional<Protocol::NodeId> owner = orchestration_client_.endpointToNodeId(entry.tuple.dst);
    if (!owner || *owner != identity_->id()) {
        return;
    }
    ThreadStats& stats = threadStats();
    // The slot's own thread is not its only user: statsTimer() empties the same vector.
    std::lock_guard lock(stats.mutex);
    stats.connection_events.push_back(entry);
}

void Node::statsTimer() {
    std::uint64_t bytes = 0;
    std::vector<ConnectionLogEntry> events;
    const auto collect = [&](ThreadStats& stats) {
        // Reading and resetting in one atomic step keeps bytes added at the same moment from being
        // lost or counted twice.
        bytes += stats.bytes_sent.exchange(0);
        std::vector<ConnectionLogEntry> taken;
        {
            // The swap leaves an empty vector behind and keeps the lock short, so a recording
            // thread does not wait for the merge below.
            std::lock_guard lock(stats.mutex);
            taken.swap(stats.connection_events);
        }
        events.insert(events.end(), std::make_move_iterator(taken.begin()),
                      std::make_move_iterator(taken.end()));
    };
    collect(other_thread_stats_);
    for (std::size_t i = 0; i < thread_stats_count_; ++i) {
        collect(thread_stats_[i]);
    }
    orchestration_client_.sendMetrics(bytes, events);
}

nlohmann::json Node::peerStatus() {
    nlohmann::json peers = nlohmann::json::array();
    nlohmann::json orchestratorPeers = nlohmann::json::array();
    const std::int64_t nowSeconds = now() / 1'000'000'000;
    peers_.forEachInPart(0, 1, [&](const PeerRef& ref) {
        const Peer& peer = *ref;
        const std::optional<NodeMeta> meta = orchestration_client_.nodeMeta(peer.id());
        nlohmann::json entry{
            {"id", peer.id().toString()},
            {"name", meta ? meta->name : peer.id().toString()},
            {"transport_address", peer.transportAddress().toString()},
            {"state", Peer::stateName(peer.state())},
        };
        // Copied before the extra fields are added, so an orchestrator appears in both arrays and
        // only its second entry has the key and idle time.
        peers.push_back(entry);
        if (peer.isOrchestrator()) {
            entry["public_key"] = peer.publicKey().toString();
            // Both times are cut to whole seconds before subtracting: now at 12.1 s and last
            // received at 10.9 s gives 12 - 10 = 2, though 1.2 s have passed.
            entry["idle_time"] = nowSeconds - peer.lastReceived() / 1'000'000'000;
            orchestratorPeers.push_back(std::move(entry));
        }
    });
    // This is more than a read: it may draw an orchestrator and publish it as the cached choice.
    const std::optional<Protocol::NodeId> orchestrator = orchestrationNode();
    return nlohmann::json{
        {"network_id", identity_->networkId().toString()},
        {"node_id", identity_->id().toString()},
        {"public_key", Crypto::Secp256R1::publicKeyFromPrivateKey(identity_->signingKey().private_key).toString()},
        {"peers", std::move(peers)},
        {"orchestrator_peers", std::move(orchestratorPeers)},
        {"orchestrator_id", orchestrator ? nlohmann::json(orchestrator->toString()) : nlohmann::json(nullptr)},
    };
}

// Compares the current local address with the last one seen and, on a change, has the peers renew
// their paths. The stored value starts out empty, which equals no address, so the first usable
// address always gets past the check.
void Node::localAddressCheck() {
    const std::optional<IPv4Address> address = localIPv4Address();
    // 0.0.0.0 is the transport's answer when it cannot tell: no address, not a new one.
    if (!address || *address == kIPv4NullAddress || *address == last_local_address_) {
        return;
    }
    // Has to be read before the next line overwrites the stored address.
    const bool first = !last_local_address_;
    last_local_address_ = *address;
    QD_LOG(Log::Info, "Local IPv4 address changed: {}", *address);
    if (first) {
        // The address the node started with: the paths that exist were made from it.
        return;
    }
    peers_.forEachInPart(0, 1, [&](const PeerRef& ref) {
        Peer& peer = *ref;
        const Peer::State state = peer.state();
        if (!peer.isOrchestrator()) {
            // These paths were set up with the old address, so the peers go back to
            // SendingConnect. Peers in other states are left as they are.
            if (state == Peer::State::Connected || state == Peer::State::Relaying) {
                peer.setState(Peer::State::SendingConnect);
            }
        } else if (state == Peer::State::Connected) {
            // The orchestrator learns the node's new address from this datagram.
            try {
                peer.sendKeepAlive(MsgType::KeepAlive, 0, true, TransportAddress());
            } catch (const std::exception& error) {
                // Caught here so that the remaining peers still learn of the change.
                QD_LOG(Log::Debug, "Caught exception: {}", error.what());
            }
        } else {
            peer.resetHandshakeTimer();
        }
    });
}

}  // namespace QD
