// The packet plane end to end through real TUN devices: an orchestrator-role node and two clients,
// each a process in a network namespace of its own, over UDP on veth pairs. Pings and a TCP
// stream cross between the clients, relayed through the orchestrator while the direct path is cut
// and directly once it opens; a denied port is answered with a reset and an oversized packet that
// forbids fragmentation with the ICMP answer. Clients that restart with new keys meet again
// through the orchestrator-role node that kept running.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "eventually.h"
#include "tunnellab.h"

namespace {

using namespace std::chrono_literals;
using QD::Testing::TunnelLab;
using nlohmann::json;

constexpr std::uint16_t kStreamPort = 5201;
constexpr std::uint16_t kDeniedPort = 9;

class TunnelEndToEnd : public ::testing::Test {
protected:
    void start(bool cutDirect) {
        char dir[] = "/tmp/tindrel-e2e-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        work_dir_ = dir;
        TunnelLab::Options options;
        options.node_program = TINDREL_TUNNEL_NODE;
        options.work_dir = work_dir_;
        options.cut_direct = cutDirect;
        // ICMP anywhere in the overlay, TCP and UDP only to the stream port.
        options.policies = json::array({json{{"protocols", {1}}}, json{{"protocols", {6, 17}}, {"ports", {kStreamPort}}}});
        lab_ = std::make_unique<TunnelLab>(options);
    }

    void TearDown() override {
        if (lab_ && HasFailure()) {
            std::cout << lab_->logTails();
        }
        lab_.reset();
        if (!work_dir_.empty() && !HasFailure()) {
            std::filesystem::remove_all(work_dir_);
        } else if (!work_dir_.empty()) {
            std::cout << "Node logs kept in " << work_dir_ << "\n";
        }
    }

    // Pings `to` from `from` until one round succeeds, for at most `timeout`.
    bool pingSucceeds(TunnelLab::Member& from, const std::string& to, std::chrono::seconds timeout = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (lab_->run(from, "ping -c 2 -i 0.3 -W 2 " + to, 10).status == 0) {
                return true;
            }
        }
        return false;
    }

    std::string work_dir_;
    std::unique_ptr<TunnelLab> lab_;
};

TEST_F(TunnelEndToEnd, RelayedThroughTheOrchestratorWhileTheDirectPathIsCutThenDirect) {
    ASSERT_NO_FATAL_FAILURE(start(true));
    TunnelLab::Member& a = lab_->a();
    TunnelLab::Member& b = lab_->b();

    ASSERT_TRUE(pingSucceeds(a, b.endpoint));
    EXPECT_EQ(lab_->peerState(a, b), "Relaying");
    EXPECT_EQ(lab_->peerState(b, a), "Relaying");
    // Both clients reach the orchestrator directly; only the path between them is cut.
    EXPECT_EQ(lab_->peerState(a, lab_->orchestrator()), "Connected");
    EXPECT_EQ(lab_->peerState(lab_->orchestrator(), a), "Connected");
    EXPECT_EQ(lab_->peerState(lab_->orchestrator(), b), "Connected");

    lab_->openDirect();
    EXPECT_TRUE(lab_->waitForPeerState(a, b, "Connected", 60s));
    EXPECT_TRUE(lab_->waitForPeerState(b, a, "Connected", 60s));
    EXPECT_TRUE(pingSucceeds(b, a.endpoint));
}

TEST_F(TunnelEndToEnd, PingStreamResetAndTooBigBetweenClients) {
    ASSERT_NO_FATAL_FAILURE(start(false));
    TunnelLab::Member& a = lab_->a();
    TunnelLab::Member& b = lab_->b();

    ASSERT_TRUE(pingSucceeds(a, b.endpoint));
    EXPECT_TRUE(lab_->waitForPeerState(a, b, "Connected", 30s));
    // The orchestrator answers on its endpoint address too.
    EXPECT_TRUE(pingSucceeds(b, "10.77.0.1"));

    // A TCP stream through both nodes.
    auto server = lab_->spawn(b, {"iperf3", "-s", "-1", "-p", std::to_string(kStreamPort), "-B", b.endpoint});
    ASSERT_TRUE(QD::Test::eventually([&] {
        return lab_->run(b, "ss -Hltn 'sport = :" + std::to_string(kStreamPort) + "'").output.find("LISTEN") !=
               std::string::npos;
    }));
    const auto client = lab_->run(a, "iperf3 -c " + b.endpoint + " -p " + std::to_string(kStreamPort) + " -t 2 -J", 30);
    ASSERT_EQ(client.status, 0) << client.output;
    const json result = json::parse(client.output);
    EXPECT_GT(result.at("end").at("sum_received").at("bytes").get<double>(), 1e5);

    // A port that no policy admits: the sending node answers the SYN with a reset at once.
    const int error = a.ns->inside([&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kDeniedPort);
        ::inet_pton(AF_INET, b.endpoint.c_str(), &to.sin_addr);
        int outcome = ETIMEDOUT;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0 && errno == EINPROGRESS) {
            pollfd entry{fd, POLLOUT, 0};
            if (::poll(&entry, 1, 10000) == 1) {
                socklen_t size = sizeof(outcome);
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &outcome, &size);
            }
        }
        ::close(fd);
        return outcome;
    });
    EXPECT_EQ(error, ECONNREFUSED);

    // A system that ignores the tunnel's MTU: a packet over 1280 bytes that forbids fragmentation
    // is answered with "fragmentation needed" and the tunnel's MTU, and goes nowhere.
    const auto before = lab_->tunPackets(b);
    ASSERT_EQ(lab_->run(a, "ip link set dev " + a.interface + " mtu 1500").status, 0);
    const auto tooBig = lab_->run(a, "ping -M do -s 1300 -c 1 -W 3 " + b.endpoint, 10);
    EXPECT_NE(tooBig.output.find("mtu = 1280"), std::string::npos) << tooBig.output;
    EXPECT_EQ(lab_->tunPackets(b).written, before.written);
}

// Client nodes that come back as new processes, with new keys, while the orchestrator-role node
// keeps running: the orchestrator takes up their new keys and they meet again, also when the other
// client kept its session with the old process. The parameter: whether A restarts along with B.
class RestartedClients : public TunnelEndToEnd, public ::testing::WithParamInterface<bool> {};

TEST_P(RestartedClients, MeetAgainThroughTheRunningOrchestrator) {
    const bool restartA = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(false));
    TunnelLab::Member& a = lab_->a();
    TunnelLab::Member& b = lab_->b();
    ASSERT_TRUE(pingSucceeds(a, b.endpoint));
    ASSERT_TRUE(lab_->waitForPeerState(a, b, "Connected", 30s));
    const std::string oldKeyA = a.public_key;
    const std::string oldKeyB = b.public_key;
    const pid_t orchestrator = lab_->orchestrator().process->pid();

    std::vector<TunnelLab::Member*> restarted{&b};
    if (restartA) {
        restarted.push_back(&a);
    }
    for (TunnelLab::Member* node : restarted) {
        lab_->stopNode(*node);
    }
    lab_->startNodes(restarted);
    EXPECT_NE(b.public_key, oldKeyB);
    EXPECT_EQ(a.public_key != oldKeyA, restartA);
    EXPECT_EQ(lab_->orchestrator().process->pid(), orchestrator);

    EXPECT_TRUE(pingSucceeds(a, b.endpoint, 60s));
    EXPECT_TRUE(pingSucceeds(b, a.endpoint, 60s));
    EXPECT_TRUE(lab_->waitForPeerState(a, b, "Connected", 30s));
    EXPECT_TRUE(lab_->waitForPeerState(b, a, "Connected", 30s));
    EXPECT_EQ(lab_->peerState(lab_->orchestrator(), b), "Connected");
}

INSTANTIATE_TEST_SUITE_P(TunnelEndToEnd, RestartedClients, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "BothClients" : "OnlyB";
                         });

}  // namespace
