#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "eventually.h"
#include "qd/eventloop.h"
#include "qd/log.h"
#include "qd/systemclock.h"
#include "testkit/logcapture.h"
#include "tindrel/engine/iothreadset.h"

namespace {

using namespace std::chrono_literals;
using QD::IOThreadSet;
using QD::Testkit::LogCapture;
using QD::Test::eventually;

constexpr auto kTimeout = 5s;

// A pipe whose read end is a descriptor to register; each write makes it readable once.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
            read = fds[0];
            write = fds[1];
        }
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    void closeRead() {
        if (read != -1) {
            ::close(read);
            read = -1;
        }
    }
    void closeWrite() {
        if (write != -1) {
            ::close(write);
            write = -1;
        }
    }
    void signal() const {
        const char byte = 1;
        ASSERT_EQ(::write(write, &byte, 1), 1);
    }
    void drain() const {
        char buffer[64];
        while (::read(read, buffer, sizeof(buffer)) > 0) {
        }
    }
};

// What a handler saw about the thread that called it.
struct Seen {
    std::atomic<int> calls{0};
    std::atomic<std::uint32_t> thread_id{0};
    std::atomic<std::uint32_t> io_thread_id{~0u};
    std::mutex mutex;
    std::string name;  // mutex
};

IOThreadSet::Handler recorder(const Pipe& pipe, Seen& seen, const IOThreadSet& set) {
    return [&pipe, &seen, &set] {
        pipe.drain();
        seen.thread_id = IOThreadSet::thread_id_;
        seen.io_thread_id = set.ioThreadId();
        char name[16] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof(name));
        {
            std::lock_guard lock(seen.mutex);
            seen.name = name;
        }
        ++seen.calls;
    };
}

// Stops the set in the background and reports whether that finished in time.
bool stopsPromptly(IOThreadSet& set) {
    auto stopped = std::async(std::launch::async, [&set] { set.stopThreads(); });
    return stopped.wait_for(kTimeout) == std::future_status::ready;
}

TEST(IOThreadSet, RoundRobinFromThreadOne) {
    Pipe a, b, c, d;
    IOThreadSet two(2);
    two.addFileDescriptor(a.read, [] {}, nullptr, true);
    two.addFileDescriptor(b.read, [] {}, nullptr, true);
    two.addFileDescriptor(c.read, [] {}, nullptr, false);
    two.addFileDescriptor(d.read, [] {}, nullptr, true);
    EXPECT_EQ(two.threadOf(a.read), 1);
    EXPECT_EQ(two.threadOf(b.read), 0);
    EXPECT_EQ(two.threadOf(c.read), 1);  // no advance: the next one gets the same thread
    EXPECT_EQ(two.threadOf(d.read), 1);

    IOThreadSet one(1);
    for (const Pipe* p : {&a, &b, &c}) {
        one.addFileDescriptor(p->read, [] {}, nullptr, true);
        EXPECT_EQ(one.threadOf(p->read), 0);
    }

    IOThreadSet three(3);
    for (const Pipe* p : {&a, &b, &c, &d}) {
        three.addFileDescriptor(p->read, [] {}, nullptr, true);
    }
    EXPECT_EQ(three.threadOf(a.read), 1);
    EXPECT_EQ(three.threadOf(b.read), 2);
    EXPECT_EQ(three.threadOf(c.read), 0);
    EXPECT_EQ(three.threadOf(d.read), 1);
    EXPECT_EQ(three.threadOf(12345), -1);

    EXPECT_THROW(IOThreadSet(0), std::invalid_argument);
}

TEST(IOThreadSet, TwoThreadsServeTheirOwnDescriptors) {
    LogCapture log;
    Pipe udp, tun;
    Seen udpSeen, tunSeen;
    IOThreadSet set(2);
    set.addFileDescriptor(udp.read, recorder(udp, udpSeen, set), nullptr, true);
    set.addFileDescriptor(tun.read, recorder(tun, tunSeen, set), nullptr, true);
    set.startThreads();
    EXPECT_TRUE(set.running());

    udp.signal();
    tun.signal();
    ASSERT_TRUE(eventually([&] { return udpSeen.calls > 0 && tunSeen.calls > 0; }));
    EXPECT_EQ(udpSeen.thread_id, 2u);
    EXPECT_EQ(udpSeen.io_thread_id, 1u);
    EXPECT_EQ(tunSeen.thread_id, 1u);
    EXPECT_EQ(tunSeen.io_thread_id, 0u);
    {
        // Named by their index, so that each one's CPU time can be found from outside.
        std::scoped_lock lock(udpSeen.mutex, tunSeen.mutex);
        EXPECT_EQ(udpSeen.name, "td-io-1");
        EXPECT_EQ(tunSeen.name, "td-io-0");
    }

    ASSERT_TRUE(stopsPromptly(set));
    EXPECT_FALSE(set.running());
    EXPECT_EQ(log.messages("Info"),
              (std::vector<std::string>{"Creating thread 0", "Creating thread 1"}));
    EXPECT_TRUE(log.contains("Debug", fmt::format("Polling FD {} in thread 1", udp.read)));
    EXPECT_TRUE(log.contains("Debug", fmt::format("Polling FD {} in thread 0", tun.read)));
    // This thread is no packet thread.
    EXPECT_EQ(IOThreadSet::thread_id_, 0u);
}

TEST(IOThreadSet, StartsEveryThreadUpToTheHighestUsed) {
    LogCapture log;
    Pipe only;
    Seen seen;
    IOThreadSet set(2);
    set.addFileDescriptor(only.read, recorder(only, seen, set), nullptr, true);
    set.startThreads();
    only.signal();
    ASSERT_TRUE(eventually([&] { return seen.calls > 0; }));
    EXPECT_EQ(seen.io_thread_id, 1u);
    ASSERT_TRUE(stopsPromptly(set));
    // Thread 0 ran too, with nothing but its wake-up pipe.
    EXPECT_EQ(log.messages("Info"),
              (std::vector<std::string>{"Creating thread 0", "Creating thread 1"}));

    // Without registrations only thread 0 starts.
    LogCapture empty;
    IOThreadSet idle(2);
    idle.startThreads();
    ASSERT_TRUE(stopsPromptly(idle));
    EXPECT_EQ(empty.messages("Info"), (std::vector<std::string>{"Creating thread 0"}));
}

TEST(IOThreadSet, StopIsPromptIdempotentAndAllowsARestart) {
    Pipe a, b;
    Seen seenA, seenB;
    IOThreadSet set(2);
    set.addFileDescriptor(a.read, recorder(a, seenA, set), nullptr, true);
    set.addFileDescriptor(b.read, recorder(b, seenB, set), nullptr, true);

    // Never started: nothing to do.
    ASSERT_TRUE(stopsPromptly(set));

    set.startThreads();
    set.startThreads();  // already running: left alone
    ASSERT_TRUE(stopsPromptly(set));  // both threads blocked in poll
    ASSERT_TRUE(stopsPromptly(set));
    // While stopped, nothing is served. A thread still polling would serve the signal within
    // microseconds; 20 ms show it on an idle machine, and load can only hide it, never fail this.
    a.signal();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(seenA.calls, 0);

    // Registration is refused while threads run, allowed again once they are stopped.
    set.startThreads();
    ASSERT_TRUE(eventually([&] { return seenA.calls == 1; }));
    EXPECT_THROW(set.addFileDescriptor(b.read, [] {}, nullptr, true), std::logic_error);
    EXPECT_THROW(set.removeFileDescriptor(b.read), std::logic_error);
    b.signal();
    ASSERT_TRUE(eventually([&] { return seenB.calls == 1; }));
    ASSERT_TRUE(stopsPromptly(set));
    set.removeFileDescriptor(b.read);
    EXPECT_EQ(set.threadOf(b.read), -1);
    EXPECT_EQ(set.threadOf(a.read), 1);
}

TEST(IOThreadSet, BeforePollRunsBeforeEveryPoll) {
    Pipe p;
    std::atomic<int> beforePoll{0};
    std::atomic<int> reads{0};
    IOThreadSet set(1);
    set.addFileDescriptor(
        p.read, [&] { p.drain(); ++reads; }, [&] { ++beforePoll; }, true);
    set.startThreads();
    ASSERT_TRUE(eventually([&] { return beforePoll >= 1; }));
    p.signal();
    ASSERT_TRUE(eventually([&] { return reads == 1 && beforePoll >= 2; }));
    ASSERT_TRUE(stopsPromptly(set));
}

// Each thread runs every registration's before-poll handler, not only those of its own
// descriptors: a handler on one thread may fill a batch that another descriptor sends.
// isOwnThread tells the set's packet threads from every other thread, another set's included.
TEST(IOThreadSet, EveryThreadRunsEveryBeforePollHandler) {
    Pipe a, b;
    IOThreadSet set(2);
    IOThreadSet other(1);
    std::mutex mutex;
    std::set<std::pair<int, std::uint32_t>> ran;  // (registration, thread id)
    std::atomic<int> notOwn{0};
    const auto record = [&](int which) {
        std::lock_guard lock(mutex);
        ran.insert({which, IOThreadSet::thread_id_});
        if (!set.isOwnThread() || other.isOwnThread()) {
            ++notOwn;
        }
    };
    set.addFileDescriptor(a.read, [&] { a.drain(); }, [&] { record(0); }, true);  // thread 1
    set.addFileDescriptor(b.read, [&] { b.drain(); }, [&] { record(1); }, true);  // thread 0
    set.startThreads();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return ran.size() == 4;
    }));
    ASSERT_TRUE(stopsPromptly(set));
    const std::set<std::pair<int, std::uint32_t>> expected{{0, 1}, {0, 2}, {1, 1}, {1, 2}};
    EXPECT_EQ(ran, expected);
    EXPECT_EQ(notOwn.load(), 0);
    EXPECT_FALSE(set.isOwnThread());
}

TEST(IOThreadSet, IoThreadIdOffAPacketThreadIsCritical) {
    LogCapture log;
    IOThreadSet set(1);
    try {
        set.ioThreadId();
        ADD_FAILURE() << "no exception";
    } catch (const QD::Log::CriticalError& e) {
        EXPECT_EQ(e.message, "ioThreadId() called outside of packet thread");
    }
    EXPECT_TRUE(log.contains("Critical", "ioThreadId() called outside of packet thread"));
}

TEST(IOThreadSet, CriticalInAHandlerEndsTheThreadAndReachesTheLoop) {
    LogCapture log;
    QD::SystemClock clock;
    QD::EventLoop loop(clock);
    // Keeps step() from waiting without limit.
    auto tick = loop.addTimer(20, [] { return true; });

    Pipe failing, other;
    std::atomic<int> failingCalls{0};
    Seen otherSeen;
    IOThreadSet set(1, &loop);
    set.addFileDescriptor(failing.read, [&] {
        failing.drain();
        ++failingCalls;
        QD_LOG(QD::Log::Critical, "packet thread failed with {}", 42);
    }, nullptr, true);
    set.addFileDescriptor(other.read, recorder(other, otherSeen, set), nullptr, true);
    set.startThreads();
    failing.signal();

    std::optional<std::string> raised;
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (!raised && std::chrono::steady_clock::now() < deadline) {
        try {
            loop.step();
        } catch (const QD::Log::CriticalError& e) {
            raised = e.message;
        }
    }
    ASSERT_TRUE(raised.has_value());
    EXPECT_EQ(*raised, "packet thread failed with 42");
    EXPECT_EQ(failingCalls, 1);

    // The thread has ended: its descriptors are no longer served. (20 ms: as for a stopped set.)
    other.signal();
    failing.signal();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(otherSeen.calls, 0);
    EXPECT_EQ(failingCalls, 1);
    ASSERT_TRUE(stopsPromptly(set));

    // After the join a new start serves again; the stop request left behind is not mistaken for a
    // new one.
    failing.drain();
    set.startThreads();
    ASSERT_TRUE(eventually([&] { return otherSeen.calls == 1; }));
    ASSERT_TRUE(stopsPromptly(set));
}

// A descriptor that poll reports as not open, or as hung up without data, must not keep its thread
// busy: it is dropped with an Error line and the thread goes on serving the others.
TEST(IOThreadSet, BrokenDescriptorsAreDroppedNotSpunOn) {
    LogCapture log;
    constexpr int kClosedFd = 1000;
    ASSERT_EQ(::fcntl(kClosedFd, F_GETFD), -1);

    Pipe hungUp, healthy;
    hungUp.closeWrite();  // the read end now reports a hang-up and is never readable
    std::atomic<int> closedCalls{0};
    std::atomic<int> hungUpCalls{0};
    Seen healthySeen;
    IOThreadSet set(1);
    set.addFileDescriptor(kClosedFd, [&] { ++closedCalls; }, nullptr, true);
    set.addFileDescriptor(hungUp.read, [&] { ++hungUpCalls; }, nullptr, true);
    set.addFileDescriptor(healthy.read, recorder(healthy, healthySeen, set), nullptr, true);
    set.startThreads();

    ASSERT_TRUE(log.waitFor("Error", fmt::format("Dropping FD {} in thread 0", kClosedFd)));
    ASSERT_TRUE(log.waitFor("Error", fmt::format("Dropping FD {} in thread 0", hungUp.read)));
    // A hang-up first gets one call of the handler, which may take the condition away.
    EXPECT_EQ(hungUpCalls, 1);
    EXPECT_EQ(closedCalls, 0);

    for (int i = 1; i <= 3; ++i) {
        healthy.signal();
        ASSERT_TRUE(eventually([&] { return healthySeen.calls == i; }));
    }
    EXPECT_EQ(hungUpCalls, 1);
    EXPECT_EQ(log.count("Error", "Dropping FD"), 2u);
    ASSERT_TRUE(stopsPromptly(set));
}

// A socket error without data is reported to the handler, whose read clears it; the descriptor
// stays served.
TEST(IOThreadSet, TransientSocketErrorReachesTheHandler) {
    LogCapture log;
    // A connected UDP socket on loopback to a port where nobody listens gets ICMP port
    // unreachable: poll reports POLLERR until a read takes the error.
    const int sink = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(sink, 0);
    ASSERT_GE(probe, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(sink, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::getsockname(sink, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ASSERT_EQ(::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(sink);  // nobody listens there any more

    std::atomic<int> calls{0};
    std::atomic<int> errors{0};
    IOThreadSet set(1);
    set.addFileDescriptor(probe, [&] {
        char byte;
        if (::recv(probe, &byte, 1, 0) < 0 && errno == ECONNREFUSED) {
            ++errors;
        }
        ++calls;
    }, nullptr, true);
    set.startThreads();
    for (int i = 1; i <= 3; ++i) {
        const char byte = 0;
        ASSERT_EQ(::send(probe, &byte, 1, 0), 1);
        ASSERT_TRUE(eventually([&] { return errors == i; }));
    }
    ASSERT_TRUE(stopsPromptly(set));
    EXPECT_EQ(calls, 3);
    EXPECT_FALSE(log.contains("Error", "Dropping FD"));
    ::close(probe);
}

}  // namespace
