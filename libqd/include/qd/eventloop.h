#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qd/asyncdns.h"
#include "qd/moveonlyfunction.h"
#include "qd/raiiholder.h"
#include "qd/wakeupfd.h"

namespace QD {

// The process's reactor: one thread runs the loop, which waits in poll() for descriptor events and
// timer deadlines and calls the registered callbacks on that thread, one at a time. Any thread may
// add and remove timers, descriptor watches and one-shot jobs, also from inside a callback; changes
// from other threads wake the loop through its self-pipe.
//
// Every registration is returned as a holder whose release removes it. A removal from another
// thread returns only after a running callback of that registration has returned and guarantees
// that it is not called again, so the remover must not hold anything that callback waits for. A
// removal from inside the registration's own callback returns at once.
class EventLoop {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // The loop's source of time. It must outlive the loop.
    class Clock {
    public:
        virtual ~Clock() = default;
        virtual TimePoint now() const = 0;
    };

    // Asked for: poll for readability / writability. Delivered: readable / writable, and kError for
    // an error or a hang-up (delivered also to a watch that asks for nothing).
    static constexpr unsigned kRead = 2;
    static constexpr unsigned kWrite = 4;
    static constexpr unsigned kError = 8;

    // Returns true to run again one interval after the start of the pass that ran it.
    using TimerCallback = MoveOnlyFunction<bool()>;
    using EventCallback = MoveOnlyFunction<void()>;
    // Told the descriptor and the delivered events.
    using FDCallback = MoveOnlyFunction<void(int, unsigned)>;

    // A timer or a posted job (which has `job` set and no `callback`).
    struct Timer {
        std::uint64_t id;
        TimePoint deadline;
        std::int64_t interval;  // milliseconds
        TimerCallback callback;
        EventCallback job;
    };

    struct TimerComparator {
        bool operator()(const Timer& a, const Timer& b) const noexcept {
            if (a.deadline != b.deadline) {
                return a.deadline < b.deadline;
            }
            return a.id < b.id;
        }
    };

    struct FileDescriptor {
        std::uint64_t id;
        int fd;
        unsigned requested;
        unsigned pending;
        FDCallback callback;
    };

    // A loop over `clock`. Throws std::runtime_error when its wake pipe cannot be made.
    explicit EventLoop(Clock& clock);
    // The loop's DNS resolver reads `dnsOptions`; tests point it at a server of their own.
    EventLoop(Clock& clock, AsyncDNS::Options dnsOptions);
    ~EventLoop();

    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // The process-wide loop over the system's steady clock, built on first use. It is never
    // destroyed: threads that outlive main may still post to it while the process exits.
    static EventLoop& instance();

    // Runs `callback` `first` ms from now and then, while it returns true, every `interval` ms.
    RAIIHolder<std::uint64_t> addTimer(std::int64_t first, std::int64_t interval,
                                       TimerCallback callback);
    // First run one interval from now.
    RAIIHolder<std::uint64_t> addTimer(std::int64_t interval, TimerCallback callback);
    // Runs `job` once on the loop thread. Releasing the holder before then cancels it.
    RAIIHolder<std::uint64_t> postEvent(EventCallback job);
    // Watches `fd` for `flags` (kRead, kWrite). Several watches may share one descriptor. Owners
    // remove a watch before they close its descriptor: a watch found on a closed descriptor is
    // dropped, with an Error line, and its callback destroyed uncalled.
    RAIIHolder<std::uint64_t> addFileDescriptor(int fd, unsigned flags, FDCallback callback);
    // Changes what the first watch on `fd` asks for; a descriptor without a watch is ignored.
    void modifyFileDescriptor(int fd, unsigned flags);

    // What the holders call. Unknown ids are ignored.
    void removeFileDescriptor(std::uint64_t id);
    void removeTimer(std::uint64_t id);

    // Runs the loop on the calling thread until exit() is asked for. An exception from a callback
    // ends run() and reaches its caller. Callbacks must not call run() or step().
    void run();
    // One wait and one dispatch pass on the calling thread.
    void step();
    // Ends the active run() after at most one more pass; asked for while no run() is active, it
    // ends the next run() as soon as that starts.
    void exit();
    // Ends the current wait, unless called on the loop thread.
    void wakeup();

    bool running() const;
    bool exiting() const;
    // Whether the calling thread is inside this loop's run() or step().
    bool onLoopThread() const noexcept { return thread_running_event_loop_ == this; }
    // Whether a descriptor event or a due timer waits for dispatch.
    bool hasEvents() const;
    // The poll() timeout for the earliest timer: the whole microseconds until its deadline rounded
    // up to whole milliseconds, 0 when it is due, -1 without timers.
    int pollTimeout() const;

    TimePoint now() const { return clock_.now(); }
    // The process's DNS resolver, owned by the loop: made last and destroyed first.
    AsyncDNS& asyncDNS() noexcept { return *async_dns_; }
    // The steady time in whole seconds, updated every second by the loop thread; zero before the
    // first pass. Lock-free: any thread may read it.
    TimePoint coarseNow() const noexcept {
        return TimePoint(std::chrono::seconds(coarse_seconds_.load()));
    }

private:
    using Lock = std::unique_lock<std::mutex>;

    void wakeIfOffLoop() const noexcept;
    std::uint64_t addTimerInternal(std::int64_t first, std::int64_t interval, TimerCallback callback,
                                   EventCallback job);
    int pollTimeoutLocked(TimePoint now) const;
    bool dueLocked(TimePoint now) const;
    void pollEvents(Lock& lock);
    void handleEvents(Lock& lock);
    void handleTimers(Lock& lock);
    void handleDescriptors(Lock& lock);
    void backOffAfterPollError(Lock& lock, int error, int timeout);
    void dropInvalidWatches(Lock& lock);

    mutable std::mutex mutex_;
    std::condition_variable cond_;
    Clock& clock_;
    std::set<Timer, TimerComparator> timers_;
    std::atomic<std::uint32_t> coarse_seconds_{0};
    std::uint64_t running_timer_ = 0;
    bool cancel_running_timer_ = false;
    std::unordered_map<std::uint64_t, TimePoint> timer_deadlines_;
    std::uint64_t last_timer_id_ = 0;
    std::vector<FileDescriptor> fds_;
    std::uint64_t last_fd_id_ = 0;
    std::uint64_t running_fd_ = 0;
    WakeupFD wakeup_fd_;
    bool fd_events_pending_ = false;
    bool running_ = false;
    bool exiting_ = false;
    // Consecutive failed polls; they make the loop wait a little before it polls again.
    unsigned poll_failures_ = 0;
    // The poll set and the watch id of each entry; used by the loop thread only, kept to avoid
    // allocating for every poll.
    std::vector<pollfd> poll_set_;
    std::vector<std::uint64_t> poll_ids_;
    // The (id, events) of the watches that one pass serves; loop thread only.
    std::vector<std::pair<std::uint64_t, unsigned>> dispatch_;
    RAIIHolder<std::uint64_t> clock_timer_;
    // Services that the loop owns and that register with it are declared after this point and
    // released first in the destructor.
    std::unique_ptr<AsyncDNS> async_dns_;

    static thread_local EventLoop* thread_running_event_loop_;
};

}  // namespace QD
