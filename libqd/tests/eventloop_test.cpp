#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "eventually.h"
#include "qd/eventloop.h"
#include "qd/log.h"
#include "qd/socket.h"
#include "qd/systemclock.h"
#include "manualclock.h"

namespace {

using namespace std::chrono_literals;
using QD::EventLoop;
using QD::Test::eventually;
using QD::Test::ManualClock;
using Holder = QD::RAIIHolder<std::uint64_t>;

constexpr auto kBound = 10s;  // every wait for another thread ends after this

// A loop over a manual clock, after its first pass (which runs the coarse-clock timer) at start_.
// Registrations made in a test are locals and end before the loop.
class EventLoopTest : public ::testing::Test {
protected:
    void SetUp() override { loop.step(); }

    // One pass that never waits: the coarse-clock timer is always due one second on.
    void pass() {
        clock.advance(1000ms);
        loop.step();
    }
    // The clock at start_ + offset, then one pass. Waits in poll() at most until the next
    // deadline, which the tests keep within a millisecond.
    void stepAt(std::chrono::nanoseconds offset) {
        clock.set(start_ + offset);
        loop.step();
    }
    // A loop that waits with its next timer an hour away.
    void sendNextTimerFarAway() { clock.set(start_ - 1h); }

    const EventLoop::TimePoint start_{5000s};
    ManualClock clock{start_.time_since_epoch()};
    EventLoop loop{clock};
};

// ---- timers

TEST_F(EventLoopTest, IdsAreSequentialAndDueTimersRunInDeadlineThenIdOrder) {
    std::vector<std::string> order;
    auto a = loop.addTimer(5, 0, [&] { order.push_back("a"); return false; });
    auto b = loop.addTimer(5, 0, [&] { order.push_back("b"); return false; });
    auto c = loop.addTimer(3, 0, [&] { order.push_back("c"); return false; });
    auto job = loop.postEvent([&] { order.push_back("job"); });
    // Timers and jobs share one sequence; watches count their own from 1.
    EXPECT_EQ(b.value(), a.value() + 1);
    EXPECT_EQ(c.value(), a.value() + 2);
    EXPECT_EQ(job.value(), a.value() + 3);
    auto [x, y] = QD::Socket::socketPair(SOCK_STREAM);
    auto w1 = loop.addFileDescriptor(x.fd(), 0, [](int, unsigned) {});
    auto w2 = loop.addFileDescriptor(y.fd(), 0, [](int, unsigned) {});
    EXPECT_EQ(w1.value(), 1u);
    EXPECT_EQ(w2.value(), 2u);

    stepAt(5ms);
    EXPECT_EQ(order, (std::vector<std::string>{"job", "c", "a", "b"}));
}

TEST_F(EventLoopTest, FirstDelayAndRhythm) {
    int eager = 0;
    int lazy = 0;
    int slow = 0;
    auto e = loop.addTimer(0, 1000, [&] { ++eager; return true; });
    auto l = loop.addTimer(1000, [&] { ++lazy; return true; });
    // Takes 300 ms; the next run is still due one interval after the start of its pass.
    auto s = loop.addTimer(0, 1000, [&] {
        ++slow;
        clock.advance(300ms);
        return true;
    });
    stepAt(0ms);
    EXPECT_EQ(eager, 1);
    EXPECT_EQ(lazy, 0);
    EXPECT_EQ(slow, 1);
    stepAt(999ms);
    EXPECT_EQ(eager, 1);
    EXPECT_EQ(lazy, 0);
    EXPECT_EQ(slow, 1);
    stepAt(1000ms);
    EXPECT_EQ(eager, 2);
    EXPECT_EQ(lazy, 1);
    EXPECT_EQ(slow, 2);
    // The second run started at 1000 ms and took 300 ms: due again at 2000 ms, not 2300 ms.
    stepAt(1999ms);
    EXPECT_EQ(slow, 2);
    stepAt(2000ms);
    EXPECT_EQ(slow, 3);
    EXPECT_EQ(eager, 3);
    EXPECT_EQ(lazy, 2);
}

TEST_F(EventLoopTest, IntervalZeroRunsOncePerPassAndHoldsNothingBack) {
    // The clock stands still, so the repeating timer is due again at once after every run.
    int zero = 0;
    int later = 0;
    int inner = 0;
    Holder inner_timer;
    auto z = loop.addTimer(0, 0, [&] { ++zero; return true; });
    // Same deadline, larger id: it sorts behind the re-armed timer and must still run.
    auto l = loop.addTimer(0, 0, [&] { ++later; return false; });
    // A timer added during a pass waits for the next pass, even one that is already overdue,
    // without holding back the timers due in this one.
    auto j = loop.postEvent([&] {
        inner_timer = loop.addTimer(-10, 0, [&] { ++inner; return false; });
    });
    int last = 0;
    auto k = loop.addTimer(0, 0, [&] { ++last; return false; });

    loop.step();
    EXPECT_EQ(zero, 1);
    EXPECT_EQ(later, 1);
    EXPECT_EQ(last, 1);
    EXPECT_EQ(inner, 0);
    loop.step();
    EXPECT_EQ(zero, 2);
    EXPECT_EQ(inner, 1);
    loop.step();
    EXPECT_EQ(zero, 3);
    EXPECT_EQ(later, 1);
    EXPECT_EQ(last, 1);
}

TEST_F(EventLoopTest, RemovedTimersAndJobsAreNotCalledAgain) {
    // A timer that removes itself and asks to run again ends, and what it owns is released.
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    int calls = 0;
    Holder self;
    self = loop.addTimer(0, 0, [&calls, &self, token = std::move(token)] {
        ++calls;
        self.reset();
        return true;
    });
    loop.step();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(watch.expired());
    pass();
    EXPECT_EQ(calls, 1);

    // A job whose holder goes before its pass never runs; dropping a holder after its job ran
    // touches nothing else.
    bool cancelled_ran = false;
    loop.postEvent([&] { cancelled_ran = true; });  // the holder is dropped at once
    int ran = 0;
    auto job = loop.postEvent([&] { ++ran; });
    int ticks = 0;
    auto repeating = loop.addTimer(0, 1000, [&] { ++ticks; return true; });
    pass();
    EXPECT_FALSE(cancelled_ran);
    EXPECT_EQ(ran, 1);
    job.reset();
    pass();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(ticks, 2);

    // Removing one timer from another's callback in the same pass keeps it from running.
    int victim_calls = 0;
    Holder victim;
    auto killer = loop.addTimer(0, 0, [&] { victim.reset(); return false; });
    victim = loop.addTimer(0, 0, [&] { ++victim_calls; return true; });
    pass();
    EXPECT_EQ(victim_calls, 0);
}

TEST_F(EventLoopTest, PollTimeoutRoundsUpToWholeMilliseconds) {
    auto timer = loop.addTimer(10, 0, [] { return false; });
    const auto deadline = start_ + 10ms;
    struct Case {
        std::chrono::nanoseconds before_deadline;
        int timeout;
    };
    const Case cases[] = {
        {1500us, 2},       // 1.5 ms
        {1001us, 2},
        {1000999ns, 1},    // whole microseconds: 1000 us
        {1ms, 1},
        {1us, 1},
        {999ns, 0},        // less than a microsecond
        {0ns, 0},          // due now
        {-5ms, 0},         // overdue
        {24h * 30, INT_MAX},  // beyond the largest int: saturates
    };
    for (const Case& c : cases) {
        clock.set(deadline - c.before_deadline);
        EXPECT_EQ(loop.pollTimeout(), c.timeout) << c.before_deadline.count() << " ns";
    }
}

TEST_F(EventLoopTest, CoarseClockHoldsWholeSecondsUpdatedEverySecond) {
    ManualClock other_clock(7000s + 700ms);
    EventLoop other(other_clock);
    EXPECT_EQ(other.coarseNow().time_since_epoch(), 0s);
    other.step();
    EXPECT_EQ(other.coarseNow().time_since_epoch(), 7000s);
    other_clock.advance(999ms);
    other.step();
    EXPECT_EQ(other.coarseNow().time_since_epoch(), 7000s);
    other_clock.advance(1ms);
    other.step();
    EXPECT_EQ(other.coarseNow().time_since_epoch(), 7001s);
    EXPECT_EQ(other.now(), EventLoop::TimePoint(7001s + 700ms));
}

// ---- descriptors

TEST_F(EventLoopTest, DescriptorEvents) {
    enum Setup { Nothing, Data, PeerClosed, DataThenPeerClosed, PeerShutWrite };
    struct Case {
        const char* name;
        Setup setup;
        unsigned requested;
        unsigned delivered;  // 0: not called
    };
    const unsigned R = EventLoop::kRead;
    const unsigned W = EventLoop::kWrite;
    const unsigned E = EventLoop::kError;
    const Case cases[] = {
        {"idle, asks to read", Nothing, R, 0},
        {"idle, asks to write", Nothing, W, W},
        {"data, asks for both", Data, R | W, R | W},
        {"data, asks to write", Data, W, W},
        {"data, asks for nothing", Data, 0, 0},
        {"hang-up, asks for nothing", PeerClosed, 0, E},
        {"data and hang-up, asks to read", DataThenPeerClosed, R, R | E},
        {"end of stream, asks to read", PeerShutWrite, R, R},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [mine, peer] = QD::Socket::socketPair(SOCK_STREAM);
        if (c.setup == Data || c.setup == DataThenPeerClosed) {
            ASSERT_EQ(::send(peer.fd(), "x", 1, QD::kSendFlags), 1);
        }
        if (c.setup == PeerClosed || c.setup == DataThenPeerClosed) {
            peer.close();
        }
        if (c.setup == PeerShutWrite) {
            ASSERT_EQ(::shutdown(peer.fd(), SHUT_WR), 0);
        }
        std::vector<std::pair<int, unsigned>> calls;
        auto watch = loop.addFileDescriptor(
            mine.fd(), c.requested, [&](int fd, unsigned events) { calls.emplace_back(fd, events); });
        pass();
        if (c.delivered == 0) {
            EXPECT_TRUE(calls.empty());
        } else {
            EXPECT_EQ(calls, (std::vector<std::pair<int, unsigned>>{{mine.fd(), c.delivered}}));
        }
    }
}

TEST_F(EventLoopTest, WatchesOnOneDescriptorAndModify) {
    auto [mine, peer] = QD::Socket::socketPair(SOCK_STREAM);
    ASSERT_EQ(::send(peer.fd(), "x", 1, QD::kSendFlags), 1);
    std::vector<unsigned> first;
    std::vector<unsigned> second;
    auto w1 = loop.addFileDescriptor(mine.fd(), EventLoop::kRead,
                                     [&](int, unsigned events) { first.push_back(events); });
    auto w2 = loop.addFileDescriptor(mine.fd(), EventLoop::kWrite,
                                     [&](int, unsigned events) { second.push_back(events); });
    pass();
    EXPECT_EQ(first, std::vector<unsigned>{EventLoop::kRead});
    EXPECT_EQ(second, std::vector<unsigned>{EventLoop::kWrite});

    // Level-triggered: still readable, reported again. Only the first watch is changed.
    loop.modifyFileDescriptor(mine.fd(), EventLoop::kWrite);
    pass();
    EXPECT_EQ(first, (std::vector<unsigned>{EventLoop::kRead, EventLoop::kWrite}));
    EXPECT_EQ(second, (std::vector<unsigned>{EventLoop::kWrite, EventLoop::kWrite}));

    loop.modifyFileDescriptor(mine.fd(), 0);  // paused
    loop.modifyFileDescriptor(peer.fd(), EventLoop::kRead);  // no watch: ignored
    pass();
    EXPECT_EQ(first.size(), 2u);
    EXPECT_EQ(second.size(), 3u);

    // A paused watch still hears of a hang-up.
    peer.close();
    pass();
    EXPECT_EQ(first, (std::vector<unsigned>{EventLoop::kRead, EventLoop::kWrite, EventLoop::kError}));
}

TEST_F(EventLoopTest, WatchRemovalFromCallbacks) {
    auto [mine, peer] = QD::Socket::socketPair(SOCK_STREAM);
    ASSERT_EQ(::send(peer.fd(), "x", 1, QD::kSendFlags), 1);
    int c1 = 0;
    int c2 = 0;
    int c3 = 0;
    Holder h1;
    Holder h3;
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> token_watch = token;
    h1 = loop.addFileDescriptor(mine.fd(), EventLoop::kRead,
                                [&, token = std::move(token)](int, unsigned) {
                                    ++c1;
                                    h1.reset();  // itself
                                    h3.reset();  // a later watch with pending events
                                });
    auto h2 = loop.addFileDescriptor(mine.fd(), EventLoop::kRead, [&](int, unsigned) { ++c2; });
    h3 = loop.addFileDescriptor(mine.fd(), EventLoop::kRead, [&](int, unsigned) { ++c3; });
    pass();
    EXPECT_EQ(c1, 1);
    EXPECT_EQ(c2, 1);
    EXPECT_EQ(c3, 0);
    EXPECT_TRUE(token_watch.expired());
    pass();
    EXPECT_EQ(c1, 1);
    EXPECT_EQ(c2, 2);
    EXPECT_EQ(c3, 0);
}

// ---- exceptions

TEST_F(EventLoopTest, AnExceptionLeavesRunCleanly) {
    int throws = 0;
    auto boom = loop.addTimer(0, 0, [&]() -> bool {
        ++throws;
        loop.exit();  // a request made in the pass that throws is consumed as well
        throw std::runtime_error("boom");
    });
    EXPECT_THROW(loop.run(), std::runtime_error);
    EXPECT_EQ(throws, 1);
    EXPECT_FALSE(loop.running());
    EXPECT_FALSE(loop.exiting());

    // The timer is gone, the lock is free and the loop runs again until asked to exit.
    int ran = 0;
    auto first = loop.postEvent([&] { ++ran; });
    auto stop = loop.addTimer(1, 0, [&] {
        loop.exit();
        return false;
    });
    clock.advance(1ms);
    EXPECT_NO_THROW(loop.run());
    EXPECT_EQ(throws, 1);
    EXPECT_EQ(ran, 1);
}

TEST_F(EventLoopTest, AWatchWhoseCallbackThrewIsLeftAlone) {
    auto [mine, peer] = QD::Socket::socketPair(SOCK_STREAM);
    ASSERT_EQ(::send(peer.fd(), "x", 1, QD::kSendFlags), 1);
    int throws = 0;
    int others = 0;
    auto bad = loop.addFileDescriptor(mine.fd(), EventLoop::kRead, [&](int, unsigned) {
        ++throws;
        throw std::runtime_error("bad watch");
    });
    auto good = loop.addFileDescriptor(mine.fd(), EventLoop::kRead, [&](int, unsigned) { ++others; });
    EXPECT_THROW(pass(), std::runtime_error);
    EXPECT_EQ(throws, 1);
    // Still readable, but the watch has no callback: nothing is thrown and the other watch,
    // which missed its turn in the pass that threw, is served.
    pass();
    pass();
    EXPECT_EQ(throws, 1);
    EXPECT_EQ(others, 2);
    bad.reset();
}

}  // namespace

// ---- exit, wake-ups and other threads

namespace {

class EventLoopThreadTest : public EventLoopTest {
protected:
    void TearDown() override {
        if (runner_.joinable()) {
            loop.exit();
            runner_.join();
        }
    }

    // Runs the loop on another thread; `ended` becomes ready when run() returns.
    void startRunner() {
        runner_ = std::thread([this] {
            try {
                loop.run();
            } catch (...) {
                ended_.set_exception(std::current_exception());
                return;
            }
            ended_.set_value();
        });
    }
    bool runnerEnds() {
        auto ended = ended_.get_future();
        const bool done = ended.wait_for(kBound) == std::future_status::ready;
        if (done) {
            runner_.join();
        }
        return done;
    }
    // Whether a job posted now runs within the bound: the running loop makes a full pass.
    bool aJobRuns() {
        std::promise<void> ran;
        auto job = loop.postEvent([&] { ran.set_value(); });
        return ran.get_future().wait_for(kBound) == std::future_status::ready;
    }

    std::thread runner_;
    std::promise<void> ended_;
};

TEST_F(EventLoopThreadTest, ExitBeforeRunEndsTheNextRunAtOnce) {
    sendNextTimerFarAway();
    loop.exit();
    EXPECT_TRUE(loop.exiting());
    EXPECT_FALSE(loop.running());
    int ran = 0;
    auto job = loop.postEvent([&] { ++ran; });
    startRunner();
    ASSERT_TRUE(runnerEnds());
    EXPECT_EQ(ran, 0);  // no pass
    EXPECT_FALSE(loop.running());
    EXPECT_FALSE(loop.exiting());

    // The request was consumed: the next run lasts until the job asks to exit.
    auto stop = loop.postEvent([&] { loop.exit(); });
    loop.run();
    EXPECT_EQ(ran, 1);
}

TEST_F(EventLoopThreadTest, ExitAndJobsFromAnotherThreadEndTheWait) {
    sendNextTimerFarAway();  // without a wake-up the loop would sleep for an hour
    startRunner();
    ASSERT_TRUE(eventually([&] { return loop.running(); }));

    std::promise<std::thread::id> ran_on;
    auto job = loop.postEvent([&] { ran_on.set_value(std::this_thread::get_id()); });
    auto ran = ran_on.get_future();
    ASSERT_EQ(ran.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(ran.get(), runner_.get_id());

    loop.exit();
    ASSERT_TRUE(runnerEnds());
    EXPECT_FALSE(loop.running());
}

// A registration whose callback sleeps inside its call; removal from this thread must return
// after that call and no call may follow.
enum class Kind { Timer, Watch };

class RemovalWaitsTest : public EventLoopThreadTest, public ::testing::WithParamInterface<Kind> {};

TEST_P(RemovalWaitsTest, RemovalFromAnotherThreadWaitsForTheRunningCallback) {
    auto [mine, peer] = QD::Socket::socketPair(SOCK_STREAM);
    ASSERT_EQ(::send(peer.fd(), "x", 1, QD::kSendFlags), 1);
    std::atomic<int> calls{0};
    std::atomic<bool> inside{false};
    std::atomic<bool> returned{false};
    auto body = [&] {
        ++calls;
        inside = true;
        std::this_thread::sleep_for(100ms);
        returned = true;
    };
    Holder holder = GetParam() == Kind::Timer
                        ? loop.addTimer(0, 0, [body] { body(); return true; })
                        : loop.addFileDescriptor(mine.fd(), EventLoop::kRead,
                                                 [body](int, unsigned) { body(); });
    startRunner();
    ASSERT_TRUE(eventually([&] { return inside.load(); }));
    holder.reset();
    EXPECT_TRUE(returned);
    const int after = calls;

    // A full pass later it still has not been called again.
    ASSERT_TRUE(aJobRuns());
    EXPECT_EQ(calls, after);
}

INSTANTIATE_TEST_SUITE_P(Registrations, RemovalWaitsTest, ::testing::Values(Kind::Timer, Kind::Watch),
                         [](const auto& info) {
                             return info.param == Kind::Timer ? std::string("Timer")
                                                              : std::string("Watch");
                         });

TEST_F(EventLoopThreadTest, RegistrationsFromManyThreadsWhileTheLoopRuns) {
    auto [mine, peer] = QD::Socket::socketPair(SOCK_STREAM);
    ASSERT_EQ(::send(peer.fd(), "x", 1, QD::kSendFlags), 1);  // always readable
    const int fd = mine.fd();
    startRunner();
    std::atomic<int> late_calls{0};
    std::atomic<int> jobs{0};
    std::atomic<int> ticks{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Lives on this thread's stack: a call after removal would also touch freed
                // memory, which the sanitizers report.
                std::atomic<bool> removed{false};
                auto timer = loop.addTimer(0, 0, [&] {
                    late_calls += removed ? 1 : 0;
                    ++ticks;
                    return true;
                });
                auto watch = loop.addFileDescriptor(fd, EventLoop::kRead, [&](int, unsigned) {
                    late_calls += removed ? 1 : 0;
                });
                auto job = loop.postEvent([&] { ++jobs; });
                loop.modifyFileDescriptor(fd, EventLoop::kRead);
                if (i % 4 == 0) {
                    std::this_thread::sleep_for(200us);
                }
                if (t == 0 && i == 0) {
                    // However the threads are scheduled, the loop runs a timer while the others
                    // register and remove theirs.
                    eventually([&] { return ticks != 0; });
                }
                timer.reset();
                watch.reset();
                job.reset();
                removed = true;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(late_calls, 0);
    EXPECT_GT(ticks, 0);
    // The loop is still alive and well.
    EXPECT_TRUE(aJobRuns());
}

TEST_F(EventLoopThreadTest, AFailingPollDoesNotSpin) {
    // More poll entries than the process may have descriptors: every poll fails with EINVAL.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    struct Restore {
        rlimit limit;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{old};
    rlimit low = old;
    low.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    auto [mine, peer] = QD::Socket::socketPair(SOCK_STREAM);
    std::vector<Holder> watches;
    for (int i = 0; i < 80; ++i) {
        watches.push_back(loop.addFileDescriptor(mine.fd(), EventLoop::kRead, [](int, unsigned) {}));
    }

    const std::uint64_t reads_before = clock.reads();
    startRunner();
    std::this_thread::sleep_for(300ms);
    // The loop still hears its wake-ups while it backs off.
    ASSERT_TRUE(aJobRuns());
    loop.exit();
    ASSERT_TRUE(runnerEnds());
    // A spinning loop reads the clock hundreds of thousands of times in 300 ms; one that pauses
    // for up to 128 ms after each failure, a few dozen times.
    EXPECT_LT(clock.reads() - reads_before, 1000u);
}

// Counts the lines of `needle` in the log written to a directory of the test's own.
class EventLoopLogTest : public EventLoopThreadTest {
protected:
    void SetUp() override {
        EventLoopThreadTest::SetUp();
        char pattern[] = "/tmp/qd-loop-log-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        QD::Log::init("td-vodov", QD::Log::Debug, false, dir_.string());
    }
    void TearDown() override {
        EventLoopThreadTest::TearDown();
        {
            std::lock_guard lock(QD::Log::log_mutex);
            QD::Log::log_stream.close();
        }
        std::filesystem::remove_all(dir_);
    }
    std::size_t count(const std::string& needle) {
        {
            std::lock_guard lock(QD::Log::log_mutex);
            QD::Log::log_stream.flush();
        }
        std::ifstream in(dir_ / "td-vodov.log");
        std::size_t found = 0;
        for (std::string line; std::getline(in, line);) {
            found += line.find(needle) != std::string::npos ? 1 : 0;
        }
        return found;
    }

    std::filesystem::path dir_;
};

TEST_F(EventLoopLogTest, AWatchOnAClosedDescriptorIsDroppedOnceAndTheLoopDoesNotSpin) {
    sendNextTimerFarAway();  // nothing but descriptors can end a wait
    auto [mine, peer] = QD::Socket::socketPair(SOCK_STREAM);
    auto [other, other_peer] = QD::Socket::socketPair(SOCK_STREAM);
    // A number far above the descriptors in use, so that nothing the test opens meanwhile (the
    // log file, for one) takes it over once it is closed.
    const int closed_fd = ::fcntl(mine.fd(), F_DUPFD_CLOEXEC, 500);
    ASSERT_GE(closed_fd, 500);
    mine.close();
    std::atomic<int> orphan_calls{0};
    std::atomic<int> healthy_calls{0};
    Holder before = loop.addFileDescriptor(other.fd(), EventLoop::kRead,
                                           [&](int fd, unsigned) {
                                               char byte;
                                               if (::recv(fd, &byte, 1, 0) == 1) {
                                                   ++healthy_calls;
                                               }
                                           });
    // Both kinds of interest, and a watch that asks for nothing: poll reports a closed
    // descriptor whatever was asked.
    Holder orphan = loop.addFileDescriptor(closed_fd, EventLoop::kRead | EventLoop::kWrite,
                                           [&](int, unsigned) { ++orphan_calls; });
    Holder paused = loop.addFileDescriptor(closed_fd, 0, [&](int, unsigned) { ++orphan_calls; });
    ::close(closed_fd);  // closed under its watches

    const std::uint64_t reads_before = clock.reads();
    startRunner();
    const std::string line = "<Error>: EventLoop: descriptor " + std::to_string(closed_fd) +
                             " of watch ";
    EXPECT_TRUE(eventually([&] { return count(line) >= 2; }));
    // The loop sleeps again and still serves the other watch and jobs.
    ASSERT_EQ(::send(other_peer.fd(), "x", 1, QD::kSendFlags), 1);
    ASSERT_TRUE(eventually([&] { return healthy_calls > 0; }));
    ASSERT_TRUE(aJobRuns());
    loop.exit();
    ASSERT_TRUE(runnerEnds());

    // A spinning loop reads the clock hundreds of thousands of times while the test waits; one
    // that dropped the watches reads it a handful of times per pass.
    EXPECT_LT(clock.reads() - reads_before, 1000u);
    EXPECT_EQ(count(line), 2u);
    EXPECT_EQ(count("<Error>"), 2u);
    EXPECT_EQ(orphan_calls, 0);
    // The holders find nothing to remove.
    orphan.reset();
    paused.reset();
    before.reset();
}

TEST(EventLoopInstance, OneLoopForTheProcessOverTheSteadyClock) {
    EventLoop* from_other_thread = nullptr;
    std::thread other([&] { from_other_thread = &EventLoop::instance(); });
    other.join();
    EventLoop& loop = EventLoop::instance();
    EXPECT_EQ(&loop, from_other_thread);

    const auto before = std::chrono::steady_clock::now();
    const auto now = loop.now();
    EXPECT_GE(now, before);
    EXPECT_LE(now, std::chrono::steady_clock::now());

    bool ran = false;
    auto job = loop.postEvent([&] { ran = true; });
    loop.step();
    EXPECT_TRUE(ran);
    const auto coarse = loop.coarseNow().time_since_epoch();
    EXPECT_LE(coarse, std::chrono::steady_clock::now().time_since_epoch());
    EXPECT_GT(coarse, std::chrono::steady_clock::now().time_since_epoch() - 2s);
}

}  // namespace
