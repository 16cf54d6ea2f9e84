/*
 * Keeps a control WebSocket to the node chosen as orchestrator and applies the JSON messages that
 * arrive on it. A tick timer follows the node's choice and calls connect(); messages go through
 * msg_callbacks_ to a parse method, which publishes lookup tables or passes settings to the
 * endpoint interface, tunnel device or connection tracker. Reports leave through sendCommand(),
 * which queues them for the loop thread when called from another one. websocket_mutex_ guards the
 * socket, the frame writer and the outgoing queue, and a growing attempt number lets callbacks of
 * a replaced connection be ignored.
 */
#include "tindrel/engine/orchestrationclient.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <limits>
#include <type_traits>
#include <stdexcept>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "qd/ipv6address.h"
#include "qd/ipv6prefix.h"
#include "qd/log.h"
#include "qd/sslcontext.h"
#include "qd/textutils.h"
#include "tindrel/engine/checkednumber.h"
#include "tindrel/engine/controlcommands.h"
#include "tindrel/engine/frontendipc.h"
#include "tindrel/engine/inputerror.h"
#include "tindrel/engine/lwiptcpconnection.h"
#include "tindrel/engine/node.h"

namespace QD {

namespace {

using json = nlohmann::json;

// Publishes `next` in `table` whatever the table holds now.
template <typename T>
void publishWhole(ThreadLocalCopy<T>& table, T next) {
    // Built before the update, so the callback only hands over a pointer and copies no table.
    const auto snapshot = std::make_shared<const T>(std::move(next));
    table.update([&](const T&) { return snapshot; });
}

std::string addressText(const TransportAddress& address) {
    // Each alternative of the variant needs a toString(), or this does not compile.
    return std::visit([](const auto& value) { return value.toString(); }, address.address);
}

// Numbers are read through checkedNumber, never converted by the JSON library.
template <typename T>
constexpr bool kNotANumber = !std::is_arithmetic_v<T> || std::is_same_v<T, bool>;

// A mandatory key: missing, or present with the wrong type, throws the JSON library's error.
template <typename T>
T readKey(const json& object, const char* key) {
    // Stops numeric reads at compile time: readKey<std::uint16_t> does not build, while
    // readKey<bool> does, because kNotANumber counts bool as no number.
    static_assert(kNotANumber<T>);
    return object.at(key).get<T>();
}

// A key with a default: used when absent, converted (and so checked) when present, null included.
template <typename T>
T readKey(const json& object, const char* key, T fallback) {
    static_assert(kNotANumber<T>);
    // An array or a plain value has no keys and gives the fallback. The mandatory overload above
    // throws for it instead.
    if (!object.is_object()) {
        return fallback;
    }
    const auto it = object.find(key);
    if (it == object.end()) {
        return fallback;
    }
    return it->get<T>();
}

// Adds the first certificate of `pem` to the context's store; false when there is none.
bool addTrustAnchor(SSLContext& context, const std::string& pem) {
    // The BIO reads straight from the memory of `pem` without copying it, so the string has to
    // outlive the BIO.
    RAIIHolder<BIO*> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), [](BIO* b) { BIO_free(b); });
    if (bio.value() == nullptr) {
        return false;
    }
    RAIIHolder<X509*> certificate(PEM_read_bio_X509(bio.value(), nullptr, nullptr, nullptr),
                                  [](X509* c) { X509_free(c); });
    if (certificate.value() == nullptr) {
        return false;
    }
    X509_STORE* store = SSL_CTX_get_cert_store(context.ctx.value());
    // The store belongs to the context and is not freed here. It takes its own reference to the
    // certificate, so the holder may release this one on return.
    return store != nullptr && X509_STORE_add_cert(store, certificate.value()) == 1;
}

// Stands for "no orchestrator chosen" in orchestration_node_.
const Protocol::NodeId kNoNode{};

}  // namespace

// Maps the "type" of a message to the method that receives its "data". messageCallback() keeps
// views of these keys, which works because the table is never changed and outlives the call.
const std::unordered_map<std::string, OrchestrationClient::MessageHandler> OrchestrationClient::msg_callbacks_{
    {"peers", &OrchestrationClient::parsePeers},
    {"endpoint_config", &OrchestrationClient::parseEndpointConfig},
    {"dns_config", &OrchestrationClient::parseDNSConfig},
    {"global_endpoints", &OrchestrationClient::parseGlobalEndpoints},
    {"policies", &OrchestrationClient::parsePolicies},
    {"node_certificate", &OrchestrationClient::parseNodeCertificate},
    {"version", &OrchestrationClient::parseVersion},
    {"proxy_domains", &OrchestrationClient::parseProxyDomains},
    {"orchestrator_token", &OrchestrationClient::parseOrchestratorToken},
    {"orchestrator_session", &OrchestrationClient::parseOrchestratorSession},
};

// Opens no connection itself; that is left to the ticks. The timer's callback captures this, so
// the destructor has to drop its holder while the members still exist.
OrchestrationClient::OrchestrationClient(Node& node, std::string internalDNSDomain)
    : node_(node), internal_dns_domain_(std::move(internalDNSDomain)) {
    tick_timer_ = node_.loop().addTimer(kTickIntervalMs, kTickIntervalMs, [this] {
        timer();
        return true;
    });
}

OrchestrationClient::~OrchestrationClient() {
    // No callback of the client may run from here on.
    retry_timer_ = RAIIHolder<std::uint64_t>();
    tick_timer_ = RAIIHolder<std::uint64_t>();
    std::unique_ptr<WebSocket> websocket;
    {
        // The socket is only moved out under the lock and is destroyed after it is released, so
        // its teardown does not run with the mutex held.
        std::lock_guard lock(websocket_mutex_);
        websocket = std::move(websocket_);
        frame_writer_ = nullptr;
    }
    websocket.reset();
    tcp_connection_.reset();
    // Before any member goes: what lwIP still sends from here on (its timers retransmit on the
    // closed connection) must go nowhere, since on its way out the node's send reads this
    // client's directory. lwIP's thread outlives the node.
    if (LWIPInterface* lwip = node_.lwipInterface()) {
        lwip->setIPv6Handler({});
    }
}

// ---- Node directory ----

std::optional<NodeMeta> OrchestrationClient::nodeMeta(const Protocol::NodeId& id) const {
    // The result is a copy, so it stays valid when parsePeers() publishes a new directory
    // meanwhile.
    return findOptional(*node_meta_.get(), id);
}

// A caller cannot tell an unknown address from a failed lookup: both give nullopt.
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
    node_certificates_.update([&](const CertificateMap& current) -> std::shared_ptr<const CertificateMap> {
        const auto it = current.find(id);
        // A repeated certificate costs one comparison here instead of a copy of the whole map.
        if (it != current.end() && it->second == pem) {
            return nullptr;
        }
        // Changes a copy, never the published map, which other threads may be reading. The
        // certificates of the other nodes are carried over, unlike in publishWhole(), which
        // replaces everything.
        auto next = std::make_shared<CertificateMap>(current);
        (*next)[id] = std::string(pem);
        return next;
    });
}

// Replaces the whole directory: a node missing from the new one is unknown afterwards.
void OrchestrationClient::publishNodeMeta(NodeMetaMap directory) {
    publishWhole(node_meta_, std::move(directory));
}

void OrchestrationClient::publishEndpointNodes(EndpointMap endpoints) {
    publishWhole(endpoint_nodes_, std::move(endpoints));
}

// Rebuilds the directory from the full peer list, then drops the peers that the list no longer
// covers. An entry without an id throws before anything is published, so the previous directory
// stays in place.
void OrchestrationClient::parsePeers(const json& data) {
    const Protocol::NodeId& own = node_.identity().id();
    NodeMetaMap directory;
    for (const json& element : data) {
        const Protocol::NodeId id(readKey<std::string>(element, "id"));
        // The directory holds other nodes only; this node's own entry is left out.
        if (id == own) {
            continue;
        }
        // A duplicate id reuses the same record. The later entry overwrites name and role, but an
        // earlier public key survives if the later entry brings none.
        NodeMeta& record = directory[id];
        record.id = id;
        record.name = readKey<std::string>(element, "name", id.toString());
        record.is_orchestrator = readKey<bool>(element, "is_orchestrator", false);
        if (!element.is_object()) {
            continue;
        }
        const auto key = element.find("public_key");
        // Without a key in text form the node is still listed, with a default public key. The
        // check for obsolete peers below looks for that value.
        if (key == element.end() || !key->is_string()) {
            continue;
        }
        try {
            const Crypto::Secp256R1::PublicKey publicKey(key->get<std::string>());
            // The record gets the key only after the node has taken it. An invalid_argument from
            // either step costs this peer its key, not the whole list its effect.
            node_.setPeerPublicKey(id, publicKey);
            record.public_key = publicKey;
        } catch (const std::invalid_argument&) {
            QD_LOG_LIMITED(key_warnings_, Log::Warning, "Got invalid public key for node {}", id);
        }
    }
    // Publishes by hand rather than through publishNodeMeta(), because the comparison below needs
    // the same snapshot.
    const auto published = std::make_shared<const NodeMetaMap>(std::move(directory));
    node_meta_.update([&](const NodeMetaMap&) { return published; });

    std::vector<Protocol::NodeId> obsolete;
    // Ids are only collected during the walk and removed after it, so the peer table does not
    // change under the iteration.
    node_.peers().forEachInPart(0, 1, [&](const Node::PeerRef& ref) {
        // Orchestrators are kept even when the list does not name them.
        if (ref->isOrchestrator()) {
            return;
        }
        const auto it = published->find(ref->id());
        if (it == published->end()) {
            obsolete.push_back(ref->id());
        } else if (node_.role() == Node::Role::Orchestrator && ref->state() != Peer::State::Disconnected &&
                   it->second.public_key == Crypto::Secp256R1::PublicKey{}) {
            // Reached only on an orchestrator: a listed peer that is not disconnected but has no
            // public key in the directory loses its entry as well.
            obsolete.push_back(ref->id());
        }
    });
    for (const Protocol::NodeId& id : obsolete) {
        node_.removePeer(id);
    }
}

// Builds the complete address table first and publishes it at the end, so an entry that throws
// leaves the previous table in use.
void OrchestrationClient::parseGlobalEndpoints(const json& data) {
    EndpointMap endpoints;
    for (const json& element : data) {
        const IPv4Address address(readKey<std::string>(element, "address"));
        const std::string owner = readKey<std::string>(element, "node_id");
        // The first entry for an address wins: if node A and then node B claim the same one, A
        // stays the owner. The later entry must still have a node_id, since that was read before
        // this test.
        if (endpoints.contains(address)) {
            continue;
        }
        endpoints.emplace(address, Protocol::NodeId(owner));
    }
    publishEndpointNodes(std::move(endpoints));
}

// This node's own certificate goes into the same table as those of the others, under its own id.
// An empty text is ignored by setNodeCertificate(), while a missing key throws.
void OrchestrationClient::parseNodeCertificate(const json& data) {
    const std::string pem = readKey<std::string>(data, "pem");
    setNodeCertificate(node_.identity().id(), pem);
}

// ---- Connection ----

void OrchestrationClient::timer() {
    // Compares the node's current choice with orchestration_node_. No choice tears the connection
    // down, an unchanged one reconnects only if there is no WebSocket, and a new one connects at
    // once.
    const std::optional<Protocol::NodeId> chosen = node_.orchestrationNode();
    if (!chosen) {
        // The teardown below has already been done, so it is not repeated on each tick.
        if (orchestration_node_ == kNoNode) {
            return;
        }
        orchestration_node_ = kNoNode;
        QD_LOG(Log::Debug, "No orchestration node available");
        closeConnection();
        if (EndpointInterface* endpoints = node_.endpointInterfaceOrNull()) {
            // Clears the server and the search domains, so that settings from an orchestrator do
            // not stay on the interface after it is gone.
            endpoints->setDNSSettings(IPv4Address("0.0.0.0"), {});
        }
        return;
    }
    if (*chosen == orchestration_node_) {
        // A WebSocket still in its handshake counts too, so the tick does not restart it; success,
        // failure or timeout is reported to connectCallback().
        if (hasWebSocket()) {
            return;
        }
        connect();
        return;
    }
    QD_LOG(Log::Debug, "Orchestration node: {}", *chosen);
    // Has to be set before connect(), which takes its target from this member.
    orchestration_node_ = *chosen;
    connect();
}

// Computed from the network id and the node id, so connecting to an orchestrator needs no entry in
// the directory.
std::string OrchestrationClient::controlAddressText(const Protocol::NodeId& id) const {
    return Protocol::controlAddress(node_.identity().networkId(), id).toString();
}

// Starts a new attempt towards orchestration_node_ and returns without waiting for it;
// connectCallback() learns the result. It replaces whatever attempt or connection existed before.
void OrchestrationClient::connect() {
    std::unique_lock lock(websocket_mutex_);
    if (orchestration_node_ == kNoNode) {
        return;
    }
    // A retry still pending from the last failure would clear the chosen node in the middle of
    // this new attempt.
    retry_timer_ = RAIIHolder<std::uint64_t>();

    std::string host;
    std::string bindAddress;
    std::uint16_t port = 0;
    std::shared_ptr<SSLContext> context;
    // An orchestrator talks to its management address, and `context` stays null there. Other nodes
    // use the control address and need the orchestrator's certificate as trust anchor.
    if (node_.role() == Node::Role::Orchestrator) {
        host = std::string(kManagementHost);
        bindAddress = std::string(kManagementHost);
        port = kManagementPort;
    } else {
        host = controlAddressText(orchestration_node_);
        bindAddress = controlAddressText(node_.identity().id());
        port = kOrchestratorPort;
        context = std::make_shared<SSLContext>(false);
        const std::optional<std::string> pem = nodeCertificate(orchestration_node_);
        if (!pem || !addTrustAnchor(*context, *pem)) {
            QD_LOG(Log::Warning, "Failed to load orchestration node certificate");
            // A WebSocket left from an earlier connection would keep the tick from trying again
            // once the certificate arrives; it is of no use without one.
            std::unique_ptr<WebSocket> previous = std::move(websocket_);
            // Unlocked by hand because locals die in reverse order: `previous` would otherwise be
            // destroyed while the mutex is still held.
            lock.unlock();
            return;
        }
    }

    // Callbacks remember the number they were made with. If attempt 4 times out after attempt 5
    // has begun, 4 != 5 and the late report is ignored.
    const std::uint64_t attempt = ++attempt_;
    if (websocket_) {
        // The end of the old connection is reported to no one.
        websocket_->close_callback_ = nullptr;
    }
    // With lwIP the TCP connection is made first, and tcpConnected() builds the WebSocket on the
    // finished socket. Until then the old WebSocket stays in websocket_, with its close callback
    // removed.
    if (node_.lwipInterface() != nullptr) {
        const IPv6Address address(host);
        // Replacing the connection abandons the previous attempt or ends the previous connection.
        tcp_connection_ = std::make_unique<LWIPTCPConnection>(
            address, port, [this, attempt, host, context](std::optional<Socket> socket) {
                tcpConnected(attempt, host, context, std::move(socket));
            });
        return;
    }
    auto websocket = std::make_unique<WebSocket>(
        node_.loop(), host, port, "/",
        [this, attempt](std::optional<std::string> error) {
            if (attempt == attempt_) {
                connectCallback(std::move(error));
            }
        },
        std::chrono::milliseconds(kHandshakeTimeoutMs), std::move(context), bindAddress);
    // The callbacks are in place before the WebSocket is put into websocket_, where other methods
    // can find it.
    attachCallbacks(*websocket, attempt);
    std::unique_ptr<WebSocket> previous = std::exchange(websocket_, std::move(websocket));
    // Releases the mutex before `previous` goes out of scope and takes the old WebSocket with it.
    lock.unlock();
}

// Second half of connect() for lwIP. It receives the connected socket, or none if the connection
// failed, which then takes the same retry path as a failed WebSocket.
void OrchestrationClient::tcpConnected(std::uint64_t attempt, const std::string& host,
                                       const std::shared_ptr<SSLContext>& context,
                                       std::optional<Socket> socket) {
    // A newer connect() has taken over. The socket that arrived for the old attempt is dropped
    // with the parameter.
    if (attempt != attempt_) {
        return;
    }
    if (!socket) {
        connectCallback("Connection failed");
        return;
    }
    // The socket is already connected, so unlike in connect() there is no port or bind address to
    // give.
    auto websocket = std::make_unique<WebSocket>(
        node_.loop(), std::move(*socket), host, "/",
        [this, attempt](std::optional<std::string> error) {
            if (attempt == attempt_) {
                connectCallback(std::move(error));
            }
        },
        std::chrono::milliseconds(kHandshakeTimeoutMs), context);
    attachCallbacks(*websocket, attempt);
    // Declared outside the locked block, so the replaced WebSocket is destroyed after the mutex is
    // released.
    std::unique_ptr<WebSocket> previous;
    {
        std::lock_guard lock(websocket_mutex_);
        previous = std::exchange(websocket_, std::move(websocket));
    }
}

void OrchestrationClient::attachCallbacks(WebSocket& websocket, std::uint64_t attempt) {
    websocket.message_callback_ = [this](WebSocket::MessageType type, const std::uint8_t* data, std::size_t length) {
        messageCallback(type, data, length);
    };
    // A connection that closes later is treated like one that never opened: both end in
    // connectCallback() with an error and wait for the retry.
    websocket.close_callback_ = [this, attempt] {
        if (attempt == attempt_) {
            connectCallback("Connection closed");
        }
    };
}

// Common end of an attempt, with no error meaning success. It is also reached a second time for
// the same attempt when an established connection closes.
void OrchestrationClient::connectCallback(std::optional<std::string> error) {
    if (!error) {
        // The new orchestrator has not told its version yet. startOrchestratorSession() reads 0 as
        // unknown until parseVersion() fills it in.
        orchestrator_version_ = 0;
        QD_LOG(Log::Debug, "Connected to orchestrator {}", orchestration_node_);
        sendCommand("version", json{{"fw_version", Settings::kVersion}, {"protocol_version", kProtocolVersion}});
        // Address reports made while there was no connection were dropped by sendCommand(), so an
        // orchestrator repeats them for the peers connected now.
        if (node_.role() == Node::Role::Orchestrator) {
            node_.peers().forEachInPart(0, 1, [&](const Node::PeerRef& ref) {
                if (ref->state() == Peer::State::Connected) {
                    setPeerTransportAddress(ref->id(), ref->transportAddress());
                }
            });
        }
        return;
    }
    QD_LOG(Log::Warning, "Failed to connect to orchestrator: {}", *error);
    // Asks the orchestrator for its certificate before the retry, since connect() needs one that
    // matches as trust anchor.
    Protocol::KeepAliveMsg request{};
    request.value = kCertificateRequest;
    node_.send(orchestration_node_, Protocol::MsgType::KeepAlive, request);
    // Forgetting the choice is what makes the reconnect happen. The failed WebSocket is still in
    // websocket_, so timer() would leave an unchanged choice alone; compared with kNoNode, any
    // node chosen next counts as new.
    retry_timer_ = node_.loop().addTimer(kRetryDelayMs, kRetryDelayMs, [this] {
        orchestration_node_ = kNoNode;
        node_.clearOrchestrationNode();
        return false;
    });
}

void OrchestrationClient::messageCallback(WebSocket::MessageType type, const std::uint8_t* data,
                                          std::size_t length) {
    // Commands are JSON text; binary messages are dropped without a log line.
    if (type != WebSocket::MessageType::Text) {
        return;
    }
    const std::string_view text(reinterpret_cast<const char*>(data), length);
    // The type once it names a handler: the only part of the message that a Warning repeats.
    std::string_view known;
    try {
        const json message = json::parse(text);
        const std::string kind = message.at("type").get<std::string>();
        const auto handler = msg_callbacks_.find(kind);
        if (handler == msg_callbacks_.end()) {
            QD_LOG_LIMITED(unknown_types_, Log::Warning, "OrchestrationClient: Unknown message type: {}",
                           Log::excerpt(kind));
            return;
        }
        // Set before the handler runs, so the catch block can name the type. A failure earlier
        // than this is logged as "unknown".
        known = handler->first;
        (this->*(handler->second))(message.at("data"));
    } catch (const std::exception& error) {
        // One limiter per message type, so many bad "peers" messages do not silence a warning
        // about "policies". Only types from the table or the empty text get here, which bounds the
        // number of limiters.
        std::unique_ptr<LogLimiter>& limiter = parse_warnings_[known];
        if (!limiter) {
            limiter = std::make_unique<LogLimiter>("OrchestrationClient");
        }
        QD_LOG_LIMITED(*limiter, Log::Warning, "OrchestrationClient: Failed to parse incoming message: {}, type: {}",
                       inputErrorText(error), known.empty() ? std::string_view("unknown") : known);
    }
}

// `previous` is declared before the lock and therefore destroyed after it, so the socket is not
// torn down under the mutex. Swapping the two lines would change that.
void OrchestrationClient::closeConnection() {
    std::unique_ptr<WebSocket> previous;
    std::lock_guard lock(websocket_mutex_);
    previous = std::move(websocket_);
}

bool OrchestrationClient::hasWebSocket() const {
    std::lock_guard lock(websocket_mutex_);
    return websocket_ != nullptr;
}

// Stricter than hasWebSocket(): a handshake in progress does not count as connected.
bool OrchestrationClient::connected() const {
    std::lock_guard lock(websocket_mutex_);
    return websocket_ != nullptr && websocket_->connected();
}

// While a writer is set, sendCommand() gives it the messages and leaves the WebSocket alone. The
// old writer is destroyed outside the lock, by the same order of declarations as in
// closeConnection().
void OrchestrationClient::setFrameWriter(FrameWriter writer) {
    FrameWriter previous;
    std::lock_guard lock(websocket_mutex_);
    previous = std::exchange(frame_writer_, std::move(writer));
}

// Sends {"type", "data"} as one text message. Callers get no result: without a connection the
// message is dropped silently, and errors are only logged.
void OrchestrationClient::sendCommand(std::string_view type, json data) const {
    std::string text;
    try {
        const json message{{"type", type}, {"data", std::move(data)}};
        // Done before the lock is taken, to hold the mutex briefly. With the strict handler, text
        // that is not valid UTF-8 throws, and the whole message is given up.
        text = message.dump(-1, ' ', false, json::error_handler_t::strict);
    } catch (const std::exception& error) {
        QD_LOG(Log::Warning, "Failed to send to orchestrator: {}", error.what());
        return;
    }
    std::lock_guard lock(websocket_mutex_);
    try {
        if (frame_writer_) {
            // Runs with the mutex held, so a writer must not wait for another thread that wants
            // the same mutex.
            frame_writer_(text);
            return;
        }
        if (websocket_ == nullptr) {
            return;
        }
        if (node_.loop().onLoopThread()) {
            // On the loop thread a message is sent now or not at all; it is not kept for a later
            // connection.
            if (websocket_->connected()) {
                websocket_->send(text);
            }
            return;
        }
        // The WebSocket belongs to the loop thread: the packet threads' reports go through it.
        if (outgoing_.size() >= kMaxOutgoing) {
            // A full queue refuses the new message and keeps the older ones.
            return;
        }
        outgoing_.push_back(std::move(text));
        // Only the first message posts a flush; later ones travel with it. flushOutgoing() empties
        // the queue under this mutex, so a size of 1 means that the earlier messages have already
        // been taken.
        if (outgoing_.size() == 1) {
            flush_event_ = node_.loop().postEvent([this] { flushOutgoing(); });
        }
    } catch (const std::exception& error) {
        QD_LOG(Log::Warning, "Failed to send to orchestrator: {}", error.what());
    }
}

void OrchestrationClient::flushOutgoing() const {
    // sendCommand() posts the job with this mutex held, so waiting for it here guarantees that
    // flush_event_ has been stored before it is reset.
    std::lock_guard lock(websocket_mutex_);
    std::vector<std::string> messages = std::exchange(outgoing_, {});
    // This job's own holder: it has run, so dropping it waits for nothing.
    flush_event_.reset();
    for (const std::string& text : messages) {
        // Checked again for each message, since a send may end the connection. The remaining
        // messages are then dropped.
        if (websocket_ == nullptr || !websocket_->connected()) {
            return;
        }
        // Caught per message, so one failed send does not keep the others back.
        try {
            websocket_->send(text);
        } catch (const std::exception& error) {
            QD_LOG(Log::Warning, "Failed to send to orchestrator: {}", error.what());
        }
    }
}

FrontendIPC& OrchestrationClient::frontend() const {
    // Commands for the app go to frontend_ if it is set, otherwise to the shared instance.
    return frontend_ != nullptr ? *frontend_ : FrontendIPC::instance();
}

// ---- Endpoint, DNS and proxy settings ----

void OrchestrationClient::parseEndpointConfig(const json& data) {
    using Mode = EndpointInterface::MappingMode;
    static const std::unordered_map<char, Mode> kModeMap{
        {'M', Mode::M}, {'V', Mode::V}, {'N', Mode::N}, {'S', Mode::S}};

    // A missing or empty mode means Mode::None, in which the endpoints have only an id and an
    // address.
    const std::string modeText = readKey<std::string>(data, "mode", std::string());
    Mode mode = Mode::None;
    if (!modeText.empty()) {
        // Only a text of exactly one character is looked up, so "MV" is refused instead of being
        // read as 'M'.
        const auto it = modeText.size() == 1 ? kModeMap.find(modeText[0]) : kModeMap.end();
        if (it == kModeMap.end()) {
            throw std::runtime_error(
                fmt::format("OrchestrationClient: Invalid endpoint type received: {}", Log::excerpt(modeText, 16)));
        }
        mode = it->second;
    }

    // All entries are read before the interface is touched, so an invalid one throws and leaves
    // the endpoints in use as they are.
    std::vector<EndpointInterface::EndpointConfiguration> endpoints;
    for (const json& element : data.at("endpoints")) {
        EndpointInterface::EndpointConfiguration& entry = endpoints.emplace_back();
        entry.endpoint = MacAddress{};
        // The id is optional and 0 when absent; a present one must fit 32 bits.
        entry.id = element.is_object() && element.contains("id")
                       ? checkedNumber<std::uint32_t>(element.at("id"), "endpoint id")
                       : 0;
        entry.address = IPv4Address(readKey<std::string>(element, "address"));
        if (mode == Mode::None) {
            continue;
        }
        const std::string endpoint = readKey<std::string>(element, "endpoint");
        // The mode decides what type `endpoint` holds: a MacAddress for M, a 32-bit number for V
        // and the plain text for N and S. None has already left the loop body above.
        switch (mode) {
            case Mode::M:
                entry.endpoint = MacAddress(endpoint);
                break;
            case Mode::V:
                entry.endpoint = checkedLeadingNumber<std::uint32_t>(endpoint, "endpoint");
                break;
            default:
                entry.endpoint = endpoint;
                break;
        }
    }

    // Tested only after the entries were read, so a malformed list is reported even on a node
    // without an endpoint interface.
    EndpointInterface* iface = node_.endpointInterfaceOrNull();
    if (iface == nullptr) {
        return;
    }
    const IPv4Address subnet(readKey<std::string>(data, "subnet", std::string("172.16.0.0")));
    const std::uint32_t prefixLength =
        data.contains("prefixlen") ? checkedNumber<std::uint32_t>(data.at("prefixlen"), "prefixlen", 0, 32) : 16;
    const IPv4Prefix prefix(subnet, prefixLength);
    json settings = readKey<json>(data, "settings", json::object());
    iface->setEndpoints(mode, prefix, endpoints, std::move(settings));

    // The endpoints stay applied whatever the DNS keys hold.
    const IPv4Address server(readKey<std::string>(data, "dns_server", std::string("172.16.0.1")));
    // Every suffix is checked before any is kept, so a refused one leaves the suffix and the DNS
    // settings as they were.
    std::string suffix = searchDomain(readKey<std::string>(data, "dns_suffix", internal_dns_domain_), "dns_suffix");
    std::vector<std::string> domains = searchDomains(suffix, data);
    // parseProxyDomains() and startOrchestratorSession() build host names from this suffix later
    // on.
    dns_suffix_ = std::move(suffix);
    iface->setDNSSettings(server, std::move(domains));
}

// Changes only the DNS settings of the interface. Server and suffix are mandatory here, while
// parseEndpointConfig() has defaults for them, and a name that is refused throws before
// setDNSSettings() is called.
void OrchestrationClient::parseDNSConfig(const json& data) {
    EndpointInterface* iface = node_.endpointInterfaceOrNull();
    if (iface == nullptr) {
        return;
    }
    const IPv4Address server(readKey<std::string>(data, "dns_server"));
    const std::string suffix = searchDomain(readKey<std::string>(data, "dns_suffix"), "dns_suffix");
    iface->setDNSSettings(server, searchDomains(suffix, data));
}

std::string OrchestrationClient::searchDomain(std::string_view text, std::string_view field) {
    // A fully qualified name's final dot is dropped: the domain is the same, and the addresses
    // built from it need the name without it.
    std::string_view name = text;
    // Removes one dot at most: "corp.example." becomes "corp.example", and a lone "." becomes the
    // empty name, which is accepted below as no suffix.
    if (!name.empty() && name.back() == '.') {
        name.remove_suffix(1);
    }
    // Empty: the overlay has no suffix.
    if (!name.empty() && !isDNSName(name)) {
        // Names the field rather than repeating the refused text.
        throw std::invalid_argument(fmt::format("\"{}\" is not a DNS name", field));
    }
    return std::string(name);
}

// Puts the overlay's own suffix first and the additional ones after it in their given order. With
// suffix "a.example" and additional "b.example." and ".", the result is "a.example", "b.example".
// Duplicates are kept.
std::vector<std::string> OrchestrationClient::searchDomains(const std::string& suffix, const json& data) {
    std::vector<std::string> domains;
    if (!suffix.empty()) {
        domains.push_back(suffix);
    }
    // The key may be missing, which adds nothing. One name that is not valid throws and discards
    // the whole list.
    for (const std::string& text : readKey<std::vector<std::string>>(data, "additional_dns_suffixes", {})) {
        std::string additional = searchDomain(text, "additional_dns_suffixes");
        if (!additional.empty()) {
            domains.push_back(std::move(additional));
        }
    }
    return domains;
}

void OrchestrationClient::parseProxyDomains(const json& data) {
    // Collects every proxy before the device is told, so an entry with a missing key leaves the
    // proxy settings unchanged.
    std::vector<TunDevice::Proxy> proxies;
    for (const json& element : data.at("proxies")) {
        TunDevice::Proxy proxy;
        proxy.domains = readKey<std::vector<std::string>>(element, "domains");
        proxy.port = checkedNumber<std::uint16_t>(element.at("port"), "proxy port");
        proxy.proxies = readKey<std::vector<std::string>>(element, "proxies");
        proxies.push_back(std::move(proxy));
    }
    // The serial makes the address differ from one applied message to the next: /pac/4.pac is
    // followed by /pac/5.pac. A reader that caches by address thus fetches the new rules.
    std::string pacUrl = fmt::format("http://wpad.{}/pac/{}.pac", dns_suffix_, pac_serial_);
    std::vector<std::string> domains = readKey<std::vector<std::string>>(data, "domains");
    node_.tunDevice().setProxyDomains(std::move(pacUrl), std::move(domains), std::move(proxies));
    // Raised only after the device has taken the settings, so a message that throws uses up no
    // number.
    ++pac_serial_;
}

void OrchestrationClient::parseVersion(const json& data) {
    const std::string text = readKey<std::string>(data, "version");
    std::vector<std::string> parts;
    split(text, parts, ".");
    // Any other number of parts leaves the version as it is, which after a new connection is 0,
    // the mark for unknown.
    if (parts.size() != 3) {
        return;
    }
    // Each part as atoi reads it ("2.1.0-rc1" is 2.1.0, a part without digits is 0), but only
    // while it fits atoi's int: beyond that atoi's result is undefined. The parts are not limited
    // to their places; a large one spills into the next place up, as the shifts and or make it.
    const auto number = [](const std::string& part) {
        return static_cast<std::uint32_t>(leadingInteger(part, "version part", std::numeric_limits<int>::min(),
                                                         std::numeric_limits<int>::max())
                                              .value_or(0));
    };
    const std::uint32_t major = number(parts[0]);
    const std::uint32_t minor = number(parts[1]);
    const std::uint32_t patch = number(parts[2]);
    // Gives one comparable number: "2.1.3" becomes 0x020103, or 131331. The text "0.0.0" gives 0
    // and is thus the same as unknown.
    orchestrator_version_ = (major << 16) | (minor << 8) | patch;
}

void OrchestrationClient::parseOrchestratorToken(const json& data) {
    std::string token = readKey<std::string>(data, "token");
    // The signature comes back through a callback that captures this, so the client must still
    // exist when it runs.
    node_.identity().signToken(std::move(token), [this](json result) {
        sendCommand("orchestrator_token_signature", std::move(result));
    });
}

void OrchestrationClient::parseOrchestratorSession(const json& data) {
    const std::string url = readKey<std::string>(data, "url");
    // The app opens what it is sent with the desktop's handler for the scheme: only a web page.
    if (!isHttpsURL(url)) {
        QD_LOG_LIMITED(session_warnings_, Log::Warning,
                       "OrchestrationClient: Refusing orchestrator session address that is not an https URL");
        return;
    }
    frontend().sendCommand(Command::kOpenURL, json{{"url", url}});
}

bool OrchestrationClient::isHttpsURL(std::string_view url) noexcept {
    static constexpr std::string_view kScheme = "https://";
    // The `<=` demands at least one character after the scheme, which also keeps the indexing
    // below in range.
    if (url.size() <= kScheme.size()) {
        return false;
    }
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
        if (asciiLower(url[i]) != kScheme[i]) {
            return false;
        }
    }
    // Printable ASCII without blanks (anything else is percent-encoded in a URL), and a host.
    for (const char c : url) {
        // Bytes above 0x7f are refused whether char is signed or not: as negative values they lie
        // below the blank, as positive ones above '~'.
        if (c <= ' ' || c > '~') {
            return false;
        }
    }
    const std::string_view rest = url.substr(kScheme.size());
    // The authority ends at the first '/', '?' or '#'. Without any of them find_first_of() gives
    // npos and substr() takes the whole rest.
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // User information up to the last '@' is skipped: "user@host:8443" leaves "host:8443". From
    // "user@" nothing remains and from ":8443" only a port, and the return below refuses both.
    const std::string_view host = authority.substr(authority.rfind('@') == std::string_view::npos
                                                       ? 0
                                                       : authority.rfind('@') + 1);
    return !host.empty() && host.front() != ':';
}

// With a known orchestrator version it asks for a session, and the answer arrives in
// parseOrchestratorSession(). With version 0 it opens a fixed name in the overlay's domain
// instead.
void OrchestrationClient::startOrchestratorSession() {
    if (orchestrator_version_ == 0) {
        // The fallback name lies in the overlay's domain. Without one (no endpoint configuration
        // yet, or an overlay without a suffix) there is no address to open: "orchestrator." alone
        // would be looked up outside the overlay, wherever the system's DNS sends it.
        if (dns_suffix_.empty()) {
            // The limiter is asked only if Info is logged at all, so a line that would not appear
            // does not use up its allowance.
            if (Log::log_threshold.load(std::memory_order_relaxed) >= Log::Info &&
                session_notes_.admit(Log::Info, node_.loop().now())) {
                QD_LOG(Log::Info, "OrchestrationClient: No address known for the orchestrator's web session");
            }
            return;
        }
        frontend().sendCommand(Command::kOpenURL, json{{"url", fmt::format("https://orchestrator.{}/", dns_suffix_)}});
        return;
    }
    sendCommand("start_orchestrator_session", json::object());
}

// ---- Policies ----

void OrchestrationClient::parsePolicies(const json& data) {
    // Reads the complete list before setPolicies() replaces the old one. A bad entry anywhere
    // throws, and the previous policies stay in force.
    std::vector<ConnTracker::Policy> policies;
    for (const json& element : data) {
        if (!element.is_object()) {
            throw std::invalid_argument("OrchestrationClient: policy is not an object");
        }
        // Hosts are stored as offsets from this subnet address, so it is kept in the policy next
        // to the sets that depend on it. An empty list never asks for the interface.
        const std::uint32_t base = node_.endpointInterface()->subnet().address();
        ConnTracker::Policy& policy = policies.emplace_back();
        policy.base = base;
        policy.log = readKey<bool>(element, "log", false);
        // A boolean in these lists stands for 0 or 1; a number must be one of the set's members.
        const auto member = [](const json& value, std::string_view field, std::uint32_t max) -> std::uint32_t {
            if (value.is_boolean()) {
                return value.get<bool>() ? 1 : 0;
            }
            return checkedNumber<std::uint32_t>(value, field, 0, max);
        };
        // A missing key leaves the optional unset, while an empty list gives a set without
        // members. The two stay distinct for the tracker; the same holds for "ports" and "from".
        if (const auto it = element.find("protocols"); it != element.end()) {
            policy.protocols.emplace();
            for (const json& protocol : *it) {
                policy.protocols->set(member(protocol, "policy protocol", 255));
            }
        }
        if (const auto it = element.find("ports"); it != element.end()) {
            policy.ports.emplace();
            for (const json& port : *it) {
                policy.ports->set(member(port, "policy port", 65535));
            }
        }
        const auto addHosts = [base](BitVector& set, const json& list) {
            for (const json& host : list) {
                const std::uint32_t address = IPv4Prefix::toHostOrder(IPv4Address(host.get<std::string>()));
                if (address >= base) {
                    set.set(address - base);
                }
            }
        };
        if (const auto it = element.find("from"); it != element.end()) {
            policy.sources.emplace();
            addHosts(*policy.sources, *it);
        }
        // The destinations are mandatory: a policy without "to" throws and the whole message is
        // refused.
        addHosts(policy.destinations, element.at("to"));
    }
    // Replaces all policies in one call; the tracker is not given a part of the list.
    node_.connTracker().setPolicies(std::move(policies));
}

// ---- Reports ----

void OrchestrationClient::setPeerTransportAddress(const Protocol::NodeId& id,
                                                  const TransportAddress& address) const {
    // The port has its own key because addressText() covers only the address part.
    // connectCallback() repeats this report for connected peers after a reconnect.
    sendCommand("peer_address",
                {{"id", id.toString()}, {"address", addressText(address)}, {"port", address.port}});
}

void OrchestrationClient::registerNodePublicKey(const Protocol::NodeId& id, std::string_view token,
                                                const Crypto::Secp256R1::PublicKey& key) const {
    sendCommand("register_node_public_key",
                {{"id", id.toString()}, {"registration_token", token}, {"public_key", key.toString()}});
}

void OrchestrationClient::disconnectNode(const Protocol::NodeId& id) {
    // The JSON library makes an object of a braced list of pairs that start with a string. The
    // outer braces are needed even for this single pair; without them the result would be an
    // array.
    sendCommand("disconnect_node", {{"id", id.toString()}});
}

// Reports the connections by column: one array per field, where position i in each array belongs
// to entry i. Each entry must therefore add a value to all nine arrays.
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

    json connections = json::object();
    for (const char* key : {kTimestamps, kEvents, kClientAddresses, kClientPorts, kServerAddresses,
                            kServerPorts, kIPProtocols, kReceived, kSent}) {
        connections[key] = json::array();
    }
    for (const ConnectionLogEntry& entry : entries) {
        // Cut to whole seconds, so 12.9 seconds after the epoch is reported as 12.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
            entry.timestamp.time_since_epoch());
        connections[kTimestamps].push_back(seconds.count());
        // A value beyond the last known event gets an empty text instead of being passed to
        // eventText(). It is still pushed, to keep the columns equally long.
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
    json data;
    // `data` stays null until a key is assigned. With zero bytes and no entries it is still null
    // below, and nothing is sent.
    if (bytes != 0) {
        data["sent"] = bytes;
    }
    if (!entries.empty()) {
        data["connections"] = std::move(connections);
    }
    if (data.is_null()) {
        return;
    }
    sendCommand("metrics", std::move(data));
}

// Writes the event to the local log and also sends it, so it is still in the log when there is no
// connection. Error and Critical are both logged as Warning and differ only in the letter sent.
void OrchestrationClient::addEvent(std::string_view tag, EventPriority priority, const std::string& event) const {
    std::string_view letter;
    switch (priority) {
        case EventPriority::Info:
            letter = "I";
            QD_LOG(Log::Info, std::string_view(event));
            break;
        case EventPriority::Warning:
            letter = "W";
            QD_LOG(Log::Warning, std::string_view(event));
            break;
        case EventPriority::Error:
            letter = "E";
            QD_LOG(Log::Warning, std::string_view(event));
            break;
        case EventPriority::Critical:
            letter = "C";
            QD_LOG(Log::Warning, std::string_view(event));
            break;
    }
    sendCommand("add_event", {{"tag", tag}, {"priority", letter}, {"event", event}});
}

void OrchestrationClient::sendEndpointStatus(json status) const {
    sendCommand("endpoint_status", std::move(status));
}

void OrchestrationClient::proxyLogCallback(std::uint32_t proxyId, std::string_view client,
                                           const HTTPRequest& request) {
    // Only the first host header is used if a request has several.
    const std::vector<std::string> hosts = request.header("host");
    // A request without a host header is reported with an empty host.
    const std::string host = hosts.empty() ? std::string() : hosts.front();
    // A CONNECT request names a host to tunnel to and has no path, so it is written without scheme
    // and path; other methods get the full address.
    const std::string text = request.method() == "CONNECT"
                                 ? fmt::format("CONNECT {}", host)
                                 : fmt::format("{} http://{}{}", request.method(), host, request.path());
    // The single entry is wrapped in json::array() explicitly, so "entries" is a list even with
    // one element.
    sendCommand("proxy_log",
                {{"entries", json::array({json{{"proxy_id", proxyId}, {"client", client}, {"request", text}}})}});
}

}  // namespace QD
