// The packet-tunnel provider with the process-wide event loop and control channel, talking to a
// test app over loopback TCP. The test plays the main thread by running the main queue.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "eventually.h"
#include "platform/mainqueue.h"
#include "qd/log.h"
#include "qd/settings.h"
#include "testkit/fakeapp.h"
#include "tindrel/engine/frontendipc.h"
#include "tindrel/engine/macosfrontendipc.h"
#include "tindrel/host/packettunnelprovider.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using QD::PacketTunnelProvider;
using QD::Platform::MainQueue;
using QD::Platform::ProviderError;
using QD::Platform::TunnelOptions;
using QD::Testkit::FakeApp;

const ProviderError kNoPort{"com.tindrel.td-vodov", 1002, "Please connect using the Tindrel app"};
const ProviderError kDisconnected{"com.tindrel.td-vodov", 1002, "User disconnected from app"};

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::filesystem::path makeTemporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "td-vodov-provider-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return pattern;
}

class PacketTunnelProviderTest : public ::testing::Test {
protected:
    ~PacketTunnelProviderTest() override {
        provider_.reset();
        MainQueue::main().runPending();
        std::filesystem::remove_all(logDirectory_);
    }

    std::optional<ProviderError> start(const TunnelOptions& options) {
        std::optional<std::optional<ProviderError>> result;
        provider_->startTunnel(options, [&](std::optional<ProviderError> error) { result = std::move(error); });
        // The start request answers before it returns.
        EXPECT_TRUE(result.has_value());
        return result ? *result : std::nullopt;
    }
    std::optional<ProviderError> start(std::int64_t port) { return start({{"port", port}}); }
    void stop() {
        bool done = false;
        provider_->stopTunnel(PacketTunnelProvider::StopReason::UserInitiated, [&] { done = true; });
        EXPECT_TRUE(done);
    }
    // Accepts the extension's connection and reads its greeting; returns the log file it names.
    std::string greeted() {
        EXPECT_TRUE(app_.accept());
        auto log = app_.waitFor("log_filename");
        auto select = app_.readMessage();
        EXPECT_TRUE(log && select);
        if (!log || !select) {
            return {};
        }
        EXPECT_EQ(select->at("cmd"), "select_auth_method");
        EXPECT_TRUE(app_.skipped().empty());
        return log->at("args").at("filename").get<std::string>();
    }
    // Runs the main queue until its cancel work has run.
    bool runCancelWork() {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (MainQueue::main().runPending(10ms) != 0) {
                return true;
            }
        }
        return false;
    }
    bool channelConnected() {
        return static_cast<QD::MacOSFrontendIPC&>(QD::FrontendIPC::instance()).connected();
    }

    std::filesystem::path logDirectory_ = makeTemporaryDirectory();
    std::unique_ptr<PacketTunnelProvider> provider_ = std::make_unique<PacketTunnelProvider>(logDirectory_.string());
    FakeApp app_;
};

TEST_F(PacketTunnelProviderTest, AStartWithoutAUsablePortFailsAndStartsNothing) {
    const std::vector<TunnelOptions> cases = {
        {},
        {{"port", std::string("4711")}},
        {{"other", std::int64_t{4711}}},
        {{"port", std::int64_t{0}}},
        // Numbers that are no port are refused rather than cut to another port.
        {{"port", std::int64_t{65536 + 4711}}},
        {{"port", std::int64_t{-1}}},
    };
    for (const TunnelOptions& options : cases) {
        EXPECT_EQ(start(options), kNoPort);
        EXPECT_FALSE(provider_->nodeThreadExists());
        EXPECT_FALSE(channelConnected());
    }
    // The log was opened all the same.
    EXPECT_EQ(std::filesystem::path(std::string(QD::Log::filename())).parent_path(), logDirectory_);
    // No node thread is left that could connect (checked above): the wait only finds a connection
    // that a refused start made before it returned.
    EXPECT_FALSE(app_.accept(50ms));
}

TEST_F(PacketTunnelProviderTest, AStartWhileTheAppDoesNotListenFailsWithTheConnectionError) {
    const std::uint16_t port = app_.port();
    app_.stopListening();
    EXPECT_EQ(start(port), (ProviderError{"com.tindrel.td-vodov", 1002, "Failed to connect IPC socket: Connection refused"}));
    EXPECT_FALSE(provider_->nodeThreadExists());
    EXPECT_NE(readFile(std::string(QD::Log::filename())).find("Failed to connect IPC socket: Connection refused"),
              std::string::npos);
}

TEST_F(PacketTunnelProviderTest, EveryStartAndStopCycleHasItsOwnLogNodeThreadAndGreeting) {
    std::vector<std::string> logs;
    for (int cycle = 0; cycle < 3; ++cycle) {
        ASSERT_EQ(start(app_.port()), std::nullopt);
        EXPECT_TRUE(provider_->nodeThreadExists());
        const std::string log = greeted();
        ASSERT_FALSE(log.empty());
        logs.push_back(readFile(log));
        stop();
        EXPECT_FALSE(provider_->nodeThreadExists());
        EXPECT_FALSE(channelConnected());
        EXPECT_TRUE(app_.waitClosed());
        EXPECT_TRUE(app_.skipped().empty());  // nothing after the greeting
    }
    // Each start began a new log file; each holds its own start only.
    for (const std::string& text : logs) {
        EXPECT_NE(text.find("Tindrel version 1.11.1"), std::string::npos);
        EXPECT_EQ(text.find("Tindrel version"), text.rfind("Tindrel version"));
    }
    EXPECT_TRUE(std::filesystem::exists(std::string(QD::Log::filename()) + ".prev"));
    // A stopped tunnel is not cancelled. The stop joined the node thread, so a cancel would already
    // be queued: the 20 ms only bound the look, and load cannot make a correct run fail it.
    EXPECT_EQ(MainQueue::main().runPending(20ms), 0u);
    EXPECT_FALSE(provider_->cancelled());
}

TEST_F(PacketTunnelProviderTest, AStopRightAfterTheStartStillEndsTheNodeThread) {
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(start(app_.port()), std::nullopt);
        stop();  // the node thread may not have reached its loop yet
        EXPECT_FALSE(provider_->nodeThreadExists());
        ASSERT_TRUE(app_.accept());
        EXPECT_TRUE(app_.waitClosed());
    }
    EXPECT_EQ(MainQueue::main().runPending(20ms), 0u);  // the node thread is joined: 20 ms are enough
    EXPECT_FALSE(provider_->cancelled());
}

TEST_F(PacketTunnelProviderTest, TheAppClosingTheChannelCancelsTheTunnel) {
    ASSERT_EQ(start(app_.port()), std::nullopt);
    greeted();
    app_.closeConnection();
    ASSERT_TRUE(runCancelWork());
    EXPECT_TRUE(provider_->cancelled());
    EXPECT_EQ(provider_->cancelError(), kDisconnected);
    EXPECT_FALSE(provider_->nodeThreadExists());
    // The system's stop request that follows has nothing to join.
    stop();
    EXPECT_FALSE(channelConnected());
}

TEST_F(PacketTunnelProviderTest, AStopWhileTheCancelWorkWaitsJoinsOnceAndTheWorkOnlyCancels) {
    ASSERT_EQ(start(app_.port()), std::nullopt);
    greeted();
    app_.closeConnection();
    ASSERT_TRUE(QD::Test::eventually([] { return MainQueue::main().pending() != 0; }));
    ASSERT_EQ(MainQueue::main().pending(), 1u);
    stop();
    EXPECT_FALSE(provider_->nodeThreadExists());
    EXPECT_EQ(MainQueue::main().runPending(), 1u);
    EXPECT_EQ(provider_->cancelError(), kDisconnected);
}

TEST_F(PacketTunnelProviderTest, ACriticalErrorOfTheNodeReachesTheAppAndCancelsTheTunnel) {
    ASSERT_EQ(start(app_.port()), std::nullopt);
    greeted();
    // A method that the program does not know ends the node.
    app_.sendCommand("auth_method", {{"method", "bogus"}});
    auto critical = app_.waitFor("critical");
    ASSERT_TRUE(critical);
    EXPECT_EQ(critical->at("args"), (json{{"message", "Unknown authentication method: bogus"}}));
    ASSERT_TRUE(runCancelWork());
    EXPECT_EQ(provider_->cancelError(), kDisconnected);
    stop();
    EXPECT_TRUE(app_.waitClosed());
}

TEST_F(PacketTunnelProviderTest, SingleSignOnAsksTheAppForTheTenantAndOpensItsSignInPage) {
    ASSERT_EQ(start(app_.port()), std::nullopt);
    greeted();
    app_.sendCommand("auth_method", {{"method", "sso"}});
    auto asked = app_.waitFor("auth_get_sso_tenant");
    ASSERT_TRUE(asked);
    EXPECT_TRUE(asked->at("args").is_null());
    app_.sendCommand("sso_tenant", {{"tenant", "contoso"}});
    auto opened = app_.waitFor("open_url");
    ASSERT_TRUE(opened);
    const std::string url = opened->at("args").at("url").get<std::string>();
    EXPECT_EQ(url.rfind("https://contoso." + std::string(QD::Settings::kSSOSignInDomain) +
                            "/api/client-signin?public_key=",
                        0),
              0u)
        << url;
    stop();
    EXPECT_TRUE(app_.waitClosed());
}

TEST_F(PacketTunnelProviderTest, AStartOnARunningProviderEndsTheEarlierNodeThreadFirst) {
    ASSERT_EQ(start(app_.port()), std::nullopt);
    greeted();
    FakeApp second;
    ASSERT_EQ(start(second.port()), std::nullopt);
    EXPECT_TRUE(app_.waitClosed());  // the first channel and node thread are gone
    ASSERT_TRUE(second.accept());
    EXPECT_TRUE(second.waitFor("select_auth_method"));
    stop();
    EXPECT_TRUE(second.waitClosed());
    EXPECT_EQ(MainQueue::main().runPending(20ms), 0u);  // the node thread is joined: 20 ms are enough
    EXPECT_FALSE(provider_->cancelled());
}

TEST_F(PacketTunnelProviderTest, DestroyingARunningProviderEndsItsNodeThread) {
    ASSERT_EQ(start(app_.port()), std::nullopt);
    greeted();
    provider_.reset();
    EXPECT_TRUE(app_.waitClosed());
    EXPECT_EQ(MainQueue::main().runPending(20ms), 0u);  // the node thread is joined: 20 ms are enough
}

}  // namespace
