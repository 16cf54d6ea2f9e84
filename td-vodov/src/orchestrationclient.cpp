/*
 * Keeps lookup tables about nodes and turns method calls into JSON commands for the orchestrator.
 * A lookup reads the calling thread's copy of a table; an update publishes a whole new table and
 * tries again until that succeeds, so no table is changed in place. The command methods build
 * their data and hand it to sendCommand, which calls the installed frame writer under
 * websocket_mutex_. Until setFrameWriter has installed one, commands are dropped.
 */
#include "tindrel/orchestrationclient.h"

#include <chrono>
#include <exception>
#include <memory>
#include <utility>
#include <variant>

#include "qd/log.h"
#include "tindrel/node.h"

namespace QD {

namespace {

// A copy of the value stored for `key`, or nothing.
template <typename Map, typename Key>
std::optional<typename Map::mapped_type> findOptional(const Map& map, const Key& key) {
    const auto it = map.find(key);
    if (it == map.end()) {
        return std::nullopt;
    }
    return it->second;
}

// Publishes `next` in `table`, refreshing the calling thread's copy until the publication wins.
template <typename T>
void publishWhole(ThreadLocalCopy<T>& table, T next) {
    // The table is moved once into a shared constant object, so a retry offers the same object
    // again and copies nothing.
    const auto snapshot = std::make_shared<const T>(std::move(next));
    for (;;) {
        // The result is ignored because `next` replaces the whole table and takes nothing from the
        // old one, unlike in setNodeCertificate.
        table.get();
        if (table.publish(snapshot)) {
            return;
        }
    }
}

// Gives the address alone, whichever kind the variant holds. The port is a separate field, which
// is why setPeerTransportAddress sends it beside this text.
std::string addressText(const TransportAddress& address) {
    return std::visit([](const auto& value) { return value.toString(); }, address.address);
}

}  // namespace

OrchestrationClient::OrchestrationClient(Node& node) : node_(node) {}

OrchestrationClient::~OrchestrationClient() {
    // Waits for a sendCommand that is inside the writer on another thread, so the writer is not
    // destroyed while it runs.
    std::lock_guard lock(websocket_mutex_);
    frame_writer_ = nullptr;
}

std::optional<NodeMeta> OrchestrationClient::nodeMeta(const Protocol::NodeId& id) const {
    return findOptional(*node_meta_.get(), id);
}

std::optional<Protocol::NodeId> OrchestrationClient::endpointToNodeId(const IPv4Address& address) const noexcept {
    try {
        return findOptional(*endpoint_nodes_.get(), address);
    } catch (...) {
        // Only a thread's first lookup allocates; without memory there is no owner to tell.
        return std::nullopt;
    }
}

std::optional<std::string> OrchestrationClient::nodeCertificate(const Protocol::NodeId& id) const {
    return findOptional(*node_certificates_.get(), id);
}

void OrchestrationClient::setNodeCertificate(const Protocol::NodeId& id, std::string_view pem) {
    // A KeepAlive without certificate text carries none: it must not replace the one that the
    // next TLS connection to that orchestrator trusts.
    if (pem.empty()) {
        return;
    }
    {
        // A certificate that is already stored ends the call here, so repeating it costs one
        // lookup and no copy of the table.
        const CertificateMap& current = *node_certificates_.get();
        const auto it = current.find(id);
        if (it != current.end() && it->second == pem) {
            return;
        }
    }
    for (;;) {
        // The copy is made anew in each round. After a refused publication the entry must be added
        // to the newer table, or the change that another thread published in between would be
        // lost.
        auto next = std::make_shared<CertificateMap>(*node_certificates_.get());
        (*next)[id] = std::string(pem);
        if (node_certificates_.publish(std::move(next))) {
            return;
        }
    }
}

void OrchestrationClient::publishNodeMeta(NodeMetaMap directory) {
    publishWhole(node_meta_, std::move(directory));
}

void OrchestrationClient::publishEndpointNodes(EndpointMap endpoints) {
    publishWhole(endpoint_nodes_, std::move(endpoints));
}

void OrchestrationClient::setFrameWriter(FrameWriter writer) {
    // Declared before the lock, so it is destroyed after the lock is released: whatever the old
    // writer owns is torn down without websocket_mutex_ held.
    FrameWriter previous;
    std::lock_guard lock(websocket_mutex_);
    previous = std::exchange(frame_writer_, std::move(writer));
}

void OrchestrationClient::sendCommand(std::string_view type, nlohmann::json data) const {
    // Held during the writer's call too, so two threads never write a frame at the same time and
    // setFrameWriter cannot swap the writer halfway.
    std::lock_guard lock(websocket_mutex_);
    if (!frame_writer_) {
        return;
    }
    try {
        // Both pairs start with a string, so the library builds an object: disconnectNode gives
        // {"data":{"id":"..."},"type":"disconnect_node"}.
        const nlohmann::json message{{"type", type}, {"data", std::move(data)}};
        // Strict handling throws on text that is not valid UTF-8. That command is then logged and
        // dropped, and the caller is not told.
        frame_writer_(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict));
    } catch (const std::exception& error) {
        QD_LOG(Log::Warning, "Failed to send to orchestrator: {}", error.what());
    }
}

void OrchestrationClient::setPeerTransportAddress(const Protocol::NodeId& id,
                                                  const TransportAddress& address) const {
    sendCommand("peer_address",
                {{"id", id.toString()}, {"address", addressText(address)}, {"port", address.port}});
}

void OrchestrationClient::registerNodePublicKey(const Protocol::NodeId& id, std::string_view token,
                                                const Crypto::Secp256R1::PublicKey& key) const {
    sendCommand("register_node_public_key",
                {{"id", id.toString()}, {"registration_token", token}, {"public_key", key.toString()}});
}

void OrchestrationClient::disconnectNode(const Protocol::NodeId& id) {
    sendCommand("disconnect_node", {{"id", id.toString()}});
}

void OrchestrationClient::sendMetrics(std::uint64_t bytes, const std::vector<ConnectionLogEntry>& entries) {
    static const char* const kTimestamps = "timestamps";
    static const char* const kEvents = "events";
    static const char* const kClientAddresses = "client_addresses";
    static const char* const kClientPorts = "client_ports";
    static const char* const kServerAddresses = "server_addresses";
    static const char* const kServerPorts = "server_ports";
    static const char* const kIPProtocols = "ip_protocols";
    static const char* const kReceived = "received";
    static const char* const kSent = "sent";

    // The log is sent as columns, not as one object per entry: entries that received 10 and 20
    // bytes give "received":[10,20]. Position i in each array belongs to entry i, so the loop
    // below must add exactly one value to every column per entry.
    nlohmann::json connections = nlohmann::json::object();
    for (const char* key : {kTimestamps, kEvents, kClientAddresses, kClientPorts, kServerAddresses,
                            kServerPorts, kIPProtocols, kReceived, kSent}) {
        connections[key] = nlohmann::json::array();
    }
    for (const ConnectionLogEntry& entry : entries) {
        // Fractions of a second are cut off: 1999 ms after the epoch is sent as 1.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
            entry.timestamp.time_since_epoch());
        connections[kTimestamps].push_back(seconds.count());
        // A value beyond the last known event has no text. It is sent as an empty string, which
        // keeps the columns equally long.
        const std::string_view event =
            entry.event <= ConnectionLogEntry::ConnectionTimedOut ? ConnectionLogEntry::eventText(entry.event)
                                                                  : std::string_view();
        connections[kEvents].push_back(event);
        connections[kClientAddresses].push_back(entry.tuple.src.toString());
        connections[kClientPorts].push_back(entry.tuple.srcPort);
        connections[kServerAddresses].push_back(entry.tuple.dst.toString());
        connections[kServerPorts].push_back(entry.tuple.dstPort);
        connections[kIPProtocols].push_back(entry.tuple.protocol);
        connections[kReceived].push_back(entry.received);
        connections[kSent].push_back(entry.sent);
    }
    // Starts as an object so that a call with zero bytes and no entries sends {} and not null.
    // Such a call still sends the command.
    nlohmann::json data = nlohmann::json::object();
    if (bytes != 0) {
        data["sent"] = bytes;
    }
    if (!entries.empty()) {
        data["connections"] = std::move(connections);
    }
    sendCommand("metrics", std::move(data));
}

}  // namespace QD
