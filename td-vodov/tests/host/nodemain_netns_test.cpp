// The node thread on a real tunnel interface in a namespace of its own: sign-on builds the node,
// discovery gets the network, the status comes every second of the loop's clock, orchestrators
// that discovery finds become peers, and a critical error tears the node down before it reaches
// the app.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/tunnelprovider.h"
#include "eventually.h"
#include "qd/eventloop.h"
#include "qd/log.h"
#include "manualclock.h"
#include "testkit/fakeidentity.h"
#include "testkit/recordingfrontend.h"
#include "testkit/testnode.h"
#include "testnamespace.h"
#include "tindrel/host/desktop_main.h"

namespace {

using namespace std::chrono_literals;
using namespace QD;
using nlohmann::json;

class Provider : public Platform::TunnelProvider {
public:
    void startTunnel(Platform::TunnelOptions, StartCompletion completion) override { completion(std::nullopt); }
    void stopTunnel(StopReason, StopCompletion completion) override { completion(); }
};

// Discovery as the node thread holds it: tells when it goes and what the app had been sent then.
struct Discovery {
    std::function<void()> gone;
    ~Discovery() { gone(); }
};

class NodeThreadOnATunnel {
public:
    explicit NodeThreadOnATunnel(Platform::TunnelProvider& provider) {
        options_.loop = &loop_;
        options_.ipc = &ipc_;
        options_.identityFactory = [](std::string_view) -> std::unique_ptr<Identity> {
            return std::make_unique<Testkit::FakeIdentity>(Testkit::nodeId(0x42), Testkit::testNetworkId(), 2);
        };
        options_.discovery = [this](const Protocol::NodeId& networkId, OrchestratorsFound found) {
            network_ = networkId;
            found_ = std::move(found);
            auto discovery = std::make_shared<Discovery>();
            discovery->gone = [this] {
                const auto messages = ipc_.messages();
                criticalBeforeDiscoveryWent_ = !messages.empty() && messages.back().at("cmd") == "critical";
                discoveryGone_ = true;
            };
            discovering_ = true;
            return std::shared_ptr<void>(discovery);
        };
        thread_ = std::thread([this, &provider] {
            node_main(static_cast<Platform::TunnelProvider*>(&provider), options_);
            ended_ = true;
        });
    }
    ~NodeThreadOnATunnel() {
        if (thread_.joinable()) {
            jobs_.push_back(loop_.postEvent([this] { loop_.exit(); }));
            thread_.join();
        }
    }

    void post(std::function<void()> f) { jobs_.push_back(loop_.postEvent(std::move(f))); }
    bool onNode(std::function<void()> f) {
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        post([f = std::move(f), done] {
            f();
            done->set_value();
        });
        return future.wait_for(10s) == std::future_status::ready;
    }
    // Moves the loop's clock on and lets the loop run what became due.
    void advance(std::chrono::milliseconds by) {
        clock_.advance(by);
        loop_.wakeup();
        onNode([] {});
    }
    std::vector<json> statuses() const {
        std::vector<json> found;
        for (const json& message : ipc_.messages()) {
            if (message.at("cmd") == "status") {
                found.push_back(message.at("args"));
            }
        }
        return found;
    }

    QD::Test::ManualClock clock_;
    EventLoop loop_{clock_};
    Testkit::RecordingFrontend ipc_;
    NodeMainOptions options_;
    Protocol::NodeId network_{};
    OrchestratorsFound found_;
    std::atomic<bool> discovering_{false};
    std::atomic<bool> discoveryGone_{false};
    std::atomic<bool> criticalBeforeDiscoveryWent_{false};
    std::atomic<bool> ended_{false};
    std::thread thread_;
    std::vector<RAIIHolder<std::uint64_t>> jobs_;
};

TEST(NodeMainOnATunnel, BuildsTheNodeReportsItsStatusAndEndsWithCriticalAfterTheTeardown) {
    Testing::TestNamespace ns;
    ns.inside([] {
        Provider provider;
        provider.openTunnel();
        NodeThreadOnATunnel node(provider);
        ASSERT_TRUE(QD::Test::eventually([&] { return node.ipc_.messages().size() == 2; }));
        node.post([&] { node.ipc_.receive("auth_method", {{"method", "app"}}); });
        // The identity signs on at once, so the node is complete once the command has been
        // handled: the status timer counts from then.
        ASSERT_TRUE(node.onNode([] {}));
        ASSERT_TRUE(node.discovering_);
        EXPECT_EQ(node.network_, Testkit::testNetworkId());
        // The tunnel device applied the tunnel's settings at once.
        EXPECT_FALSE(provider.settingsHistory().empty());

        // The first status comes one second after the node was built, not before.
        node.advance(999ms);
        EXPECT_TRUE(node.statuses().empty());
        node.advance(1ms);
        ASSERT_TRUE(QD::Test::eventually([&] { return node.statuses().size() == 1; }));
        const json first = node.statuses().front();
        EXPECT_EQ(first.at("node_id"), toHexString(Testkit::nodeId(0x42)));
        EXPECT_EQ(first.at("network_id"), toHexString(Testkit::testNetworkId()));
        EXPECT_TRUE(first.at("orchestrator_id").is_null());
        EXPECT_EQ(first.at("endpoint_address"), false);
        EXPECT_EQ(first.at("orchestrator_access"), false);
        EXPECT_TRUE(first.at("orchestrator_peers").empty());

        // Orchestrators that discovery finds become the node's orchestrator peers.
        NodeMeta orchestrator;
        orchestrator.id = Testkit::nodeId(0x99);
        orchestrator.public_key = Crypto::Secp256R1::generateKeyPair().public_key;
        orchestrator.is_orchestrator = true;
        orchestrator.transport_address = TransportAddress("127.0.0.1:9");
        ASSERT_TRUE(node.onNode([&] { node.found_({orchestrator}); }));
        node.advance(1000ms);
        ASSERT_TRUE(QD::Test::eventually([&] { return node.statuses().size() == 2; }));
        const json second = node.statuses().back();
        ASSERT_EQ(second.at("orchestrator_peers").size(), 1u);
        EXPECT_EQ(second.at("orchestrator_peers")[0].at("id"), toHexString(Testkit::nodeId(0x99)));

        // A critical error: the node goes first, then "critical" is the last line to the app.
        node.post([] { QD_LOG(Log::Critical, "Test failure {}", 7); });
        ASSERT_TRUE(QD::Test::eventually([&] { return node.ended_.load(); }));
        EXPECT_TRUE(node.discoveryGone_);
        EXPECT_FALSE(node.criticalBeforeDiscoveryWent_);
        const auto messages = node.ipc_.messages();
        EXPECT_EQ(messages.back(), (json{{"cmd", "critical"}, {"args", {{"message", "Test failure 7"}}}}));
    });
}

}  // namespace
