// The orchestration client against a scripted orchestrator (python3-websockets), each test in a
// network namespace of its own that disappears with the test process' last reference to it:
// - on the orchestrator role, plain WebSocket to the management service on "::1" port 9001;
// - on a client, the whole road: TLS and WebSocket over a TCP connection of the userspace stack,
//   through the control tunnel to a scripted orchestrator peer, whose control-tunnel messages the
//   test moves to and from a Linux TUN that carries the orchestrator's control address, behind
//   which the script listens with a certificate made for the test.

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "childprocess.h"
#include "testkit/orchestrationharness.h"
#include "qd/ipv6address.h"
#include "qd/streamsocket.h"
#include "qd/websocket.h"
#include "testcerts.h"
#include "testkit/wirenode.h"
#include "tindrel/engine/protocol.h"

namespace {

using namespace std::chrono_literals;
using namespace QD::Testkit;
using QD::Node;
using QD::Peer;
using QD::Testing::ChildProcess;
using Harness = OrchestrationHarness;

const QD::TransportAddress kOrchestratorAddress(QD::IPv4Address("192.0.2.7"), 41000);

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

QD::IPv6Address controlAddress(const QD::Protocol::NodeId& id) {
    return QD::Protocol::controlAddress(testNetworkId(), id);
}

// Moves this thread (and the children and threads it starts from now on) into a new network
// namespace with loopback up.
class OwnNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root";
        }
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
        ASSERT_TRUE(run("ip link set lo up"));
        dir_ = std::filesystem::temp_directory_path() /
               ("orchestration-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        if (HasFailure()) {
            for (const std::string& line : lines_) {
                std::cerr << "orchestrator: " << line << "\n";
            }
            std::ifstream errors(dir_ / "server.err");
            std::cerr << "orchestrator errors: " << errors.rdbuf() << "\n";
        }
        server_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // Starts the script on host and port (TLS with `tls`) and waits for it to listen.
    void startServer(const std::string& host, std::uint16_t port, const QD::Test::Credential* tls = nullptr,
                     const std::string& chainPem = "") {
        std::vector<std::string> argv{"/usr/bin/python3", TINDREL_ORCHESTRATOR_SCRIPT, host, std::to_string(port)};
        if (tls != nullptr) {
            const std::string cert = (dir_ / "chain.pem").string();
            const std::string key = (dir_ / "key.pem").string();
            QD::Test::writeFile(cert, chainPem);
            QD::Test::writeFile(key, tls->keyPem());
            argv.push_back(cert);
            argv.push_back(key);
        }
        server_ = std::make_unique<ChildProcess>(argv, (dir_ / "server.err").string());
        const std::optional<std::string> ready = server_->readLine(10s);
        ASSERT_EQ(ready, std::string("ready"));
    }

    // Runs `loop` until the script prints a line that starts with `prefix`; every line on the way
    // is kept in lines_. `pump` runs between steps.
    std::optional<std::string> waitForLine(QD::EventLoop& loop, const std::string& prefix,
                                           const std::function<void()>& pump = {}) {
        std::optional<std::string> found;
        runUntil(
            loop,
            [&] {
                if (pump) {
                    pump();
                }
                if (std::optional<std::string> line = server_->readLine(3ms)) {
                    lines_.push_back(*line);
                    if (line->rfind(prefix, 0) == 0) {
                        found = line->substr(prefix.size());
                    }
                }
                return found.has_value();
            },
            15s);
        return found;
    }

    std::filesystem::path dir_;
    std::unique_ptr<ChildProcess> server_;
    std::vector<std::string> lines_;
};

TEST_F(OwnNamespace, OrchestratorRoleTalksToTheManagementService) {
    startServer("::1", QD::OrchestrationClient::kManagementPort);
    Harness h(Node::Role::Orchestrator, /*frameWriter=*/false);
    // A Connected peer is announced after every connection.
    h.client().publishNodeMeta({{nodeId(5), QD::NodeMeta{nodeId(5), "five", {}, false, {}}}});
    advance(h.loop, h.clock, 999ms);
    {
        Node::PeerRef peer = h.node().peer(nodeId(5), true);
        ASSERT_TRUE(peer);
        peer->setTransportAddress(QD::TransportAddress(QD::IPv4Address("192.0.2.1"), 4500), true);
        peer->setState(Peer::State::Connected);
    }
    advance(h.loop, h.clock, 1ms);
    ASSERT_EQ(h.node().peers().at(nodeId(5))->state(), Peer::State::Connected);
    EXPECT_EQ(waitForLine(h.loop, "open "), "/");
    EXPECT_EQ(waitForLine(h.loop, "recv "), R"({"data":{"fw_version":"1.11.1","protocol_version":1},"type":"version"})");
    EXPECT_EQ(waitForLine(h.loop, "recv "),
              R"({"data":{"address":"192.0.2.1","id":"0000000000000005","port":4500},"type":"peer_address"})");
    EXPECT_TRUE(h.client().connected());

    // Messages from the server reach their handlers; binary ones are ignored.
    ASSERT_TRUE(server_->writeLine(R"(send {"type":"version","data":{"version":"2.3.4"}})"));
    ASSERT_TRUE(server_->writeLine(R"(binary {"type":"version","data":{"version":"9.9.9"}})"));
    ASSERT_TRUE(server_->writeLine(R"(send {"type":"global_endpoints","data":[{"address":"10.0.0.1","node_id":"0000000000000005"}]})"));
    ASSERT_TRUE(runUntil(h.loop, [&] { return h.client().endpointToNodeId(QD::IPv4Address("10.0.0.1")).has_value(); }));
    EXPECT_EQ(h.client().orchestratorVersion(), 0x20304u);

    // The server closes: warning, retry a second later, a new connection that announces itself again.
    ASSERT_TRUE(server_->writeLine("close"));
    ASSERT_TRUE(runUntil(h.loop, [&] { return h.log.contains("Warning", "Failed to connect to orchestrator: Connection closed"); }));
    EXPECT_FALSE(h.client().connected());
    h.client().sendEndpointStatus({{"dropped", true}});
    advance(h.loop, h.clock, 1000ms);
    advance(h.loop, h.clock, 1000ms);
    EXPECT_EQ(waitForLine(h.loop, "open "), "/");
    EXPECT_EQ(waitForLine(h.loop, "recv "), R"({"data":{"fw_version":"1.11.1","protocol_version":1},"type":"version"})");
    EXPECT_EQ(h.client().orchestratorVersion(), 0u);
    for (const std::string& line : lines_) {
        EXPECT_EQ(line.find("dropped"), std::string::npos) << line;
    }
}

TEST_F(OwnNamespace, AnOrchestratorThatStopsReadingIsDroppedAndTriedAgain) {
    startServer("::1", QD::OrchestrationClient::kManagementPort);
    Harness h(Node::Role::Orchestrator, /*frameWriter=*/false);
    advance(h.loop, h.clock, 1000ms);
    ASSERT_EQ(waitForLine(h.loop, "open "), "/");
    ASSERT_TRUE(waitForLine(h.loop, "recv "));
    ASSERT_TRUE(h.client().connected());

    // It keeps the connection and reads nothing while the node has reports to send: the node
    // holds no more than its send queue's bound, drops the connection and connects again.
    ASSERT_TRUE(server_->writeLine("stall"));
    ASSERT_TRUE(waitForLine(h.loop, "stalled"));
    const std::string filler(64u << 10, 'x');
    int sent = 0;
    auto job = h.loop.postEvent([&] {
        for (; sent < 2000 && h.client().connected(); ++sent) {
            h.client().sendEndpointStatus({{"filler", filler}});
        }
    });
    ASSERT_TRUE(runUntil(h.loop, [&] { return !h.client().connected(); }));
    EXPECT_LT(sent, 2000);
    EXPECT_EQ(h.log.count("Warning", "StreamSocket: more than " +
                                         std::to_string(QD::StreamSocket::kDefaultSendQueueLimit) +
                                         " bytes wait to be sent, closing the connection"),
              1u);
    EXPECT_TRUE(h.log.contains("Warning", "Failed to connect to orchestrator: Connection closed"));
    advance(h.loop, h.clock, 1000ms);
    advance(h.loop, h.clock, 1000ms);
    EXPECT_EQ(waitForLine(h.loop, "open "), "/");
    ASSERT_TRUE(runUntil(h.loop, [&] { return h.client().connected(); }));

    // The new connection stalls too, with nothing to send but the client's ping: without a pong
    // it is dropped as well, and tried again.
    h.log.clear();
    ASSERT_TRUE(server_->writeLine("stall"));
    ASSERT_TRUE(waitForLine(h.loop, "stalled"));
    advance(h.loop, h.clock, std::chrono::milliseconds(QD::WebSocket::kPingInterval));
    EXPECT_TRUE(h.client().connected());
    advance(h.loop, h.clock, std::chrono::milliseconds(QD::WebSocket::kPongTimeout));
    ASSERT_TRUE(runUntil(h.loop, [&] { return !h.client().connected(); }));
    EXPECT_TRUE(h.log.contains("Warning", "WebSocket: no answer to a ping within"));
    EXPECT_TRUE(h.log.contains("Warning", "Failed to connect to orchestrator: Connection closed"));
    advance(h.loop, h.clock, 1000ms);
    advance(h.loop, h.clock, 1000ms);
    EXPECT_EQ(waitForLine(h.loop, "open "), "/");
    EXPECT_TRUE(runUntil(h.loop, [&] { return h.client().connected(); }));
}

// Moves control-tunnel traffic between the node under test and a Linux TUN that stands for the
// orchestrator's system.
class TunnelPump {
public:
    TunnelPump(Harness& h, WireNode& wire, const QD::IPv6Address& orchestrator) : h_(h), wire_(wire), orchestrator_(orchestrator) {
        fd_ = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) {
            throw std::runtime_error("no /dev/net/tun");
        }
        ifreq request{};
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::strncpy(request.ifr_name, "orch0", IFNAMSIZ - 1);
        if (::ioctl(fd_, TUNSETIFF, &request) != 0) {
            throw std::runtime_error("TUNSETIFF failed");
        }
        if (!run("ip link set orch0 up") ||
            !run("ip -6 addr add " + orchestrator.toString() + "/64 dev orch0 nodad")) {
            throw std::runtime_error("failed to configure orch0");
        }
    }
    ~TunnelPump() { ::close(fd_); }

    // One pass both ways; returns whether anything moved.
    void operator()() {
        for (const auto& datagram : h_.transport().take()) {
            if (WireNode::header(datagram.bytes).sender != h_.identity().id()) {
                continue;
            }
            WireNode::Opened opened;
            try {
                opened = wire_.open(datagram.bytes);
            } catch (const std::exception&) {
                continue;
            }
            if (opened.type == QD::Protocol::MsgType::ControlTunnelMessage) {
                (void)!::write(fd_, opened.payload.data(), opened.payload.size());
            } else if (opened.type == QD::Protocol::MsgType::KeepAlive) {
                h_.transport().deliver(kOrchestratorAddress,
                                       wire_.nextFrame(QD::Protocol::MsgType::KeepAliveReply, opened.payload));
            }
        }
        std::array<std::uint8_t, 2048> buffer{};
        for (;;) {
            const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
            if (n <= 0) {
                break;
            }
            // Only the orchestrator's own traffic; the kernel's link-local chatter stays here.
            if (n < 40 || (buffer[0] >> 4) != 6 || QD::IPv6Address(buffer.data() + 8) != orchestrator_) {
                continue;
            }
            h_.transport().deliver(kOrchestratorAddress,
                                   wire_.nextFrame(QD::Protocol::MsgType::ControlTunnelMessage,
                                                   Bytes(buffer.begin(), buffer.begin() + n)));
        }
        // The userspace stack's hand-over runs on the process's loop.
        QD::EventLoop::instance().step();
    }

private:
    Harness& h_;
    WireNode& wire_;
    QD::IPv6Address orchestrator_;
    int fd_ = -1;
};

TEST_F(OwnNamespace, ClientConnectsThroughTheControlTunnelWithTLS) {
    WireNode wire(nodeId(0x0f00));
    const QD::IPv6Address orchestrator = controlAddress(wire.id());
    const std::string host = orchestrator.toString();
    const QD::Test::CertificateAuthority authority("orchestrator node");
    const QD::Test::Credential credential = authority.issue(host, {host});

    Harness h(Node::Role::Client, /*frameWriter=*/false);
    advance(h.loop, h.clock, 0s);
    h.node().setOrchestrators({wire.meta(true, kOrchestratorAddress)});
    ASSERT_TRUE(establishSession(h.transport(), h.identity().id(), wire, kOrchestratorAddress));
    h.transport().take();

    TunnelPump pump(h, wire, orchestrator);
    startServer(host, QD::OrchestrationClient::kOrchestratorPort, &credential, credential.certificatePem());
    // Keeps the process's loop from waiting long in each step.
    auto spin = QD::EventLoop::instance().addTimer(1, 1, [] { return true; });

    h.client().setNodeCertificate(wire.id(), authority.certificatePem());
    advance(h.loop, h.clock, 1000ms);
    EXPECT_EQ(waitForLine(h.loop, "open ", std::ref(pump)), "/");
    EXPECT_EQ(waitForLine(h.loop, "recv ", std::ref(pump)),
              R"({"data":{"fw_version":"1.11.1","protocol_version":1},"type":"version"})");
    ASSERT_TRUE(runUntil(h.loop, [&] {
        pump();
        return h.client().connected();
    }));

    ASSERT_TRUE(server_->writeLine(R"(send {"type":"peers","data":[{"id":"0000000000000005","name":"five"}]})"));
    ASSERT_TRUE(runUntil(h.loop, [&] {
        pump();
        return h.client().nodeMeta(nodeId(5)).has_value();
    }));
    EXPECT_EQ(h.client().nodeMeta(nodeId(5))->name, "five");

    h.client().sendMetrics(42, {});
    EXPECT_EQ(waitForLine(h.loop, "recv ", std::ref(pump)), R"({"data":{"sent":42},"type":"metrics"})");
    EXPECT_TRUE(h.log.messages("Warning").empty());

    // The node turns to another orchestrator whose certificate it does not have yet: the old
    // WebSocket goes, and every tick tries again until the certificate arrives.
    WireNode second(nodeId(0x0e00));
    const QD::TransportAddress secondAddress(QD::IPv4Address("192.0.2.8"), 41000);
    h.node().setOrchestrators({wire.meta(true, kOrchestratorAddress), second.meta(true, secondAddress)});
    ASSERT_TRUE(establishSession(h.transport(), h.identity().id(), second, secondAddress));
    h.node().peers().at(wire.id())->setState(Peer::State::Disconnected);
    advance(h.loop, h.clock, 1000ms);
    EXPECT_EQ(h.client().orchestrationNodeId(), second.id());
    EXPECT_EQ(h.log.count("Warning", "Failed to load orchestration node certificate"), 1u);
    EXPECT_FALSE(h.client().hasWebSocket());
    advance(h.loop, h.clock, 1000ms);
    EXPECT_EQ(h.log.count("Warning", "Failed to load orchestration node certificate"), 2u);
}

TEST_F(OwnNamespace, ClientRefusesAServerThatTheNodeCertificateDoesNotAnchor) {
    WireNode wire(nodeId(0x0f00));
    const QD::IPv6Address orchestrator = controlAddress(wire.id());
    const std::string host = orchestrator.toString();
    const QD::Test::CertificateAuthority authority("orchestrator node");
    const QD::Test::CertificateAuthority other("someone else");
    const QD::Test::Credential credential = other.issue(host, {host});

    Harness h(Node::Role::Client, /*frameWriter=*/false);
    advance(h.loop, h.clock, 0s);
    h.node().setOrchestrators({wire.meta(true, kOrchestratorAddress)});
    ASSERT_TRUE(establishSession(h.transport(), h.identity().id(), wire, kOrchestratorAddress));
    h.transport().take();

    TunnelPump pump(h, wire, orchestrator);
    startServer(host, QD::OrchestrationClient::kOrchestratorPort, &credential, credential.certificatePem());
    auto spin = QD::EventLoop::instance().addTimer(1, 1, [] { return true; });

    h.client().setNodeCertificate(wire.id(), authority.certificatePem());
    advance(h.loop, h.clock, 1000ms);
    ASSERT_TRUE(runUntil(h.loop, [&] {
        pump();
        return h.log.contains("Warning", "Failed to connect to orchestrator: ");
    }));
    EXPECT_FALSE(h.client().connected());
    for (const std::string& line : lines_) {
        EXPECT_EQ(line.rfind("recv ", 0), std::string::npos) << line;
    }
}

}  // namespace
