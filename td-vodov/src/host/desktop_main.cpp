#include "tindrel/host/desktop_main.h"

#include <cxxabi.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

#include "qd/eventloop.h"
#include "qd/ipv4prefix.h"
#include "qd/log.h"
#include "qd/raiiholder.h"
#include "qd/settings.h"
#include "tindrel/engine/conntracker.h"
#include "tindrel/engine/controlcommands.h"
#include "tindrel/engine/conntuple.h"
#include "tindrel/engine/frontendipc.h"
#include "tindrel/identity/identityfactory.h"
#include "tindrel/host/networkresolver.h"
#include "tindrel/engine/iothreadset.h"
#include "tindrel/engine/mactundevice.h"
#include "tindrel/engine/node.h"
#include "tindrel/engine/orchestrationclient.h"
#include "tindrel/identity/proxysettings.h"
#include "tindrel/engine/sockettransport.h"
#include "tindrel/engine/tunendpointinterface.h"

namespace QD {

namespace {

using nlohmann::json;

std::string demangledName(const std::type_info& type) {
    int status = 0;
    char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    if (status != 0 || name == nullptr) {
        std::free(name);
        return "unknown";
    }
    std::string result(name);
    std::free(name);
    return result;
}

// Tells the app, as a warning it shows, that the log writes to no file: once for each failure
// of the log (see Log::unavailable), however long it lasts.
void tellLogFailure(FrontendIPC& ipc, std::uint64_t& told) {
    const auto unavailable = Log::unavailable();
    if (!unavailable || unavailable->failure == told) {
        return;
    }
    told = unavailable->failure;
    ipc.sendCommand(Command::kAuthError, {{"recoverable", true}, {"message", unavailable->message}});
}

}  // namespace

json nodeStatus(Node& node) {
    json status = node.peerStatus();
    const auto* endpoint = dynamic_cast<const TunEndpointInterface*>(node.endpointInterface());
    const auto addresses = endpoint != nullptr ? endpoint->addresses() : std::vector<IPv4Prefix>{};
    if (addresses.empty() || addresses.front().address() == 0) {
        status["endpoint_address"] = false;
        status["orchestrator_access"] = false;
        return status;
    }
    status["endpoint_address"] = true;
    // Whether the policies let this node open the orchestrator's web session: TCP to port 443 of
    // the address after the subnet's, the base from which the policies count their hosts.
    ConnTuple tuple;
    tuple.src = IPv4Prefix::fromHostOrder(addresses.front().address());
    tuple.dst = IPv4Prefix::fromHostOrder(endpoint->subnet().address() + 1);
    tuple.srcPort = 0;
    tuple.dstPort = 443;
    tuple.protocol = ConnTuple::kTCP;
    const auto verdict = static_cast<std::uint32_t>(node.connTracker().isConnTupleAllowed(tuple, 0, false));
    status["orchestrator_access"] = verdict > ConnTracker::Denied;
    return status;
}

std::shared_ptr<void> startNetworkResolver(const Protocol::NodeId& networkId, OrchestratorsFound found) {
    return std::make_shared<NetworkResolver>(
        networkId, [found = std::move(found)](const std::vector<NodeMeta>& orchestrators) { found(orchestrators); },
        std::vector<Protocol::NodeId>{});
}

int node_main(void* provider) { return node_main(provider, NodeMainOptions{}); }

int node_main(void* provider, const NodeMainOptions& options) {
    EventLoop& loop = options.loop != nullptr ? *options.loop : EventLoop::instance();
    FrontendIPC& ipc = options.ipc != nullptr ? *options.ipc : FrontendIPC::instance();
    const auto makeIdentity = options.identityFactory ? options.identityFactory : createIdentity;
    const auto discover = options.discovery ? options.discovery : startNetworkResolver;

    try {
        QD_LOG(Log::Info, "Tindrel version {}", Settings::kVersion);
        ipc.clearCallbacks();
        ipc.sendCommand(Command::kLogFilename, {{"filename", std::string(Log::filename())}});

        // Declared in the order of construction; they go in reverse order when the loop ends,
        // also through an exception, before the exception is handled below: the status timer,
        // discovery, an identity not yet handed to the node, the node (which stops the packet
        // threads first) and last this thread's share of the packet thread set.
        std::shared_ptr<IOThreadSet> ioThreads = std::make_shared<IOThreadSet>(kNodeIOThreads, &loop);
        std::unique_ptr<Node> node;
        std::unique_ptr<Identity> identity;
        std::shared_ptr<void> resolver;
        RAIIHolder<std::uint64_t> statusTimer;
        bool nodeBuilt = false;

        ipc.sendCommand(Command::kSelectAuthMethod, json::object());

        // The identity calls this on this thread once the user has signed on.
        const std::function<void()> credentialsLoaded = [&] {
            if (nodeBuilt || !identity) {
                return;
            }
            nodeBuilt = true;
            const Protocol::NodeId networkId = identity->networkId();
            auto transport = std::make_unique<SocketTransport>(ioThreads, 0);
            auto tunDevice = std::make_unique<MacTunDevice>(ioThreads, provider);
            node = Node::create<TunEndpointInterface>(Node::Role::Client, ioThreads, std::move(transport),
                                                      std::move(tunDevice), std::move(identity), loop);
            node->setPeerTimerLimits(options.peerTimerLimits);
            resolver = discover(networkId, [&node](const std::vector<NodeMeta>& orchestrators) {
                const std::vector<NodeMeta> list = orchestrators;
                node->setOrchestrators(list);
            });
            node->ioThreadSet()->startThreads();
            statusTimer = loop.addTimer(kStatusIntervalMs, kStatusIntervalMs,
                                        [&ipc, &node, signedOn = false, toldFailure = std::uint64_t{0}]() mutable {
                ipc.sendCommand(Command::kStatus, nodeStatus(*node));
                // A log without a file is told to the app only once the user is signed on: before
                // that the app takes any warning for a failed sign-on and starts over, which would
                // meet the same log again. The identity counts as registered a moment before its
                // "auth_done" has gone out, so the app is told one status later.
                if (signedOn) {
                    tellLogFailure(ipc, toldFailure);
                }
                signedOn = node->identity().isRegistered();
                return true;
            });
        };

        ipc.addCallback(Command::kAuthMethod, [&](const SecretJson& args) {
            const std::string method = args.at("method").get<std::string>();
            std::unique_ptr<Identity> created = makeIdentity(method);
            if (!created) {
                QD_LOG(Log::Critical, "Unknown authentication method: {}", Log::excerpt(method));
            }
            identity = std::move(created);
            identity->loadCredentials(credentialsLoaded);
            return false;
        });
        ipc.addCallback(Command::kProxySettings, [](const SecretJson& args) {
            ProxySettings::store(args);
            return true;
        });
        ipc.addCallback(Command::kStartOrchestratorSession, [&node](const SecretJson&) {
            if (node) {
                node->orchestrationClient().startOrchestratorSession();
            }
            return true;
        });

        loop.run();
    } catch (const Log::CriticalError& e) {
        try {
            ipc.sendCommand(Command::kCritical, {{"message", e.message}});
        } catch (...) {
        }
    } catch (const std::exception& e) {
        try {
            QD_LOG(Log::Error, "Uncaught {} exception: {}", demangledName(typeid(e)), e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            QD_LOG(Log::Error, "Uncaught {} exception: {}", "unknown", "");
        } catch (...) {
        }
    }
    // The handlers refer to this thread's locals, which are gone: none of them may run again.
    ipc.clearCallbacks();
    return 0;
}

}  // namespace QD
