/*
 * Tests the main queue and the host that drives a tunnel provider with it. Work given to the queue
 * waits until run() or runPending() takes it, and a stop ends run() with the status it carries.
 * The host asks its provider to start, then its run() turns a failed start, a cancel or a stop
 * request into an exit status. ScriptedProvider plays the provider, answering from a thread of its
 * own and counting requests. Tests move it into the host but keep a reference, which is valid only
 * while the host lives.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "eventually.h"
#include "platform/mainqueue.h"
#include "platform/systemextension.h"

namespace {

using namespace std::chrono_literals;
using QD::Platform::MainQueue;
using QD::Platform::ProviderError;
using QD::Platform::SystemExtensionHost;
using QD::Platform::TunnelOptions;
using QD::Platform::TunnelProvider;

TEST(MainQueue, RunsWorkInOrderOnTheRunningThreadUntilStopped) {
    MainQueue queue;
    std::vector<int> ran;
    // Counts the three pieces of work, including the nested one. It is atomic because the stopper
    // thread reads it, while `ran` is touched only by the thread in run() and needs no lock.
    std::atomic<int> finished{0};
    std::thread::id runner;
    queue.async([&] {
        ran.push_back(1);
        ++finished;
    });
    queue.async([&] {
        ran.push_back(2);
        runner = std::this_thread::get_id();
        queue.async([&] {  // work queued by work runs too
            ran.push_back(3);
            ++finished;
        });
        ++finished;
    });
    // The stop comes from another thread once all three have run.
    std::thread stopper([&] {
        EXPECT_TRUE(QD::Test::eventually([&] { return finished.load() == 3; }));
        // The stop is itself queued, and only after the count reached 3, so it cannot overtake the
        // work queued from within work.
        queue.async([&] { queue.stop(7); });
    });
    EXPECT_EQ(queue.run(), 7);
    stopper.join();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(runner, std::this_thread::get_id());
}

TEST(MainQueue, AStopBeforeTheRunIsKeptAndLeavesTheWorkQueued) {
    MainQueue queue;
    int ran = 0;
    // The stop comes before both the work and the run. run() returns 3 without touching the work,
    // which stays pending until runPending() takes it.
    queue.stop(3);
    queue.async([&] { ++ran; });
    EXPECT_EQ(queue.run(), 3);  // would block for ever if the stop were lost
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(queue.pending(), 1u);
    EXPECT_EQ(queue.runPending(), 1u);
    EXPECT_EQ(ran, 1);
}

TEST(MainQueue, RunPendingWaitsBoundedForTheFirstWork) {
    MainQueue queue;
    EXPECT_EQ(queue.runPending(10ms), 0u);
    std::thread later([&] {
        std::this_thread::sleep_for(20ms);
        queue.async([] {});
    });
    // The work arrives after about 20 ms, so 10 s is a ceiling and not a delay; a result of 0
    // would mean that the wait missed it.
    EXPECT_EQ(queue.runPending(10s), 1u);
    later.join();
}

TEST(SystemExtensionHost, ReadsStartOptionsFromTheCommandLine) {
    struct Case {
        std::vector<std::string> args;
        bool valid;
        TunnelOptions options;
    };
    // A value becomes a 64-bit integer only when the whole text is a number that fits; otherwise
    // it stays text, as "47a" and "-" do. The argument after an option is its value even when it
    // begins with a dash, as in "-3". With an equals sign the split is at the first one, so
    // "--name=x=y" gives name "x=y".
    const std::vector<Case> cases = {
        {{"--port", "4711"}, true, {{"port", std::int64_t{4711}}}},
        {{"--port=4711"}, true, {{"port", std::int64_t{4711}}}},
        {{"--port", "-3"}, true, {{"port", std::int64_t{-3}}}},
        {{"--port", "47a"}, true, {{"port", std::string("47a")}}},
        {{"--port", ""}, true, {{"port", std::string()}}},
        {{"--port", "-"}, true, {{"port", std::string("-")}}},
        // Too large for 64 bits: kept as text, never wrapped into another number.
        {{"--port", "99999999999999999999"}, true, {{"port", std::string("99999999999999999999")}}},
        {{"--port", "1", "--name=x=y"}, true, {{"port", std::int64_t{1}}, {"name", std::string("x=y")}}},
        {{}, true, {}},
        {{"port", "1"}, false, {}},
        {{"--port"}, false, {}},
        {{"--=1"}, false, {}},
        {{"-p", "1"}, false, {}},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto options = SystemExtensionHost::parseOptions(c.args, &error);
        // Must be an ASSERT: the comparison below dereferences the options, which needs a value to
        // be there.
        ASSERT_EQ(options.has_value(), c.valid) << testing::PrintToString(c.args);
        if (c.valid) {
            EXPECT_EQ(*options, c.options) << testing::PrintToString(c.args);
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
}

// A provider whose start request answers as the test says and that records the stop request.
class ScriptedProvider : public TunnelProvider {
public:
    // Empty means that the start succeeds; a value is handed to the completion as the reason it
    // failed.
    std::optional<ProviderError> startAnswer;
    bool cancelOnStart = false;

    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::atomic<int>* stopsSeen = nullptr;  // outlives the provider
    std::atomic<StopReason> stopReason{StopReason::None};
    TunnelOptions startOptions;  // written by the host's thread before it waits

    void startTunnel(TunnelOptions options, StartCompletion completion) override {
        ++starts;
        startOptions = std::move(options);
        // The system's completion may come from another thread.
        answerer_ = std::thread([this, completion = std::move(completion)] {
            // The completion comes before the cancel, so the host has been told of a successful
            // start by the time the provider cancels.
            completion(startAnswer);
            if (!startAnswer && cancelOnStart) {
                cancelTunnelWithError(ProviderError{"test", 1002, "User disconnected from app"});
            }
        });
    }
    void stopTunnel(StopReason reason, StopCompletion completion) override {
        stopReason = reason;
        // Counted before the completion is called, since the completion may let the host go on and
        // the test read the counts.
        ++stops;
        if (stopsSeen != nullptr) {
            ++*stopsSeen;
        }
        completion();
    }
    // The thread uses this object, so it must end before the members go; destroying a joinable
    // std::thread would also terminate the program. It is not joinable if no start was requested.
    ~ScriptedProvider() override {
        if (answerer_.joinable()) {
            answerer_.join();
        }
    }

private:
    // Assigned by startTunnel(). Assigning over a thread that is still joinable terminates the
    // program, so a provider takes one start only.
    std::thread answerer_;
};

SystemExtensionHost::Config hostConfig() {
    SystemExtensionHost::Config config;
    // The port is looked up again in the provider's startOptions, which shows that the options
    // reach the start request.
    config.options = {{"port", std::int64_t{9}}};
    config.openTunnel = false;
    return config;
}

TEST(SystemExtensionHost, AFailedStartEndsTheProgramWithoutAStopRequest) {
    MainQueue queue;
    auto provider = std::make_unique<ScriptedProvider>();
    provider->startAnswer = ProviderError{"test", 1002, "Please connect using the Tindrel app"};
    // Taken before the move: moving the unique_ptr hands over ownership but leaves the object
    // where it is.
    ScriptedProvider& p = *provider;
    SystemExtensionHost host(std::move(provider), hostConfig(), queue);
    host.start();
    EXPECT_EQ(host.run(), QD::Platform::kExitStartFailed);
    EXPECT_EQ(p.starts, 1);
    EXPECT_EQ(p.stops, 0);
    ASSERT_TRUE(host.startError());
    EXPECT_EQ(host.startError()->description, "Please connect using the Tindrel app");
    // std::get throws if the port arrived as text, so this checks the type as well as the value.
    EXPECT_EQ(std::get<std::int64_t>(p.startOptions.at("port")), 9);
}

TEST(SystemExtensionHost, ACancelMakesTheStopRequestAndEndsWithTheCancelStatus) {
    MainQueue queue;
    auto provider = std::make_unique<ScriptedProvider>();
    // With startAnswer left empty the start succeeds first, so the error must show up as
    // cancelError() and not as startError().
    provider->cancelOnStart = true;
    ScriptedProvider& p = *provider;
    SystemExtensionHost host(std::move(provider), hostConfig(), queue);
    host.start();
    EXPECT_EQ(host.run(), QD::Platform::kExitCancelled);
    EXPECT_EQ(p.stops, 1);
    EXPECT_EQ(p.stopReason.load(), TunnelProvider::StopReason::ProviderFailed);
    ASSERT_TRUE(host.cancelError());
    EXPECT_EQ(host.cancelError()->description, "User disconnected from app");
    EXPECT_FALSE(host.startError());
}

TEST(SystemExtensionHost, AStopRequestAfterTheStartEndsWithTheStopStatusAndRunsMainQueueWork) {
    MainQueue queue;
    auto provider = std::make_unique<ScriptedProvider>();
    ScriptedProvider& p = *provider;
    SystemExtensionHost host(std::move(provider), hostConfig(), queue);
    std::atomic<bool> workRan{false};
    host.start();
    // Work on the main queue runs while the host waits for the stop.
    queue.async([&] {
        workRan = true;
        // Called from work on the queue, thus on the very thread that is inside host.run(); the
        // stop must get through without that thread waiting on itself.
        host.requestStop();
        host.requestStop();  // only the first counts
    });
    EXPECT_EQ(host.run(), QD::Platform::kExitStopped);
    EXPECT_TRUE(workRan);
    EXPECT_EQ(p.stops, 1);
    EXPECT_EQ(p.stopReason.load(), TunnelProvider::StopReason::UserInitiated);
    EXPECT_FALSE(host.cancelError());
}

TEST(SystemExtensionHost, DestroyingAHostThatWasNotRunStopsTheProvider) {
    MainQueue queue;
    // Declared outside the block because the provider goes with the host, after which its own
    // counter can no longer be read through `p`.
    std::atomic<int> stops{0};
    auto provider = std::make_unique<ScriptedProvider>();
    provider->stopsSeen = &stops;
    ScriptedProvider& p = *provider;
    {
        SystemExtensionHost host(std::move(provider), hostConfig(), queue);
        host.start();
        // Waits until the provider has seen the start request, so that the destructor meets a
        // started provider.
        ASSERT_TRUE(QD::Test::eventually([&] { return p.starts != 0; }));
    }
    EXPECT_EQ(stops, 1);
    // The queue's stop was taken by the destructor: a later run is not ended by it.
    queue.async([&] { queue.stop(5); });
    EXPECT_EQ(queue.run(), 5);
}

}  // namespace
