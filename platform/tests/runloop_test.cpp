#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "eventually.h"
#include "platform/runloop.h"

namespace {

using namespace std::chrono_literals;
using QD::Platform::Ref;
using QD::Platform::RunLoop;
using QD::Platform::RunLoopSource;

TEST(RunLoop, StopFromAnotherThreadEndsTheRunAndAStopBeforeTheRunIsNotLost) {
    std::promise<RunLoop*> loopPromise;
    std::promise<void> firstRunEnded;
    std::promise<void> stoppedEarly;
    std::thread thread([&] {
        loopPromise.set_value(RunLoop::current());
        RunLoop::run();  // ends by the first stop
        firstRunEnded.set_value();
        stoppedEarly.get_future().wait();  // the second stop comes before this run starts
        RunLoop::run();
    });
    RunLoop* loop = loopPromise.get_future().get();
    EXPECT_EQ(loop->retainCount(), 1u);
    auto ended = firstRunEnded.get_future();
    // Runs until stopped. A run that ended by itself would end at once; 100 ms are enough to see it
    // on an idle machine, and load can only hide such a fault, never fail a correct loop.
    EXPECT_EQ(ended.wait_for(100ms), std::future_status::timeout);
    loop->stop();
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    loop->stop();
    stoppedEarly.set_value();
    thread.join();  // a lost stop would hang here
}

TEST(RunLoop, SourcesPerformOnTheLoopThreadAlsoForSignalsBeforeTheyWereAdded) {
    std::atomic<int> performed{0};
    std::thread::id performer;
    std::promise<void> twice;
    auto* source = RunLoopSource::create([&] {
        performer = std::this_thread::get_id();
        if (++performed == 2) {
            twice.set_value();
        }
    });
    source->signal();  // not yet on any loop: kept
    std::promise<RunLoop*> loopPromise;
    std::promise<void> added;
    std::thread thread([&] {
        RunLoop* loop = RunLoop::current();
        loop->addSource(source);
        loopPromise.set_value(loop);
        added.set_value();
        RunLoop::run();
    });
    RunLoop* loop = loopPromise.get_future().get();
    added.get_future().wait();
    // Wait for the first perform, then signal once more.
    ASSERT_TRUE(QD::Test::eventually([&] { return performed.load() != 0; }));
    ASSERT_EQ(performed.load(), 1);
    source->signal();
    ASSERT_EQ(twice.get_future().wait_for(10s), std::future_status::ready);
    loop->stop();
    const auto loopThread = thread.get_id();
    thread.join();
    EXPECT_EQ(performer, loopThread);
    EXPECT_EQ(source->retainCount(), 1u);  // the loop went with its thread
    source->signal();                      // signalling a source whose loop is gone is harmless
    QD::Platform::release(source);
}

TEST(RunLoop, CancelRunsWhenTheLastReferenceGoes) {
    RunLoopSource* seen = nullptr;
    auto* source = RunLoopSource::create([] {}, [&](RunLoopSource* gone) { seen = gone; });
    auto copy = Ref<RunLoopSource>::share(source);
    QD::Platform::release(source);
    EXPECT_EQ(seen, nullptr);
    copy = Ref<RunLoopSource>();
    EXPECT_EQ(seen, source);
}

}  // namespace
