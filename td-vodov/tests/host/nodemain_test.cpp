// The node thread up to sign-on, and the status object, without a tunnel: the node thread runs
// node_main on a loop over a fake clock and a control channel that records what it sends.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "eventually.h"
#include "qd/eventloop.h"
#include "qd/log.h"
#include "manualclock.h"
#include "testkit/fakeidentity.h"
#include "testkit/logcapture.h"
#include "testkit/recordingfrontend.h"
#include "testkit/testnode.h"
#include "tindrel/engine/conntracker.h"
#include "tindrel/host/desktop_main.h"
#include "tindrel/identity/proxysettings.h"
#include "tindrel/engine/tunendpointinterface.h"

namespace {

using namespace std::chrono_literals;
using namespace QD;
using nlohmann::json;

// An identity that tells when it goes.
class WatchedIdentity : public Testkit::FakeIdentity {
public:
    // The counter belongs to the fixture and is held by reference, so it has to outlive the
    // identity. It does, because the fixture joins the node thread before its members go.
    WatchedIdentity(std::atomic<int>& destroyed)
        : FakeIdentity(Testkit::nodeId(0x11), Testkit::testNetworkId(), 2), destroyed_(destroyed) {}
    // Counted in an atomic, since the test thread reads the number while the node thread may still
    // be running.
    ~WatchedIdentity() override { ++destroyed_; }

private:
    std::atomic<int>& destroyed_;
};

// Two threads share this fixture. The test thread starts the node thread, sends it work through
// post, onNode and appSends, and reads the recorded messages. Plain members that the node thread
// writes, such as methods_ and identity_, are read inside onNode or after the join; what is read
// while it runs is atomic or comes through ipc_ and log_.
class NodeMainTest : public ::testing::Test {
protected:
    // Runs before the members are destroyed, so the thread is joined while the loop, the channel
    // and the options still exist. This also covers a test that a failed ASSERT left early;
    // destroying a joinable std::thread would terminate the process.
    ~NodeMainTest() override { end(); }

    // Starts the node thread. The identity factory makes a WatchedIdentity for "app" and "fido",
    // with its sign-on waiting for the test when `deferLoad`.
    void start(bool deferLoad = true) {
        // The options are filled before the thread is created, so the node thread sees them
        // complete without a lock.
        options_.loop = &loop_;
        options_.ipc = &ipc_;
        options_.identityFactory = [this, deferLoad](std::string_view method) -> std::unique_ptr<Identity> {
            // Recorded before the name is judged, so a refused method is listed too.
            methods_.emplace_back(method);
            if (method != "app" && method != "fido") {
                // No identity for the name: the node thread answers this with the critical error
                // "Unknown authentication method".
                return nullptr;
            }
            auto identity = std::make_unique<WatchedIdentity>(identitiesDestroyed_);
            if (deferLoad) {
                identity->deferLoad();
            }
            // Taken before ownership moves to the caller. The pointer dangles once the node thread
            // has destroyed the identity, so use it only while that thread is known to hold it.
            identity_ = identity.get();
            return identity;
        };
        // Only counts the calls and hands back no object. A count of zero shows that the node
        // thread never got as far as discovery.
        options_.discovery = [this](const Protocol::NodeId&, OrchestratorsFound) -> std::shared_ptr<void> {
            ++discoveries_;
            return nullptr;
        };
        // The result is stored before the flag, so whoever sees ended_ as true also sees the final
        // result_.
        thread_ = std::thread([this] {
            result_ = node_main(nullptr, options_);
            ended_ = true;
        });
        // A failed ASSERT here returns from start() only; the test is marked as failed but its
        // body goes on.
        ASSERT_TRUE(waitForCommand("select_auth_method"));
    }

    // Ends the node thread's loop, if it still runs, and joins the thread.
    void end() {
        // Not joinable when start() was never called or when waitEnded() or an earlier end() has
        // joined already. That is why a test may call end() itself and the destructor may call it
        // again.
        if (thread_.joinable()) {
            post([this] { loop_.exit(); });
            thread_.join();
        }
        // The holders of posted jobs are let go only after the join, when no loop can be running
        // one of them.
        jobs_.clear();
    }

    // Hands `f` to the node thread without waiting.
    void post(std::function<void()> f) { jobs_.push_back(loop_.postEvent(std::move(f))); }
    // Runs `f` on the node thread and waits for it; false when it did not run in time.
    bool onNode(std::function<void()> f) {
        // std::function needs a copyable callable and a promise can only be moved, so the promise
        // is shared. Sharing also keeps it alive for the job when the wait below has timed out.
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        post([f = std::move(f), done] {
            f();
            done->set_value();
        });
        // The ten seconds are real time, not the loop's manual clock. Once this returns true,
        // plain variables that `f` wrote can be read by the test, because set_value happens before
        // the wait ends.
        return future.wait_for(10s) == std::future_status::ready;
    }
    // The app sends a command.
    void appSends(std::string name, json args) {
        // The handler runs on the node thread, with its own copy of the arguments. Tests follow
        // this with onNode and count on the loop running jobs in the order they were posted, so
        // the command has been handled when onNode returns.
        post([this, name = std::move(name), args = std::move(args)] { ipc_.receive(name, args); });
    }
    bool waitForCommand(std::string_view name) {
        return QD::Test::eventually([&] {
            // One snapshot for both iterators: the node thread may add messages meanwhile. A
            // command recorded before the wait began counts as well.
            const auto messages = ipc_.messages();
            return std::any_of(messages.begin(), messages.end(),
                               [&](const json& message) { return message.at("cmd") == name; });
        });
    }
    bool waitEnded() {
        QD::Test::eventually([&] { return ended_.load(); });
        // Joins only a thread that has ended, so a stuck node thread gives false here instead of
        // blocking. After true, the members written by the node thread can be read directly.
        if (ended_) {
            thread_.join();
        }
        return ended_;
    }
    // Names without arguments, in the order sent, so that a test can compare the whole
    // conversation and notice an extra command.
    std::vector<std::string> commands() const {
        std::vector<std::string> names;
        for (const json& message : ipc_.messages()) {
            names.push_back(message.at("cmd"));
        }
        return names;
    }

    // Declared first, so it captures from before the other members are built until after they are
    // destroyed.
    Testkit::LogCapture log_;
    // Must stay above loop_, which takes the clock when it is constructed.
    QD::Test::ManualClock clock_;
    EventLoop loop_{clock_};
    Testkit::RecordingFrontend ipc_;
    NodeMainOptions options_;
    std::vector<std::string> methods_;  // node thread until joined
    Testkit::FakeIdentity* identity_ = nullptr;
    std::atomic<int> identitiesDestroyed_{0};
    std::atomic<int> discoveries_{0};
    // Stays -1 until node_main has returned, so a test that expects 0 also proves the return.
    std::atomic<int> result_{-1};
    std::atomic<bool> ended_{false};
    std::thread thread_;
    std::vector<RAIIHolder<std::uint64_t>> jobs_;
};

TEST_F(NodeMainTest, AThreadThatEndsBeforeTheMethodGreetsTheAppAndLeavesNoHandlerBehind) {
    start();
    bool registered = false;
    ASSERT_TRUE(onNode([&] {
        // Asked on the node thread, where the handlers are used while the loop runs. After end()
        // the test can ask directly.
        registered = ipc_.hasCallback("auth_method") && ipc_.hasCallback("proxy_settings") &&
                     ipc_.hasCallback("start_orchestrator_session");
    }));
    EXPECT_TRUE(registered);
    end();
    EXPECT_EQ(result_, 0);
    const auto messages = ipc_.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], (json{{"cmd", "log_filename"}, {"args", {{"filename", std::string(Log::filename())}}}}));
    EXPECT_EQ(messages[1], (json{{"cmd", "select_auth_method"}, {"args", json::object()}}));
    // The factory is not called until a method arrives.
    EXPECT_TRUE(methods_.empty());
    EXPECT_FALSE(ipc_.hasCallback("auth_method"));
    EXPECT_FALSE(ipc_.hasCallback("proxy_settings"));
    EXPECT_FALSE(ipc_.hasCallback("start_orchestrator_session"));
    EXPECT_TRUE(log_.contains("Info", "Tindrel version 1.11.1"));
}

TEST_F(NodeMainTest, AnUnknownMethodIsCriticalAndCriticalIsTheLastCommand) {
    start();
    appSends("auth_method", {{"method", "carrier-pigeon"}});
    // Nobody posts an exit here: the critical error alone ends the loop, and node_main still
    // returns 0.
    ASSERT_TRUE(waitEnded());
    EXPECT_EQ(result_, 0);
    EXPECT_TRUE(log_.contains("Critical", "Unknown authentication method: carrier-pigeon"));
    const auto messages = ipc_.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(),
              (json{{"cmd", "critical"}, {"args", {{"message", "Unknown authentication method: carrier-pigeon"}}}}));
    EXPECT_EQ(commands(), (std::vector<std::string>{"log_filename", "select_auth_method", "critical"}));
}

TEST_F(NodeMainTest, AuthMethodIsOneShotAndSurvivesAMalformedCommand) {
    start();
    appSends("auth_method", json::object());                // no "method"
    appSends("auth_method", {{"method", 7}});               // not a string
    appSends("auth_method", {{"method", "app"}});
    appSends("auth_method", {{"method", "fido"}});          // the handler is gone
    bool loading = false;
    // The pointer stays null if "app" was not accepted, hence the check before the call.
    ASSERT_TRUE(onNode([&] { loading = identity_ != nullptr && identity_->loadCredentialsCalls() == 1; }));
    EXPECT_TRUE(loading);
    EXPECT_EQ(methods_, std::vector<std::string>{"app"});
    // Two for the malformed commands, which leave the handler in place. The fourth command finds
    // no handler and gets the other warning.
    EXPECT_EQ(log_.count("Warning", "FrontendIPC: Failed to parse incoming line:"), 2u);
    EXPECT_TRUE(log_.contains("Warning", "FrontendIPC: Received unhandled command: auth_method"));
    // Signing on: no node yet, so no discovery and no status, and the identity is still the
    // thread's own, which goes with it.
    EXPECT_EQ(identitiesDestroyed_, 0);
    end();
    EXPECT_EQ(identitiesDestroyed_, 1);
    EXPECT_EQ(discoveries_, 0);
    EXPECT_EQ(commands(), (std::vector<std::string>{"log_filename", "select_auth_method"}));
}

TEST_F(NodeMainTest, ProxySettingsKeepTheLastProxyAndItsOwnCredentialsOnly) {
    // The proxy settings are static and outlive a test, so they are cleared before and after.
    ProxySettings::clear();
    start();
    struct Step {
        json args;
        std::optional<std::string> host;
        std::uint16_t port;
        std::optional<std::string> user;
        std::optional<std::string_view> password;
        bool warning;
    };
    // The steps build on each other: each one expects the state that the accepted steps before it
    // left. After proxy-b is accepted, a refused port such as 70000, above the 16-bit maximum of
    // 65535, must still show proxy-b and 8080. A user without a password refuses the whole
    // command, while port 0 and an empty password are accepted, the latter kept as "" and not as
    // absent.
    const std::vector<Step> steps = {
        {{{"hostname", "proxy-a"}, {"port", 3128}, {"user", "u"}, {"password", "p"}}, "proxy-a", 3128, "u", "p", false},
        // Another proxy without credentials: those of the first are not sent to it.
        {{{"hostname", "proxy-b"}, {"port", 8080}}, "proxy-b", 8080, std::nullopt, std::nullopt, false},
        // Broken commands change nothing.
        {{{"hostname", "proxy-c"}, {"port", 70000}}, "proxy-b", 8080, std::nullopt, std::nullopt, true},
        {{{"hostname", "proxy-c"}, {"port", -1}}, "proxy-b", 8080, std::nullopt, std::nullopt, true},
        {{{"hostname", "proxy-c"}, {"port", "80"}}, "proxy-b", 8080, std::nullopt, std::nullopt, true},
        {{{"hostname", "proxy-c"}, {"port", 80.5}}, "proxy-b", 8080, std::nullopt, std::nullopt, true},
        {{{"hostname", "proxy-c"}, {"port", json::parse("1e300")}}, "proxy-b", 8080, std::nullopt, std::nullopt, true},
        {{{"hostname", "proxy-c"}, {"port", json::parse("-1e300")}}, "proxy-b", 8080, std::nullopt, std::nullopt, true},
        {{{"port", 80}}, "proxy-b", 8080, std::nullopt, std::nullopt, true},
        {{{"hostname", "proxy-c"}, {"port", 80}, {"user", "u"}}, "proxy-b", 8080, std::nullopt, std::nullopt, true},
        {{{"hostname", "proxy-d"}, {"port", 0}, {"user", "v"}, {"password", ""}}, "proxy-d", 0, "v", "", false},
    };
    for (const Step& step : steps) {
        // Cleared so that a warning found below belongs to this step.
        log_.clear();
        appSends("proxy_settings", step.args);
        ASSERT_TRUE(onNode([&] {
            EXPECT_EQ(ProxySettings::sProxyHost, step.host) << step.args;
            EXPECT_EQ(ProxySettings::sProxyPort, step.port) << step.args;
            EXPECT_EQ(ProxySettings::sProxyUser, step.user) << step.args;
            EXPECT_EQ(ProxySettings::sProxyPassword, step.password) << step.args;
        }));
        EXPECT_EQ(log_.contains("Warning", "FrontendIPC: Failed to parse incoming line:"), step.warning) << step.args;
        // Picks the steps refused for their port alone. The one without a hostname and the one
        // with a user but no password carry the valid port 80 and fail for another reason.
        if (step.args.contains("port") && step.args.contains("hostname") && step.warning && !step.args.contains("user")) {
            // A port that is no port is refused by name, without its value.
            EXPECT_TRUE(log_.contains("Warning", "proxy port must be a")) << step.args;
        }
    }
    bool kept = false;
    ASSERT_TRUE(onNode([&] { kept = ipc_.hasCallback("proxy_settings"); }));
    EXPECT_TRUE(kept);
    end();
    ProxySettings::clear();
}

TEST_F(NodeMainTest, StartOrchestratorSessionBeforeSignOnDoesNothingAndStays) {
    start();
    // Sent twice to show that the first does not use up the handler; otherwise the second would be
    // logged as an unhandled command and the list of warnings would not be empty.
    appSends("start_orchestrator_session", json::object());
    appSends("start_orchestrator_session", json::object());
    bool kept = false;
    ASSERT_TRUE(onNode([&] { kept = ipc_.hasCallback("start_orchestrator_session"); }));
    EXPECT_TRUE(kept);
    EXPECT_TRUE(log_.messages("Warning").empty());
    end();
    EXPECT_EQ(commands(), (std::vector<std::string>{"log_filename", "select_auth_method"}));
}

TEST_F(NodeMainTest, AnUncaughtExceptionIsLoggedWithItsTypeAndNothingGoesToTheApp) {
    start();
    // Thrown inside a job, so it leaves through the loop. Unlike a critical error, it ends the
    // thread with no command to the app, but the handlers are still removed.
    post([] { throw std::out_of_range("Not enough space in PacketBuffer"); });
    ASSERT_TRUE(waitEnded());
    EXPECT_EQ(result_, 0);
    EXPECT_TRUE(log_.contains("Error", "Uncaught std::out_of_range exception: Not enough space in PacketBuffer"));
    EXPECT_EQ(commands(), (std::vector<std::string>{"log_filename", "select_auth_method"}));
    EXPECT_FALSE(ipc_.hasCallback("auth_method"));
}

TEST_F(NodeMainTest, ANodeThatCannotFindTheTunnelEndsWithCritical) {
    // With the sign-on not deferred, the node thread goes straight on to building the node, which
    // is where this test needs it to fail.
    start(/*deferLoad=*/false);
    // No tunnel descriptor exists in this process: the tunnel device cannot be built.
    appSends("auth_method", {{"method", "fido"}});
    ASSERT_TRUE(waitEnded());
    EXPECT_TRUE(log_.contains("Critical", "Failed to determine TUN file descriptor"));
    const auto messages = ipc_.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), (json{{"cmd", "critical"}, {"args", {{"message", "Failed to determine TUN file descriptor"}}}}));
    // The tunnel device fails before discovery is asked for.
    EXPECT_EQ(discoveries_, 0);
    // The identity went with the node thread.
    EXPECT_EQ(identitiesDestroyed_, 1);
}

// The status object of a node with the tunnel endpoint interface.
class NodeStatusTest : public ::testing::Test {
protected:
    // No second thread here: the tests call the node directly. The order matters, as the loop uses
    // the clock and the node uses the loop, so they are destroyed in reverse.
    QD::Test::ManualClock clock_;
    EventLoop loop_{clock_};
    Testkit::TestNode node_{loop_, Node::Role::Client, Testkit::nodeId(0x21), 2, Testkit::TestNode::Transport::Fake,
                            Testkit::TestNode::Endpoint::Tun};

    void assign(const IPv4Address& address, const IPv4Address& subnet, unsigned length) {
        std::vector<EndpointInterface::EndpointConfiguration> endpoints(1);
        endpoints[0].id = 1;
        endpoints[0].address = address;
        node_.tunEndpoint().setEndpoints(EndpointInterface::MappingMode::None, IPv4Prefix(subnet, length), endpoints,
                                         json::object());
    }
    void setPolicy(std::uint16_t port, bool log) {
        ConnTracker::Policy policy;
        policy.base = IPv4Prefix::toHostOrder(IPv4Address("10.7.0.0"));
        policy.log = log;
        // The set of ports is optional, so it has to be created before a port can be set in it.
        policy.ports.emplace();
        policy.ports->set(port);
        policy.destinations.set(1);
        std::vector<ConnTracker::Policy> policies;
        // Moved in, as an initializer list would copy the policy.
        policies.push_back(std::move(policy));
        node_.node().connTracker().setPolicies(std::move(policies));
    }
};

TEST_F(NodeStatusTest, NoEndpointAddressMeansNoAccessAndANullOrchestrator) {
    const json status = nodeStatus(node_.node());
    EXPECT_EQ(status.at("endpoint_address"), false);
    EXPECT_EQ(status.at("orchestrator_access"), false);
    // Present but null: the app gets the key even when there is no orchestrator.
    ASSERT_TRUE(status.contains("orchestrator_id"));
    EXPECT_TRUE(status.at("orchestrator_id").is_null());
    EXPECT_EQ(status.at("node_id"), toHexString(Testkit::nodeId(0x21)));
    EXPECT_EQ(status.at("network_id"), toHexString(Testkit::testNetworkId()));
    EXPECT_TRUE(status.at("peers").is_array());
}

TEST_F(NodeStatusTest, AccessFollowsThePoliciesForPort443OfTheSubnetsFirstHost) {
    assign(IPv4Address("10.7.0.9"), IPv4Address("10.7.0.0"), 16);
    struct Case {
        std::optional<std::pair<std::uint16_t, bool>> policy;  // allowed port, logged
        bool access;
    };
    // No policy yet, a policy for another port, one for 443, one for 443 that logs.
    const std::vector<Case> cases = {
        {std::nullopt, false}, {{{80, false}}, false}, {{{443, false}}, true}, {{{443, true}}, true}};
    // All cases run on one node and policies stay set, so the case without a policy has to come
    // first.
    for (const Case& c : cases) {
        if (c.policy) {
            setPolicy(c.policy->first, c.policy->second);
        }
        const json status = nodeStatus(node_.node());
        // Having an address does not depend on the policies, so this holds even while access is
        // denied.
        EXPECT_EQ(status.at("endpoint_address"), true);
        EXPECT_EQ(status.at("orchestrator_access"), c.access) << (c.policy ? c.policy->first : 0);
    }
    // An empty policy list denies everything.
    node_.node().connTracker().setPolicies({});
    // The last case left access allowed, so false here shows that the empty list replaced its
    // policy.
    EXPECT_EQ(nodeStatus(node_.node()).at("orchestrator_access"), false);
}

}  // namespace
