// The node thread on a real tunnel interface in a namespace of its own: sign-on builds the node,
// discovery gets the network, the status comes every second of the loop's clock, orchestrators
// that discovery finds become peers, and a critical error tears the node down before it reaches
// the app; a log without a file is told to the app once the user is signed on.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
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
    // With a registration token, the identity signs on with new credentials and counts as
    // registered only once setRegistered is called.
    explicit NodeThreadOnATunnel(Platform::TunnelProvider& provider, std::string registrationToken = {}) {
        options_.loop = &loop_;
        options_.ipc = &ipc_;
        options_.identityFactory = [this, registrationToken](std::string_view) -> std::unique_ptr<Identity> {
            auto identity = std::make_unique<Testkit::FakeIdentity>(Testkit::nodeId(0x42), Testkit::testNetworkId(), 2);
            identity->setRegistrationToken(registrationToken);
            identity_ = identity.get();
            return identity;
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
    std::vector<json> sent(std::string_view name) const {
        std::vector<json> found;
        for (const json& message : ipc_.messages()) {
            if (message.at("cmd") == name) {
                found.push_back(message.at("args"));
            }
        }
        return found;
    }
    std::vector<json> statuses() const { return sent("status"); }
    // Moves the clock on by one status and waits until the node thread has sent it.
    bool nextStatus() {
        const std::size_t before = statuses().size();
        advance(std::chrono::milliseconds(kStatusIntervalMs));
        return QD::Test::eventually([&] { return statuses().size() == before + 1; });
    }

    QD::Test::ManualClock clock_;
    EventLoop loop_{clock_};
    Testkit::RecordingFrontend ipc_;
    NodeMainOptions options_;
    Testkit::FakeIdentity* identity_ = nullptr;  // owned by the node thread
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

// A log that writes to no file is told to the app as the warning that the app shows ("auth_error"
// that can be recovered from), once for each failure of the log, and only once the user is signed
// on: before that the app would take it for a failed sign-on and start over.
TEST(NodeMainOnATunnel, TellsTheSignedOnAppOnceOfEachFailureOfTheLog) {
    namespace fs = std::filesystem;
    char pattern[] = "/tmp/tindrel-nodemain-log-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path logs = pattern;
    const auto rotationPoint = [] {
        {
            std::lock_guard lock(Log::log_mutex);
            Log::log_size = Log::kMaxFileSize - 1;
        }
        QD_LOG(Log::Info, "a rotation point");
    };
    // A folder at the log's name: the start begins no file.
    fs::create_directory(logs / "td-vodov.log");
    Log::init("td-vodov", Log::Debug, false, logs.string());
    ASSERT_TRUE(Log::unavailable().has_value());
    const json warning = {{"recoverable", true}, {"message", "Cannot write the log file " + (logs / "td-vodov.log").string()}};

    Testing::TestNamespace ns;
    ns.inside([&] {
        Provider provider;
        provider.openTunnel();
        NodeThreadOnATunnel node(provider, "a registration token");
        ASSERT_TRUE(QD::Test::eventually([&] { return node.ipc_.messages().size() == 2; }));
        node.post([&] { node.ipc_.receive("auth_method", {{"method", "app"}}); });
        ASSERT_TRUE(node.onNode([] {}));
        ASSERT_NE(node.identity_, nullptr);

        // Signing on with new credentials: statuses, no warning.
        ASSERT_TRUE(node.nextStatus());
        ASSERT_TRUE(node.nextStatus());
        EXPECT_TRUE(node.sent("auth_error").empty());
        // Registered: not yet in the status that first sees it, then once.
        ASSERT_TRUE(node.onNode([&] { node.identity_->setRegistered(); }));
        ASSERT_TRUE(node.nextStatus());
        EXPECT_TRUE(node.sent("auth_error").empty());
        ASSERT_TRUE(node.nextStatus());
        EXPECT_EQ(node.sent("auth_error"), std::vector<json>{warning});

        // The same failure, also across a rotation point, is not told again.
        rotationPoint();
        ASSERT_TRUE(node.nextStatus());
        ASSERT_TRUE(node.nextStatus());
        EXPECT_EQ(node.sent("auth_error").size(), 1u);

        // The log has its file again, then fails anew: a folder with content where the previous
        // generation goes. That is told once more.
        fs::remove(logs / "td-vodov.log");
        rotationPoint();
        ASSERT_FALSE(Log::unavailable().has_value());
        ASSERT_TRUE(node.nextStatus());
        EXPECT_EQ(node.sent("auth_error").size(), 1u);
        fs::create_directories(logs / "td-vodov.log.prev" / "keep");
        rotationPoint();
        ASSERT_TRUE(Log::unavailable().has_value());
        ASSERT_TRUE(node.nextStatus());
        ASSERT_TRUE(node.nextStatus());
        EXPECT_EQ(node.sent("auth_error"), (std::vector<json>{warning, warning}));
    });

    {
        std::lock_guard lock(Log::log_mutex);
        Log::log_stream.close();
        ::close(std::exchange(Log::log_directory, -1));
        Log::log_folder.clear();
        Log::log_unavailable.clear();
    }
    fs::remove_all(logs);
}

}  // namespace
