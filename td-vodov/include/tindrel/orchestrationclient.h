#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "qd/crypto.h"
#include "qd/octetarray.h"
#include "qd/threadlocalcopy.h"
#include "tindrel/connectionlogentry.h"
#include "tindrel/nodemeta.h"
#include "tindrel/transportaddress.h"

namespace QD {

class Node;

// The node's link to the orchestrator. It keeps what the orchestrator tells the node about the
// network (the node directory, which node owns each overlay endpoint address, node certificates)
// as published snapshots that every thread reads without waiting, and sends the node's reports to
// the orchestrator while a connection is open; without one, every report is dropped silently.
//
// The connection itself is held by its writer of text frames (setFrameWriter): empty while there
// is no open connection.
class OrchestrationClient {
public:
    using NodeMetaMap = std::unordered_map<Protocol::NodeId, NodeMeta>;
    using EndpointMap = std::unordered_map<IPv4Address, Protocol::NodeId>;
    using CertificateMap = std::unordered_map<Protocol::NodeId, std::string>;
    // Sends one text frame on the open connection.
    using FrameWriter = std::function<void(const std::string&)>;

    // Starts with empty tables and no connection. Keeps `node` for its whole life.
    explicit OrchestrationClient(Node& node);
    ~OrchestrationClient();

    OrchestrationClient(const OrchestrationClient&) = delete;
    OrchestrationClient& operator=(const OrchestrationClient&) = delete;

    // Lookups from the calling thread's copy of a table; any thread, no lock in the common case.
    std::optional<NodeMeta> nodeMeta(const Protocol::NodeId& id) const;
    std::optional<Protocol::NodeId> endpointToNodeId(const IPv4Address& address) const noexcept;
    std::optional<std::string> nodeCertificate(const Protocol::NodeId& id) const;

    // Stores `pem` as the node's certificate; nothing is published when the same text is stored
    // already, and an empty text changes nothing. Any thread; concurrent writers each get their
    // entry in.
    void setNodeCertificate(const Protocol::NodeId& id, std::string_view pem);

    // Replace a whole table, retrying the publication until it wins.
    void publishNodeMeta(NodeMetaMap directory);
    void publishEndpointNodes(EndpointMap endpoints);

    // Installs the writer of the open connection, or none. Any thread.
    void setFrameWriter(FrameWriter writer);

    // Sends {"data": data, "type": type} as one compact text frame while a connection is open;
    // drops it silently otherwise. A failure to build or send is logged and the message is lost.
    // Any thread.
    void sendCommand(std::string_view type, nlohmann::json data) const;

    // Reports. "peer_address", "register_node_public_key" and "disconnect_node" come only from
    // the orchestrator role; "metrics" from every node every 30 s.
    void setPeerTransportAddress(const Protocol::NodeId& id, const TransportAddress& address) const;
    void registerNodePublicKey(const Protocol::NodeId& id, std::string_view token,
                               const Crypto::Secp256R1::PublicKey& key) const;
    void disconnectNode(const Protocol::NodeId& id);
    void sendMetrics(std::uint64_t bytes, const std::vector<ConnectionLogEntry>& entries);

private:
    Node& node_;
    ThreadLocalCopy<NodeMetaMap> node_meta_;
    ThreadLocalCopy<EndpointMap> endpoint_nodes_;
    ThreadLocalCopy<CertificateMap> node_certificates_;
    mutable std::mutex websocket_mutex_;  // guards frame_writer_ and every send through it
    FrameWriter frame_writer_;
};

}  // namespace QD
