#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "qd/crypto.h"
#include "qd/httprequest.h"
#include "qd/loglimiter.h"
#include "qd/octetarray.h"
#include "qd/raiiholder.h"
#include "qd/settings.h"
#include "qd/threadlocalcopy.h"
#include "qd/websocket.h"
#include "tindrel/engine/connectionlogentry.h"
#include "tindrel/engine/nodemeta.h"
#include "tindrel/engine/transportaddress.h"

namespace QD {

class FrontendIPC;
class LWIPTCPConnection;
class Node;

// A copy of the value stored for `key`, or nothing.
template <typename Map, typename Key>
std::optional<typename Map::mapped_type> findOptional(const Map& map, const Key& key) {
    const auto it = map.find(key);
    if (it == map.end()) {
        return std::nullopt;
    }
    return it->second;
}

// The node's link to the orchestrator.
//
// Once a second it follows the node's choice of orchestration node and keeps one WebSocket open
// to it: on a client through TLS over a TCP connection of the userspace stack, which runs through
// the control tunnel to the orchestrator's control address (the orchestrator's node certificate
// is the only trust anchor); on the orchestrator role in plain text to the management service on
// the same machine. Every text message that arrives is {"data", "type"}; the type picks a handler,
// which turns the data into the node directory, endpoint, DNS, proxy and policy settings. The
// node's own reports go out through sendCommand while a connection is open and are dropped
// silently otherwise. After a failed or closed connection the node chooses again a second later.
//
// What the orchestrator says about the network (the node directory, which node owns each overlay
// endpoint address, node certificates) is kept as published snapshots that every thread reads
// without waiting.
//
// Threads: the tick, the connection steps, the WebSocket's callbacks and the message handlers run
// on the event-loop thread; sendCommand and the reports may be called from any thread and are
// serialised on websocket_mutex_, which also guards every replacement of the WebSocket.
class OrchestrationClient {
public:
    using json = nlohmann::json;
    using NodeMetaMap = std::unordered_map<Protocol::NodeId, NodeMeta>;
    using EndpointMap = std::unordered_map<IPv4Address, Protocol::NodeId>;
    using CertificateMap = std::unordered_map<Protocol::NodeId, std::string>;
    // Sends one text frame in place of the WebSocket (tools and tests that play the connection).
    using FrameWriter = std::function<void(const std::string&)>;
    using MessageHandler = void (OrchestrationClient::*)(const json& data);

    enum class EventPriority : std::uint32_t { Info = 0, Warning = 1, Error = 2, Critical = 3 };

    static constexpr std::int64_t kTickIntervalMs = 1000;
    static constexpr std::int64_t kRetryDelayMs = 1000;
    static constexpr std::int64_t kHandshakeTimeoutMs = 10000;
    // The orchestrator's WebSocket on its control address, and the management service that an
    // orchestrator-role node talks to on its own machine.
    static constexpr std::uint16_t kOrchestratorPort = 9000;
    static constexpr std::string_view kManagementHost = "::1";
    static constexpr std::uint16_t kManagementPort = 9001;
    static constexpr int kProtocolVersion = 1;
    // The keep-alive value that asks an orchestrator for its node certificate.
    static constexpr std::uint64_t kCertificateRequest = 1;

    // Starts with empty tables, no connection and the tick running on the node's loop. Keeps
    // `node` for its whole life. `internalDNSDomain` is the overlay's search domain when the
    // endpoint configuration names none.
    explicit OrchestrationClient(Node& node,
                                 std::string internalDNSDomain = std::string(Settings::kInternalDNSDomain));
    // Stops the timers first, then drops the WebSocket and the TCP connection.
    ~OrchestrationClient();

    OrchestrationClient(const OrchestrationClient&) = delete;
    OrchestrationClient& operator=(const OrchestrationClient&) = delete;

    // ---- Node directory ----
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

    // ---- Connection ----
    // The tick: follows the node's choice of orchestration node. Event-loop thread.
    void timer();
    // Starts an attempt to orchestration_node_. Event-loop thread.
    void connect();
    // The outcome of an attempt (no text: connected) or the end of a connection.
    void connectCallback(std::optional<std::string> error);
    // One received WebSocket message: dispatched by its "type".
    void messageCallback(WebSocket::MessageType type, const std::uint8_t* data, std::size_t length);
    // Drops the WebSocket. Any thread but inside the WebSocket's own send.
    void closeConnection();

    // Sends {"data": data, "type": type} as one compact text frame while a connection is open;
    // drops it silently otherwise. A failure to build or send is logged and the message is lost.
    // Any thread.
    void sendCommand(std::string_view type, json data) const;

    // Installs a writer that takes the place of the WebSocket for sendCommand, or none.
    void setFrameWriter(FrameWriter writer);
    // The control channel that "open_url" goes to; null means the process-wide one.
    void setFrontend(FrontendIPC* frontend) noexcept { frontend_ = frontend; }

    // State of the connection, event-loop thread: the orchestrator connected to or being
    // connected to (all zero for none), whether a WebSocket is held and whether it is open.
    const Protocol::NodeId& orchestrationNodeId() const noexcept { return orchestration_node_; }
    bool hasWebSocket() const;
    bool connected() const;
    std::uint32_t orchestratorVersion() const noexcept { return orchestrator_version_; }
    const std::string& dnsSuffix() const noexcept { return dns_suffix_; }
    std::uint32_t pacSerial() const noexcept { return pac_serial_; }

    // ---- Incoming messages (event-loop thread) ----
    void parsePeers(const json& data);
    void parseGlobalEndpoints(const json& data);
    void parseNodeCertificate(const json& data);
    void parseEndpointConfig(const json& data);
    void parseDNSConfig(const json& data);
    void parseProxyDomains(const json& data);
    void parseVersion(const json& data);
    void parseOrchestratorToken(const json& data);
    void parseOrchestratorSession(const json& data);
    void parsePolicies(const json& data);

    // Whether `url` is an https URL with a host, in printable ASCII without blanks: the only
    // addresses that the orchestrator's web session may send the app to.
    static bool isHttpsURL(std::string_view url) noexcept;

    // The app asks for the orchestrator's web session: the orchestrator's own address once it has
    // reported its version on this connection, else the fallback address. Event-loop thread.
    void startOrchestratorSession();

    // ---- Reports ----
    // "peer_address", "register_node_public_key" and "disconnect_node" come only from the
    // orchestrator role; "metrics" from every node every 30 s.
    void setPeerTransportAddress(const Protocol::NodeId& id, const TransportAddress& address) const;
    void registerNodePublicKey(const Protocol::NodeId& id, std::string_view token,
                               const Crypto::Secp256R1::PublicKey& key) const;
    void disconnectNode(const Protocol::NodeId& id);
    void sendMetrics(std::uint64_t bytes, const std::vector<ConnectionLogEntry>& entries);
    // Offered to the node's services: an event for the orchestrator's log, the endpoint's status
    // and one request that a proxy handled.
    void addEvent(std::string_view tag, EventPriority priority, const std::string& event) const;
    void sendEndpointStatus(json status) const;
    void proxyLogCallback(std::uint32_t proxyId, std::string_view client, const HTTPRequest& request);

    // The handler of each incoming message type.
    static const std::unordered_map<std::string, MessageHandler> msg_callbacks_;

private:
    // The TCP connection of attempt `attempt` is up (or failed: no socket); TLS to `host` with
    // `context` and the WebSocket follow.
    void tcpConnected(std::uint64_t attempt, const std::string& host,
                      const std::shared_ptr<SSLContext>& context, std::optional<Socket> socket);
    // Sets the callbacks of a WebSocket of attempt `attempt`.
    void attachCallbacks(WebSocket& websocket, std::uint64_t attempt);
    // Sends what other threads left in `outgoing_`. Event-loop thread.
    void flushOutgoing() const;
    // The control-tunnel address of `id` in this node's network, as text.
    std::string controlAddressText(const Protocol::NodeId& id) const;
    FrontendIPC& frontend() const;
    // The search domain that `text` (the value of `field`) names, without a final dot; the empty
    // text stays empty. Throws std::invalid_argument naming `field` for a text that is no DNS name.
    static std::string searchDomain(std::string_view text, std::string_view field);
    // The search and match domains of a DNS configuration: `suffix`, then the message's
    // "additional_dns_suffixes" (none when absent), each read as searchDomain reads it. An empty
    // suffix is no domain and is left out: as a match domain it would stand for every name.
    static std::vector<std::string> searchDomains(const std::string& suffix, const json& data);

    // The orchestrator may repeat a bad message at will. Failures are limited by message type
    // (the empty one for a message whose type is not known), so that a flood of one hides none
    // of another.
    LogLimiter unknown_types_{"OrchestrationClient"};
    std::unordered_map<std::string_view, std::unique_ptr<LogLimiter>> parse_warnings_;
    LogLimiter key_warnings_{"OrchestrationClient"};
    LogLimiter session_warnings_{"OrchestrationClient"};
    Node& node_;
    ThreadLocalCopy<NodeMetaMap> node_meta_;
    ThreadLocalCopy<EndpointMap> endpoint_nodes_;
    ThreadLocalCopy<CertificateMap> node_certificates_;
    Protocol::NodeId orchestration_node_{};
    std::uint32_t orchestrator_version_ = 0;
    std::string dns_suffix_;
    std::uint32_t pac_serial_ = 1;
    const std::string internal_dns_domain_;
    FrontendIPC* frontend_ = nullptr;
    // Numbers the connection attempts; outcomes of an attempt that a newer one replaced are
    // ignored. Event-loop thread.
    std::uint64_t attempt_ = 0;
    mutable std::mutex websocket_mutex_;  // guards websocket_, frame_writer_ and every send
    std::unique_ptr<LWIPTCPConnection> tcp_connection_;
    std::unique_ptr<WebSocket> websocket_;
    FrameWriter frame_writer_;
    // The app may ask for the web session as often as it likes.
    LogLimiter session_notes_{"OrchestrationClient", 4, std::chrono::minutes(1)};
    // Messages sent from other threads wait here for the event loop, which alone may touch the
    // WebSocket; `flush_event_` is the posted job that sends them. Both under websocket_mutex_.
    static constexpr std::size_t kMaxOutgoing = 4096;
    mutable std::vector<std::string> outgoing_;
    mutable RAIIHolder<std::uint64_t> flush_event_;
    RAIIHolder<std::uint64_t> tick_timer_;
    RAIIHolder<std::uint64_t> retry_timer_;
};

}  // namespace QD
