/*
 * Finds a network's orchestrators on a timer and hands the verified ones to a callback. A round
 * begins with a DNS TXT list of ids; if that query fails, a CNAME alias is tried for a single id.
 * The ids lead to a TXT record and an address lookup each, gathered in a table shared by the
 * lookups. Where DNS gives no usable answer, a request to the lighthouse server takes over,
 * subject to rate limits. Both ways end in success(), which drops outstanding work and sets the
 * timer for the next refresh.
 */
#include "tindrel/host/networkresolver.h"

#include <netinet/in.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "qd/httprequest.h"
#include "qd/log.h"
#include "qd/loglimiter.h"
#include "tindrel/engine/inputerror.h"
#include "tindrel/host/lighthousereply.h"
#include "tindrel/engine/node.h"
#include "tindrel/host/orchestratorrecord.h"

namespace QD {

namespace {

// Tells whether both halves of a slot have arrived, in either order: onAddress() sets the address
// kind and onRecord() the key. A half that failed leaves kNull or a zero key behind, which holds
// back the whole table.
bool complete(const NodeMeta& meta) {
    return meta.transport_address.kind != TransportAddress::kNull && !meta.public_key.isZero();
}

}  // namespace

NetworkResolver::NetworkResolver(Protocol::NodeId networkId, Callback callback,
                                 std::vector<Protocol::NodeId> excludedIds, Options options,
                                 EventLoop& loop)
    : loop_(loop),
      options_(std::move(options)),
      network_id_(networkId),
      excluded_ids_(std::move(excludedIds)),
      callback_(std::move(callback)) {
    if (options_.lighthouse_key.isZero()) {
        QD_LOG(Log::Warning, "No lighthouse key is configured: no orchestrator can be verified");
    }
    // The delay of 0 leaves the first round to the loop instead of running it in the constructor.
    // Returning true keeps the timer going at kRetryIntervalMs until success() replaces it.
    timer_ = loop_.addTimer(0, kRetryIntervalMs, [this] {
        resolve();
        return true;
    });
}

NetworkResolver::NetworkResolver(Protocol::NodeId networkId, Callback callback,
                                 std::vector<Protocol::NodeId> excludedIds)
    : NetworkResolver(networkId, std::move(callback), std::move(excludedIds), Options{}) {}

// The callback keeps a reference to the node, and the loop is the node's own, so the node has to
// outlive this resolver.
NetworkResolver::NetworkResolver(Node& node, Options options)
    : NetworkResolver(
          node.identity().networkId(),
          [&node](const std::vector<NodeMeta>& orchestrators) { node.setOrchestrators(orchestrators); },
          {}, std::move(options), node.loop()) {}

NetworkResolver::NetworkResolver(Node& node) : NetworkResolver(node, Options{}) {}

NetworkResolver::~NetworkResolver() = default;

// Drops the lookups and the lighthouse connection together with their closures. It also runs from
// inside such closures, so afterwards a caller must not use what they own, such as a name passed
// by reference.
void NetworkResolver::cancelPending() {
    lookups_.clear();
    lighthouse_socket_.reset();
}

// ---- DNS ---------------------------------------------------------------------------------------

void NetworkResolver::resolve() {
    std::string name = fmt::format("orchestrators.{}.{}", network_id_, options_.orchestrator_domain);
    // A round still under way when the timer fires is abandoned, so that answers from two rounds
    // do not mix.
    cancelPending();
    lookups_.push_back(loop_.asyncDNS().resolveTXT(
        name, [this, name](std::optional<std::string> error, std::vector<std::string> texts) {
            onList(name, std::move(error), std::move(texts));
        }));
}

// An error leads to the CNAME form, whereas a list that answers without one readable id goes
// straight to the lighthouse. A text that does not parse is logged and skipped, so it does not
// cost the other ids.
void NetworkResolver::onList(const std::string& name, std::optional<std::string> error,
                             std::vector<std::string> texts) {
    if (error) {
        QD_LOG_LIMITED(lookup_warnings_, Log::Warning, "Failed to resolve {}: {}", name, *error);
        legacyResolve();
        return;
    }
    std::vector<Protocol::NodeId> ids;
    for (const std::string& text : texts) {
        try {
            ids.emplace_back(text);
        } catch (const std::invalid_argument& e) {
            QD_LOG_LIMITED(entry_warnings_, Log::Warning, "Failed to parse node ID ({}) for orchestrator: {}",
                           Log::excerpt(text), Log::excerpt(e.what()));
        }
    }
    if (ids.empty()) {
        lighthouseLookup();
        return;
    }
    resolveOrchestrators(std::move(ids));
}

// cancelPending() drops the very lookup whose callback is running, which is why onList() logs the
// name before this call and returns right after it.
void NetworkResolver::legacyResolve() {
    std::string name = fmt::format("{}.{}", network_id_, options_.orchestrator_domain);
    cancelPending();
    lookups_.push_back(loop_.asyncDNS().resolveCNAME(
        name, [this, name](std::optional<std::string> error, std::vector<std::string> chain) {
            onLegacy(name, std::move(error), std::move(chain));
        }));
}

// Only the first name of the chain is read, so this path yields at most one orchestrator. An
// error, an empty chain and an unreadable id each end at the lighthouse.
void NetworkResolver::onLegacy(const std::string& name, std::optional<std::string> error,
                               std::vector<std::string> chain) {
    if (error) {
        QD_LOG_LIMITED(lookup_warnings_, Log::Warning, "Failed to resolve {}: {}", name, *error);
        lighthouseLookup();
        return;
    }
    if (chain.empty()) {
        lighthouseLookup();
        return;
    }
    // The alias's target begins with the orchestrator's id: O.N.D.
    const std::string_view prefix = std::string_view(chain.front()).substr(0, 2 * Protocol::NodeId::kSize);
    std::optional<Protocol::NodeId> id;
    try {
        id.emplace(prefix);
    } catch (const std::invalid_argument& e) {
        QD_LOG_LIMITED(entry_warnings_, Log::Warning, "Failed to parse node ID ({}) for orchestrator: {}",
                       Log::excerpt(prefix), Log::excerpt(e.what()));
        lighthouseLookup();
        return;
    }
    resolveOrchestrators({*id});
}

// Starts two lookups for each id that is not excluded. With 3 such ids there are slots 0 to 2 and
// six lookups, and the table is delivered once all six have succeeded. lookups_ is only added to
// here, because the caller is itself running in the callback of one of its entries.
void NetworkResolver::resolveOrchestrators(std::vector<Protocol::NodeId> ids) {
    std::erase_if(ids, [this](const Protocol::NodeId& id) {
        return std::find(excluded_ids_.begin(), excluded_ids_.end(), id) != excluded_ids_.end();
    });
    if (ids.empty()) {
        // Nothing to look up; the next attempt tries again.
        return;
    }
    if (ids.size() > kMaxOrchestrators) {
        QD_LOG_LIMITED(lookup_warnings_, Log::Warning, "Orchestrator list holds {} ids; looking up the first {}",
                       ids.size(), kMaxOrchestrators);
        ids.resize(kMaxOrchestrators);
    }
    // One slot per orchestrator; each completion writes only its own slot.
    auto table = std::make_shared<Table>(ids.size());
    for (std::size_t slot = 0; slot < ids.size(); ++slot) {
        const Protocol::NodeId id = ids[slot];
        std::string name = fmt::format("{}.{}.{}", id, network_id_, options_.orchestrator_domain);
        lookups_.push_back(loop_.asyncDNS().resolveTXT(
            name, [this, table, slot, name, id](std::optional<std::string> error,
                                                std::vector<std::string> texts) {
                onRecord(table, slot, name, id, std::move(error), std::move(texts));
            }));
        lookups_.push_back(loop_.asyncDNS().resolve(
            name, 0,
            [this, table, slot, name](std::optional<std::string> error,
                                      std::vector<AsyncDNS::Address> addresses) {
                onAddress(table, slot, name, std::move(error), std::move(addresses));
            }));
    }
}

// Fills the key half of a slot. After a failure the other lookups go on, but this slot stays
// incomplete, so in this round only the lighthouse can still deliver.
void NetworkResolver::onRecord(const std::shared_ptr<Table>& table, std::size_t slot,
                               const std::string& name, const Protocol::NodeId& id,
                               std::optional<std::string> error, std::vector<std::string> texts) {
    if (error) {
        QD_LOG_LIMITED(lookup_warnings_, Log::Warning, "Error resolving TXT record for {}: {}", name, *error);
        lighthouseLookup();
        return;
    }
    NodeMeta& meta = (*table)[slot];
    // Clearing the key matters when the verification below throws, since the key is in the slot by
    // then and complete() would accept it unverified.
    const auto incomplete = [&] {
        meta.public_key = {};
        QD_LOG_LIMITED(lookup_warnings_, Log::Warning, "Received incomplete TXT record for {}", name);
        lighthouseLookup();
    };
    const std::optional<OrchestratorRecord> record = OrchestratorRecord::parse(texts);
    if (!record) {
        incomplete();
        return;
    }
    meta.transport_address.port = record->port;
    meta.id = id;
    meta.public_key = record->key;
    meta.is_orchestrator = true;
    bool verified = false;
    try {
        verified = verifyLighthouseOrchestrator(network_id_, meta, record->signature,
                                                options_.lighthouse_key);
    } catch (const std::exception&) {
        // Nothing can be checked with a key that is no point of the curve.
        incomplete();
        return;
    }
    if (!verified) {
        // A zero key keeps the slot from ever counting as complete.
        meta.public_key = {};
        QD_LOG_LIMITED(signature_warnings_, Log::Warning,
                       "Failed to verify lighthouse signature for orchestrator with id: {}", id);
        lighthouseLookup();
        return;
    }
    completeIfReady(table);
}

// Fills the address half with the first IPv4 address that usableAddress() accepts; answers of
// another family are passed over. If none is left, the lighthouse is asked.
void NetworkResolver::onAddress(const std::shared_ptr<Table>& table, std::size_t slot,
                                const std::string& name, std::optional<std::string> error,
                                std::vector<AsyncDNS::Address> addresses) {
    if (error) {
        QD_LOG_LIMITED(lookup_warnings_, Log::Warning, "Failed to resolve address for {}: {}", name, *error);
        lighthouseLookup();
        return;
    }
    std::optional<IPv4Address> found;
    for (const AsyncDNS::Address& address : addresses) {
        if (const auto* ipv4 = std::get_if<sockaddr_in>(&address)) {
            const IPv4Address candidate(reinterpret_cast<const std::uint8_t*>(&ipv4->sin_addr));
            if (OrchestratorRecord::usableAddress(candidate)) {
                found = candidate;
                break;
            }
        }
    }
    if (!found) {
        QD_LOG_LIMITED(lookup_warnings_, Log::Warning, "Failed to resolve address for {}: {}", name,
                       "no usable IPv4 address");
        lighthouseLookup();
        return;
    }
    // The port stays: it comes from the TXT record, whichever answer came first.
    TransportAddress& transport = (*table)[slot].transport_address;
    transport.kind = TransportAddress::kIPv4;
    transport.address = *found;
    completeIfReady(table);
}

// Runs after each half that succeeds: with 3 ids, five calls return early and the sixth delivers.
// The table has at least one slot, as resolveOrchestrators() stops without ids; all_of() would
// take an empty one for complete.
void NetworkResolver::completeIfReady(const std::shared_ptr<Table>& table) {
    if (!std::all_of(table->begin(), table->end(), complete)) {
        return;
    }
    // success() drops the lookups, and with them the closure that holds `table`.
    const std::shared_ptr<Table> keep = table;
    success(*keep);
}

// ---- Delivery ----------------------------------------------------------------------------------

void NetworkResolver::success(const std::vector<NodeMeta>& orchestrators) {
    // The list must not belong to a lookup or the socket, as both go here; the callers pass a
    // local or hold the table themselves.
    cancelPending();
    // The timer takes milliseconds, so a ttl_ of 60 gives 60000. A later round that fails does not
    // bring the retry period back; the next try comes after another ttl_.
    timer_ = loop_.addTimer(ttl_ * 1000, ttl_ * 1000, [this] {
        resolve();
        return true;
    });
    // Set for deliveries from DNS and the lighthouse alike, and the start of the minimum interval
    // in lighthouseLookup(). The callback runs last, with the state for the next round in place.
    last_success_ = loop_.now();
    callback_(orchestrators);
}

// ---- Lighthouse --------------------------------------------------------------------------------

void NetworkResolver::lighthouseLookup() {
    // Two limits can end the round here without a request: the back-off after a 404 or an empty
    // list, and the minimum interval since the last delivery. Before the first delivery
    // last_success_ is empty, and only the back-off counts.
    const EventLoop::TimePoint now = loop_.now();
    if (now < lighthouse_blocked_until_) {
        return;
    }
    if (last_success_ && now - *last_success_ < kLighthouseMinInterval) {
        return;
    }
    // Several slots can fail in one round, and each failure comes here. A further call starts
    // over: the text gathered so far is cleared and the new socket replaces the old one.
    lighthouse_response_.clear();
    std::shared_ptr<SSLContext> context =
        options_.tls_context ? options_.tls_context : SSLContext::defaultContext();
    lighthouse_socket_ = std::make_unique<StreamSocket>(
        loop_, options_.lighthouse_host, options_.lighthouse_port,
        [this](std::optional<std::string> error) { onLighthouseConnected(std::move(error)); },
        kLighthouseConnectTimeout, std::move(context), std::string());
    lighthouse_socket_->recv_callback_ = [this](void* data, std::size_t length) {
        onLighthouseData(data, length);
    };
    lighthouse_socket_->close_callback_ = [this] { onLighthouseClosed(); };
}

void NetworkResolver::onLighthouseConnected(std::optional<std::string> error) {
    if (error) {
        // A later attempt may ask again; no limit changes.
        return;
    }
    HTTPRequest request("GET", fmt::format("/network/{}", network_id_), "1.1");
    // The port is left out when it is 443, the default for HTTPS; with 8443 the value ends in
    // ":8443".
    request.headers_.emplace("host", options_.lighthouse_port == 443
                                         ? options_.lighthouse_host
                                         : fmt::format("{}:{}", options_.lighthouse_host,
                                                       options_.lighthouse_port));
    // With the server asked to close, the end of the connection marks the end of the reply.
    // onLighthouseClosed() parses only then, and no content length is consulted.
    request.headers_.emplace("connection", "close");
    const std::string text = request.toString();
    if (!lighthouse_socket_->send(text.data(), text.size())) {
        // The write failed; the close callback has run.
        return;
    }
    // May deliver, and end the connection, before it returns.
    lighthouse_socket_->setRecvEnabled(true);
}

void NetworkResolver::onLighthouseData(const void* data, std::size_t length) {
    // The buffer never grows past kMaxSize, so the subtraction cannot wrap, while a sum of both
    // lengths could. With 10 bytes of room a chunk of 10 is taken, and one of 11 ends the
    // connection.
    if (length > LighthouseReply::kMaxSize - lighthouse_response_.size()) {
        QD_LOG_LIMITED(lookup_warnings_, Log::Warning, "Lighthouse response exceeds {} bytes; dropped",
                       LighthouseReply::kMaxSize);
        lighthouse_socket_.reset();
        std::string().swap(lighthouse_response_);
        return;
    }
    lighthouse_response_.append(static_cast<const char*>(data), length);
}

void NetworkResolver::onLighthouseClosed() {
    // Taking the text out leaves the member empty for the next request and keeps the text alive
    // while it is parsed.
    const std::string response = std::exchange(lighthouse_response_, std::string());
    const std::optional<LighthouseReply> reply = LighthouseReply::parse(response);
    if (!reply) {
        QD_LOG_LIMITED(lookup_warnings_, Log::Warning, "Received invalid HTTP response from lighthouse server");
        return;
    }
    if (reply->status() != 200) {
        QD_LOG_LIMITED(lookup_warnings_, Log::Warning, "No orchestrators available for network {}", network_id_);
        // Only a 404 starts the back-off here; after another status, such as 503, the next round
        // may ask again.
        if (reply->status() == 404) {
            lighthouse_blocked_until_ = loop_.now() + kLighthouseBackOff;
        }
        return;
    }
    std::vector<NodeMeta> verified;
    // An entry whose signature does not match is logged and left out, while one that cannot be
    // read makes orchestrators() throw and discards the whole reply.
    try {
        const std::vector<LighthouseReply::Entry> entries = LighthouseReply::orchestrators(reply->body());
        if (entries.empty()) {
            lighthouse_blocked_until_ = loop_.now() + kLighthouseBackOff;
            QD_LOG_LIMITED(lookup_warnings_, Log::Warning, "No orchestrators available for network {}",
                           network_id_);
            return;
        }
        for (const LighthouseReply::Entry& entry : entries) {
            QD_LOG_LIMITED(found_lines_, Log::Info, "Found orchestrator: {}", entry.orchestrator.id);
            if (verifyLighthouseOrchestrator(network_id_, entry.orchestrator, entry.signature,
                                             options_.lighthouse_key)) {
                verified.push_back(entry.orchestrator);
            } else {
                QD_LOG_LIMITED(signature_warnings_, Log::Warning,
                               "Failed to verify lighthouse signature for orchestrator with id: {}",
                               entry.orchestrator.id);
            }
        }
    } catch (const std::exception& e) {
        QD_LOG_LIMITED(lookup_warnings_, Log::Warning, "Failed to parse lighthouse response: {}", inputErrorText(e));
        return;
    }
    if (verified.empty()) {
        // Nothing that could be trusted: a failed lookup, not an empty network. The orchestrators
        // known so far stay, and the next attempt keeps its period.
        QD_LOG_LIMITED(lookup_warnings_, Log::Warning, "No verified orchestrators in lighthouse response for network {}",
                       network_id_);
        return;
    }
    success(verified);
}

}  // namespace QD
