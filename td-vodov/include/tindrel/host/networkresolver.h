#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qd/crypto.h"
#include "qd/eventloop.h"
#include "qd/loglimiter.h"
#include "qd/moveonlyfunction.h"
#include "qd/octetarray.h"
#include "qd/raiiholder.h"
#include "qd/settings.h"
#include "qd/sslcontext.h"
#include "qd/streamsocket.h"
#include "tindrel/engine/nodemeta.h"

namespace QD {

class Node;

// Finds the orchestrators of a network and hands every verified list to a callback (the node's
// setOrchestrators in the program).
//
// Each attempt asks DNS for the TXT list at orchestrators.N.D (N the network id in hex, D the
// orchestrator domain), falls back to the alias at N.D whose target begins with an orchestrator id,
// and then asks, for every orchestrator id O, for the TXT record (port, key, signature) and the
// first IPv4 address at O.N.D. An orchestrator counts only when the lighthouse key's signature over
// network id, orchestrator id and key verifies. When DNS gives no complete and verified set, the
// lighthouse server is asked over HTTPS: never within 600 s of the last delivery, and not for
// 3600 s after it answered 404 or with no orchestrators.
//
// Attempts run at once and then every 20 s until the first delivery, then every 300 s. A new
// attempt cancels whatever the previous one still has pending. Everything runs on the loop's
// thread; the object must stay where it was built (lookups and timers keep its address).
class NetworkResolver {
public:
    // Receives every delivered list; it copies what it keeps.
    using Callback = MoveOnlyFunction<void(const std::vector<NodeMeta>&)>;

    // Where to look and whom to trust. The defaults are the build's settings.
    struct Options {
        std::string orchestrator_domain{Settings::kOrchestratorDomain};
        std::string lighthouse_host{Settings::kLighthouseHost};
        std::uint16_t lighthouse_port = Settings::kLighthousePort;
        // The key that signs orchestrator records.
        Crypto::Secp256R1::PublicKey lighthouse_key{Settings::kLighthouseKey};
        // TLS trust for the lighthouse; empty means the process-wide default context.
        std::shared_ptr<SSLContext> tls_context;
    };

    static constexpr std::int64_t kRetryIntervalMs = 20000;
    // Refresh period after a delivery, in seconds.
    static constexpr std::int64_t kDefaultTTL = 300;
    static constexpr std::chrono::seconds kLighthouseMinInterval{600};
    static constexpr std::chrono::seconds kLighthouseBackOff{3600};
    static constexpr std::chrono::milliseconds kLighthouseConnectTimeout{10000};
    // At most this many orchestrator ids of one list are looked up (two lookups each).
    static constexpr std::size_t kMaxOrchestrators = 32;

    // The first attempt runs at the loop's next pass over its timers, not inside the constructor.
    // `excludedIds` are never looked up.
    NetworkResolver(Protocol::NodeId networkId, Callback callback,
                    std::vector<Protocol::NodeId> excludedIds, Options options,
                    EventLoop& loop = EventLoop::instance());
    NetworkResolver(Protocol::NodeId networkId, Callback callback,
                    std::vector<Protocol::NodeId> excludedIds);
    // For the node's own network: delivers to node.setOrchestrators, on the node's loop.
    NetworkResolver(Node& node, Options options);
    explicit NetworkResolver(Node& node);
    // Cancels pending lookups and the lighthouse request; calls nothing.
    ~NetworkResolver();

    NetworkResolver(const NetworkResolver&) = delete;
    NetworkResolver& operator=(const NetworkResolver&) = delete;

private:
    using Table = std::vector<NodeMeta>;

    void resolve();
    void legacyResolve();
    void resolveOrchestrators(std::vector<Protocol::NodeId> ids);
    void success(const std::vector<NodeMeta>& orchestrators);
    void lighthouseLookup();

    void onList(const std::string& name, std::optional<std::string> error,
                std::vector<std::string> texts);
    void onLegacy(const std::string& name, std::optional<std::string> error,
                  std::vector<std::string> chain);
    void onRecord(const std::shared_ptr<Table>& table, std::size_t slot, const std::string& name,
                  const Protocol::NodeId& id, std::optional<std::string> error,
                  std::vector<std::string> texts);
    void onAddress(const std::shared_ptr<Table>& table, std::size_t slot, const std::string& name,
                   std::optional<std::string> error, std::vector<AsyncDNS::Address> addresses);
    void completeIfReady(const std::shared_ptr<Table>& table);
    void cancelPending();

    void onLighthouseConnected(std::optional<std::string> error);
    void onLighthouseData(const void* data, std::size_t length);
    void onLighthouseClosed();

    // Answers from DNS and the lighthouse may hold any number of bad entries, and every lookup
    // may fail again: their warnings are limited, by kind.
    LogLimiter entry_warnings_{"NetworkResolver"};
    LogLimiter signature_warnings_{"NetworkResolver"};
    LogLimiter found_lines_{"NetworkResolver"};
    LogLimiter lookup_warnings_{"NetworkResolver"};
    EventLoop& loop_;
    const Options options_;
    const Protocol::NodeId network_id_;
    const std::vector<Protocol::NodeId> excluded_ids_;
    Callback callback_;
    RAIIHolder<std::uint64_t> timer_;
    std::optional<EventLoop::TimePoint> last_success_;
    EventLoop::TimePoint lighthouse_blocked_until_{};
    std::vector<RAIIHolder<std::uint64_t>> lookups_;
    std::unique_ptr<StreamSocket> lighthouse_socket_;
    std::string lighthouse_response_;
    const std::int64_t ttl_ = kDefaultTTL;
};

}  // namespace QD
