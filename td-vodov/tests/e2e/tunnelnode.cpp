// One node of the tunnel tests and benchmarks, as a process of its own in the network namespace
// that it is started in: a Linux TUN through the platform layer, the UDP transport on a fixed port,
// two packet threads and the library's node with its tunnel endpoint interface.
//
// Until the orchestrator's messages exist, whoever starts it hands it what an orchestrator would:
// commands on standard input, one JSON object a line, each answered with one JSON line on standard
// output.
//   started:          {"event": "ready", "public_key": hex, "interface": TUN name}
//   {"cmd": "configure", "nodes": [{"id", "public_key", "orchestrator"}],
//    "orchestrators": [{"id", "public_key", "address"}], "endpoints": {address: id},
//    "subnet": address, "prefix": length, "address": own endpoint address,
//    "policies": [{"protocols": [..], "ports": [..], "destinations": [addresses]}]}
//                    (absent protocols, ports or destinations admit any of the subnet; an
//                    existing peer takes up a changed key, as from the orchestrator's peer list)
//                    -> {"event": "configured"}
//   {"cmd": "status"} -> {"event": "status", "status": the node's peer status}
//   {"cmd": "quit"}, or the end of standard input, ends the node.
// Arguments: --id HEX --network HEX --role orchestrator|client --port N --log-dir DIR
// [--log-level debug|info|warning] [--key-file PATH] [--timer-divisor N] [--tun-queues N].
// --key-file keeps the node's key across restarts: the key in PATH (32 bytes), or a new one that is
// written there when the file does not exist. --timer-divisor shortens every silence and age limit
// of the peers' timers by that factor, as the lab's soak node program does. --tun-queues N (1 to
// 16) opens the TUN with N queues, each read on a packet thread of its own.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/tunnelprovider.h"
#include "qd/eventloop.h"
#include "qd/log.h"
#include "qd/socket.h"
#include "testkit/fakeidentity.h"
#include "tindrel/engine/iothreadset.h"
#include "tindrel/engine/mactundevice.h"
#include "tindrel/engine/node.h"
#include "tindrel/engine/sockettransport.h"
#include "tindrel/engine/tunendpointinterface.h"

namespace {

using namespace QD;
using nlohmann::json;

class Provider : public Platform::TunnelProvider {
public:
    void startTunnel(Platform::TunnelOptions, StartCompletion completion) override { completion(std::nullopt); }
    void stopTunnel(StopReason, StopCompletion completion) override { completion(); }
};

void reply(const json& message) {
    std::cout << message.dump() << std::endl;
}

// Policies over the subnet at `base` with `hosts` addresses; a policy without "destinations"
// admits all of them.
std::vector<ConnTracker::Policy> policiesOf(const json& list, std::uint32_t base, std::uint32_t hosts) {
    std::vector<ConnTracker::Policy> policies;
    for (const json& entry : list) {
        ConnTracker::Policy policy;
        policy.base = base;
        if (entry.contains("protocols")) {
            policy.protocols.emplace();
            for (const json& protocol : entry.at("protocols")) {
                policy.protocols->set(protocol.get<std::uint32_t>());
            }
        }
        if (entry.contains("ports")) {
            policy.ports.emplace();
            for (const json& port : entry.at("ports")) {
                policy.ports->set(port.get<std::uint32_t>());
            }
        }
        if (entry.contains("destinations")) {
            for (const json& destination : entry.at("destinations")) {
                policy.destinations.set(IPv4Prefix::toHostOrder(IPv4Address(destination.get<std::string>())) - base);
            }
        } else {
            for (std::uint32_t host = 0; host < hosts; ++host) {
                policy.destinations.set(host);
            }
        }
        policies.push_back(std::move(policy));
    }
    return policies;
}

void configure(Node& node, const json& command) {
    OrchestrationClient::NodeMetaMap directory;
    for (const json& entry : command.at("nodes")) {
        NodeMeta meta;
        meta.id = Protocol::NodeId(entry.at("id").get<std::string>());
        meta.name = entry.at("id").get<std::string>();
        meta.public_key = Crypto::Secp256R1::PublicKey(entry.at("public_key").get<std::string>());
        meta.is_orchestrator = entry.at("orchestrator").get<bool>();
        // As with the orchestrator's peer list: a peer whose node came back with another key
        // takes it up.
        node.setPeerPublicKey(meta.id, meta.public_key);
        directory.emplace(meta.id, meta);
    }
    node.orchestrationClient().publishNodeMeta(std::move(directory));

    OrchestrationClient::EndpointMap endpoints;
    for (const auto& [address, id] : command.at("endpoints").items()) {
        endpoints.emplace(IPv4Address(address), Protocol::NodeId(id.get<std::string>()));
    }
    node.orchestrationClient().publishEndpointNodes(std::move(endpoints));

    const IPv4Address subnet(command.at("subnet").get<std::string>());
    const IPv4Prefix prefix(subnet, command.at("prefix").get<unsigned>());
    node.endpointInterface()->setEndpoints(
        EndpointInterface::MappingMode::None, prefix,
        {{0, IPv4Address(command.at("address").get<std::string>()), MacAddress()}}, json::object());
    node.connTracker().setPolicies(policiesOf(command.at("policies"), prefix.address(), ~prefix.mask() + 1));

    if (node.role() == Node::Role::Client) {
        std::vector<NodeMeta> orchestrators;
        for (const json& entry : command.at("orchestrators")) {
            NodeMeta meta;
            meta.id = Protocol::NodeId(entry.at("id").get<std::string>());
            meta.name = entry.at("id").get<std::string>();
            meta.public_key = Crypto::Secp256R1::PublicKey(entry.at("public_key").get<std::string>());
            meta.is_orchestrator = true;
            meta.transport_address = TransportAddress(entry.at("address").get<std::string>());
            orchestrators.push_back(std::move(meta));
        }
        node.setOrchestrators(orchestrators);
    }
}

// The key pair in `path`, or a new one stored there (readable by the owner only).
Crypto::Secp256R1::KeyPair keptKey(const std::string& path) {
    Crypto::Secp256R1::PrivateKey privateKey;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file != nullptr) {
        const std::size_t read = std::fread(privateKey.data(), 1, privateKey.kSize, file);
        std::fclose(file);
        if (read != privateKey.kSize) {
            throw std::runtime_error("the key file " + path + " holds no key");
        }
        return Crypto::Secp256R1::KeyPair(privateKey);
    }
    const Crypto::Secp256R1::KeyPair pair = Crypto::Secp256R1::generateKeyPair();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, pair.private_key.data(), pair.private_key.kSize) !=
                      static_cast<ssize_t>(pair.private_key.kSize)) {
        if (fd >= 0) {
            ::close(fd);
        }
        throw std::runtime_error("cannot write the key file " + path);
    }
    ::close(fd);
    return pair;
}

constexpr unsigned long kMaxTunQueues = 16;

std::map<std::string, std::string> arguments(int argc, char** argv) {
    std::map<std::string, std::string> values;
    for (int i = 1; i + 1 < argc; i += 2) {
        values[argv[i]] = argv[i + 1];
    }
    return values;
}

}  // namespace

int main(int argc, char** argv) {
    Socket::ignoreSigPipe();
    auto args = arguments(argc, argv);
    const std::string level = args.count("--log-level") ? args["--log-level"] : "debug";
    const Log::Priority priority = level == "info" ? Log::Info : level == "warning" ? Log::Warning : Log::Debug;
    Log::init("td-vodov", priority, false, args.at("--log-dir"));

    try {
        const Node::Role role = args.at("--role") == "orchestrator" ? Node::Role::Orchestrator : Node::Role::Client;
        const Protocol::NodeId id(args.at("--id"));
        const Protocol::NodeId network(args.at("--network"));
        const auto port = static_cast<std::uint16_t>(std::stoul(args.at("--port")));

        // One packet thread per queue of the TUN besides the UDP socket's.
        unsigned queues = 1;
        if (args.count("--tun-queues")) {
            const unsigned long asked = std::stoul(args["--tun-queues"]);
            if (asked < 1 || asked > kMaxTunQueues) {
                throw std::invalid_argument("--tun-queues: 1 to " + std::to_string(kMaxTunQueues));
            }
            queues = static_cast<unsigned>(asked);
        }
        Provider provider;
        provider.openTunnel("tdnode%d", queues);
        EventLoop& loop = EventLoop::instance();
        auto threads = std::make_shared<IOThreadSet>(queues > 1 ? queues + 1 : 2);
        auto transport = std::make_unique<SocketTransport>(threads, port);
        auto tun = std::make_unique<MacTunDevice>(threads, static_cast<Platform::TunnelProvider*>(&provider));
        auto identity = std::make_unique<Testkit::FakeIdentity>(id, network, 0);
        if (args.count("--key-file")) {
            identity->setSigningKey(keptKey(args["--key-file"]));
        }
        const std::string publicKey = identity->signingKey().public_key.toString();
        std::unique_ptr<Node> node =
            Node::create<TunEndpointInterface>(role, threads, std::move(transport), std::move(tun), std::move(identity));
        if (args.count("--timer-divisor")) {
            node->setPeerTimerLimits(Peer::TimerLimits().shortenedBy(std::stoll(args["--timer-divisor"])));
        }
        threads->startThreads();

        std::string pending;
        auto input = loop.addFileDescriptor(STDIN_FILENO, EventLoop::kRead, [&](int, unsigned) {
            char buffer[65536];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof(buffer));
            if (n <= 0) {
                loop.exit();
                return;
            }
            pending.append(buffer, static_cast<std::size_t>(n));
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                try {
                    const json command = json::parse(line);
                    const std::string name = command.at("cmd");
                    if (name == "configure") {
                        configure(*node, command);
                        reply({{"event", "configured"}});
                    } else if (name == "status") {
                        reply({{"event", "status"}, {"status", node->peerStatus()}});
                    } else if (name == "quit") {
                        loop.exit();
                    } else {
                        reply({{"event", "error"}, {"message", "unknown command " + name}});
                    }
                } catch (const std::exception& error) {
                    reply({{"event", "error"}, {"message", error.what()}});
                }
            }
        });
        reply({{"event", "ready"}, {"public_key", publicKey}, {"interface", provider.interfaceName()}});
        loop.run();
        input.reset();
        node.reset();
        provider.closeTunnel();
    } catch (const Log::CriticalError& error) {
        std::cerr << "critical: " << error.message << std::endl;
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "error: " << error.what() << std::endl;
        return 1;
    }
    return 0;
}
