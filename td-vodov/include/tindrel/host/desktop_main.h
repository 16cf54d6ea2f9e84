#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "qd/octetarray.h"
#include "tindrel/identity/identity.h"
#include "tindrel/engine/nodemeta.h"
#include "tindrel/engine/peer.h"

namespace QD {

class EventLoop;
class FrontendIPC;
class Node;

// Receives every list of verified orchestrators that discovery finds, on the event-loop thread.
using OrchestratorsFound = std::function<void(const std::vector<NodeMeta>&)>;
// Starts orchestrator discovery for a network; discovery goes on until the returned object is
// destroyed.
using OrchestratorDiscovery =
    std::function<std::shared_ptr<void>(const Protocol::NodeId& networkId, OrchestratorsFound found)>;

// The process's orchestrator discovery: the network resolver, looking at once.
std::shared_ptr<void> startNetworkResolver(const Protocol::NodeId& networkId, OrchestratorsFound found);

// What the node thread works with; every empty member means the process-wide object or the
// program's own (tests pass their own).
struct NodeMainOptions {
    EventLoop* loop = nullptr;
    FrontendIPC* ipc = nullptr;
    // Makes the identity for an authentication method; empty for a method it cannot serve.
    std::function<std::unique_ptr<Identity>(std::string_view)> identityFactory;
    // startNetworkResolver when empty.
    OrchestratorDiscovery discovery;
    // The limits of the peers' timers; the protocol's unless a test network shortens them.
    Peer::TimerLimits peerTimerLimits;
};

inline constexpr std::uint32_t kNodeIOThreads = 2;
inline constexpr std::int64_t kStatusIntervalMs = 1000;

// The body of the node thread: greets the app on the control channel, asks it for the
// authentication method, lets the chosen identity sign the user on, builds the client node on the
// tunnel of `provider` (the packet-tunnel provider) and reports the node's status to the app every
// second, all while running the event loop. Returns 0 once the loop has ended and the node has
// been torn down; a critical error is reported to the app as "critical". Lets no exception
// escape.
int node_main(void* provider);
int node_main(void* provider, const NodeMainOptions& options);

// The "status" object: the node's peer status with "endpoint_address" and
// "orchestrator_access".
nlohmann::json nodeStatus(Node& node);

}  // namespace QD
