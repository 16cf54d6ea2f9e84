#include "qd/eventloop.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>

#include "qd/log.h"
#include "qd/socket.h"
#include "qd/systemclock.h"

namespace QD {

namespace {

constexpr std::int64_t kCoarseClockInterval = 1000;
// The longest pause after a failed poll; the pause doubles from 1 ms with each failure in a row.
constexpr int kMaxPollBackoffMs = 128;

}  // namespace

thread_local EventLoop* EventLoop::thread_running_event_loop_ = nullptr;

EventLoop::EventLoop(Clock& clock) : EventLoop(clock, AsyncDNS::Options{}) {}

EventLoop::EventLoop(Clock& clock, AsyncDNS::Options dnsOptions) : clock_(clock) {
    clock_timer_ = addTimer(0, kCoarseClockInterval, [this] {
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch());
        coarse_seconds_.exchange(static_cast<std::uint32_t>(seconds.count()));
        return true;
    });
    async_dns_ = std::make_unique<AsyncDNS>(*this, std::move(dnsOptions));
}

EventLoop::~EventLoop() {
    async_dns_.reset();
    // Owned services that register with the loop are released first, then the coarse clock.
    clock_timer_.reset();
    // What is left is dropped uncalled. The callbacks are destroyed without the lock, since what
    // they own may release registrations of this loop on its way out.
    std::set<Timer, TimerComparator> timers;
    std::vector<FileDescriptor> fds;
    {
        std::lock_guard lock(mutex_);
        timers.swap(timers_);
        timer_deadlines_.clear();
        fds.swap(fds_);
    }
}

EventLoop& EventLoop::instance() {
    // Both live until the process ends and are never destroyed: threads that main does not join
    // may still post to the loop while static objects are being destroyed. A constructor that
    // throws leaves the loop unbuilt, and the next call tries again.
    static Clock* const clock = new SystemClock;
    static EventLoop* const loop = new EventLoop(*clock);
    return *loop;
}

void EventLoop::wakeIfOffLoop() const noexcept {
    if (!onLoopThread()) {
        wakeup_fd_.wake();
    }
}

void EventLoop::wakeup() { wakeIfOffLoop(); }

std::uint64_t EventLoop::addTimerInternal(std::int64_t first, std::int64_t interval,
                                          TimerCallback callback, EventCallback job) {
    const std::uint64_t id = ++last_timer_id_;
    const TimePoint deadline = clock_.now() + std::chrono::milliseconds(first);
    timer_deadlines_.emplace(id, deadline);
    try {
        timers_.insert(Timer{id, deadline, interval, std::move(callback), std::move(job)});
    } catch (...) {
        timer_deadlines_.erase(id);
        throw;
    }
    return id;
}

RAIIHolder<std::uint64_t> EventLoop::addTimer(std::int64_t first, std::int64_t interval,
                                              TimerCallback callback) {
    RAIIHolder<std::uint64_t>::Deleter remove = [this](std::uint64_t id) { removeTimer(id); };
    std::uint64_t id;
    {
        std::lock_guard lock(mutex_);
        id = addTimerInternal(first, interval, std::move(callback), nullptr);
        wakeIfOffLoop();
    }
    return RAIIHolder<std::uint64_t>(id, std::move(remove));
}

RAIIHolder<std::uint64_t> EventLoop::addTimer(std::int64_t interval, TimerCallback callback) {
    return addTimer(interval, interval, std::move(callback));
}

RAIIHolder<std::uint64_t> EventLoop::postEvent(EventCallback job) {
    RAIIHolder<std::uint64_t>::Deleter remove = [this](std::uint64_t id) { removeTimer(id); };
    std::uint64_t id;
    {
        std::lock_guard lock(mutex_);
        id = addTimerInternal(0, 0, nullptr, std::move(job));
        wakeIfOffLoop();
    }
    return RAIIHolder<std::uint64_t>(id, std::move(remove));
}

RAIIHolder<std::uint64_t> EventLoop::addFileDescriptor(int fd, unsigned flags,
                                                       FDCallback callback) {
    RAIIHolder<std::uint64_t>::Deleter remove = [this](std::uint64_t id) {
        removeFileDescriptor(id);
    };
    std::uint64_t id;
    {
        std::lock_guard lock(mutex_);
        id = last_fd_id_ + 1;
        fds_.push_back(FileDescriptor{id, fd, flags, 0, std::move(callback)});
        last_fd_id_ = id;
        wakeIfOffLoop();
    }
    return RAIIHolder<std::uint64_t>(id, std::move(remove));
}

void EventLoop::modifyFileDescriptor(int fd, unsigned flags) {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(fds_.begin(), fds_.end(),
                                 [fd](const FileDescriptor& watch) { return watch.fd == fd; });
    if (it != fds_.end()) {
        it->requested = flags;
        wakeIfOffLoop();
    }
}

void EventLoop::removeFileDescriptor(std::uint64_t id) {
    FDCallback doomed;  // destroyed after the lock is released
    Lock lock(mutex_);
    const auto it = std::find_if(fds_.begin(), fds_.end(),
                                 [id](const FileDescriptor& watch) { return watch.id == id; });
    if (it != fds_.end()) {
        doomed = std::move(it->callback);
        fds_.erase(it);
    }
    // A running callback has been moved out of its watch; with the watch gone it cannot be called
    // again, so this wait ends when the current call does.
    if (!onLoopThread()) {
        cond_.wait(lock, [&] { return running_fd_ != id; });
    }
    wakeIfOffLoop();
}

void EventLoop::removeTimer(std::uint64_t id) {
    decltype(timers_)::node_type doomed;  // destroyed after the lock is released
    Lock lock(mutex_);
    if (running_timer_ == id) {
        // Out of the set while it runs: it only has to be kept from being re-armed. Then the wait
        // ends when the current call does, however often the loop would run it.
        cancel_running_timer_ = true;
        if (!onLoopThread()) {
            cond_.wait(lock, [&] { return running_timer_ != id; });
        }
        return;
    }
    const auto it = timer_deadlines_.find(id);
    if (it == timer_deadlines_.end()) {
        return;
    }
    doomed = timers_.extract(Timer{id, it->second, 0, nullptr, nullptr});
    timer_deadlines_.erase(it);
}

void EventLoop::exit() {
    std::lock_guard lock(mutex_);
    exiting_ = true;
    wakeIfOffLoop();
}

bool EventLoop::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

bool EventLoop::exiting() const {
    std::lock_guard lock(mutex_);
    return exiting_;
}

bool EventLoop::dueLocked(TimePoint now) const {
    return !timers_.empty() && timers_.begin()->deadline <= now;
}

bool EventLoop::hasEvents() const {
    std::lock_guard lock(mutex_);
    return fd_events_pending_ || dueLocked(clock_.now());
}

int EventLoop::pollTimeout() const {
    std::lock_guard lock(mutex_);
    return pollTimeoutLocked(clock_.now());
}

int EventLoop::pollTimeoutLocked(TimePoint now) const {
    if (timers_.empty()) {
        return -1;
    }
    const std::int64_t nanos = (timers_.begin()->deadline - now).count();
    const std::int64_t micros = std::max<std::int64_t>(nanos / 1000, 0);
    const std::int64_t millis = (micros + 999) / 1000;
    return static_cast<int>(std::min<std::int64_t>(millis, INT_MAX));
}

namespace {

// Runs `finish` when the scope ends, also by an exception.
template <typename Finish>
class ScopeExit {
public:
    explicit ScopeExit(Finish finish) : finish_(std::move(finish)) {}
    ~ScopeExit() { finish_(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    Finish finish_;
};

}  // namespace

void EventLoop::run() {
    Lock lock(mutex_);
    thread_running_event_loop_ = this;
    running_ = true;
    ScopeExit finish([&] {
        if (!lock.owns_lock()) {
            lock.lock();
        }
        running_ = false;
        exiting_ = false;
        thread_running_event_loop_ = nullptr;
    });
    while (!exiting_) {
        while (!exiting_ && !fd_events_pending_ && !dueLocked(clock_.now())) {
            pollEvents(lock);
        }
        handleEvents(lock);
    }
}

void EventLoop::step() {
    Lock lock(mutex_);
    thread_running_event_loop_ = this;
    ScopeExit finish([&] { thread_running_event_loop_ = nullptr; });
    pollEvents(lock);
    handleEvents(lock);
}

void EventLoop::pollEvents(Lock& lock) {
    poll_set_.clear();
    poll_ids_.clear();
    for (const FileDescriptor& watch : fds_) {
        // A watch left without a callback (its callback threw) is not polled, so that a descriptor
        // that stays ready cannot keep the loop busy.
        if (!watch.callback) {
            continue;
        }
        short events = 0;
        if (watch.requested & kRead) {
            events |= POLLIN;
        }
        if (watch.requested & kWrite) {
            events |= POLLOUT;
        }
        poll_set_.push_back(pollfd{watch.fd, events, 0});
        poll_ids_.push_back(watch.id);
    }
    poll_set_.push_back(pollfd{wakeup_fd_.readFd(), POLLIN, 0});

    const int timeout = pollTimeoutLocked(clock_.now());
    lock.unlock();
    const int count = ::poll(poll_set_.data(), poll_set_.size(), timeout);
    const int error = errno;
    lock.lock();

    if (count < 0) {
        if (error != EINTR) {
            backOffAfterPollError(lock, error, timeout);
        }
        return;
    }
    poll_failures_ = 0;
    if (count == 0) {
        return;
    }
    // The watches may have changed while the lock was free. fds_ stays in id order, so one forward
    // walk pairs each polled entry with its watch, if that still exists.
    std::size_t w = 0;
    bool invalid = false;
    for (std::size_t i = 0; i + 1 < poll_set_.size(); ++i) {
        const short revents = poll_set_[i].revents;
        invalid = invalid || (revents & POLLNVAL) != 0;
        unsigned events = 0;
        if (revents & POLLOUT) {
            events |= kWrite;
        }
        if (revents & POLLIN) {
            events |= kRead;
        }
        if (revents & (POLLERR | POLLHUP)) {
            events |= kError;
        }
        if (events == 0) {
            continue;
        }
        while (w < fds_.size() && fds_[w].id < poll_ids_[i]) {
            ++w;
        }
        if (w == fds_.size()) {
            break;
        }
        if (fds_[w].id == poll_ids_[i]) {
            fds_[w].pending |= events;
            fd_events_pending_ = true;
        }
    }
    if (poll_set_.back().revents & POLLIN) {
        wakeup_fd_.drain();
    }
    if (invalid) {
        dropInvalidWatches(lock);
    }
}

void EventLoop::dropInvalidWatches(Lock& lock) {
    // A watch whose descriptor was closed under it would make every poll return at once, and the
    // loop would spin. Such a watch can never be served again: it is dropped, like a persistent
    // poll failure said once in the log. Its holder's removal later finds nothing.
    std::vector<FDCallback> doomed;
    for (std::size_t i = 0; i + 1 < poll_set_.size(); ++i) {
        if ((poll_set_[i].revents & POLLNVAL) == 0) {
            continue;
        }
        const std::uint64_t id = poll_ids_[i];
        const auto it = std::find_if(fds_.begin(), fds_.end(),
                                     [id](const FileDescriptor& watch) { return watch.id == id; });
        if (it == fds_.end()) {
            continue;  // removed while the lock was free
        }
        QD_LOG(Log::Error, "EventLoop: descriptor {} of watch {} is not open; the watch is dropped",
               it->fd, id);
        doomed.push_back(std::move(it->callback));
        fds_.erase(it);
    }
    if (!doomed.empty()) {
        // What the callbacks own may release registrations of this loop.
        lock.unlock();
        doomed.clear();
        lock.lock();
    }
}

void EventLoop::backOffAfterPollError(Lock& lock, int error, int timeout) {
    // A failure that persists (such as more descriptors than the process may have) would make
    // every poll return at once. Pause instead, for at most the time until the next timer, while
    // still listening to the wake pipe, and log the first failure of a series.
    if (poll_failures_ == 0) {
        QD_LOG(Log::Error, "EventLoop: poll failed: {}", Socket::errorString(error));
    }
    const int backoff = std::min(1 << std::min(poll_failures_, 7u), kMaxPollBackoffMs);
    ++poll_failures_;
    const int pause = timeout < 0 ? backoff : std::min(timeout, backoff);

    lock.unlock();
    pollfd wake{wakeup_fd_.readFd(), POLLIN, 0};
    const int count = ::poll(&wake, 1, pause);
    if (count < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    }
    lock.lock();
    if (count > 0 && (wake.revents & POLLIN)) {
        wakeup_fd_.drain();
    }
}

void EventLoop::handleEvents(Lock& lock) {
    handleTimers(lock);
    handleDescriptors(lock);
}

void EventLoop::handleTimers(Lock& lock) {
    const TimePoint pass_time = clock_.now();
    const std::uint64_t last_id = last_timer_id_;
    // Timers re-armed in this pass that are due again at once (an interval of 0 or less). They and
    // timers added during the pass wait for the next pass; the timers behind them still run.
    std::vector<std::uint64_t> ran;
    const auto waitsForNextPass = [&](const Timer& timer) {
        return timer.id > last_id || std::find(ran.begin(), ran.end(), timer.id) != ran.end();
    };

    for (;;) {
        auto it = timers_.begin();
        while (it != timers_.end() && it->deadline <= pass_time && waitsForNextPass(*it)) {
            ++it;
        }
        if (it == timers_.end() || it->deadline > pass_time) {
            break;
        }
        auto node = timers_.extract(it);
        const std::uint64_t id = node.value().id;
        timer_deadlines_.erase(id);
        running_timer_ = id;
        cancel_running_timer_ = false;

        lock.unlock();
        bool again = false;
        try {
            Timer& timer = node.value();
            if (timer.job) {
                timer.job();
            } else {
                again = timer.callback();
            }
        } catch (...) {
            node = {};
            lock.lock();
            running_timer_ = 0;
            cond_.notify_all();
            throw;
        }
        // A registration that ends loses its callback before it stops counting as running, so a
        // removal from another thread returns after what the callback owned has been released.
        if (!again) {
            node = {};
        }
        lock.lock();
        if (node && cancel_running_timer_) {
            lock.unlock();
            node = {};
            lock.lock();
        }
        running_timer_ = 0;
        if (node) {
            Timer& timer = node.value();
            timer.deadline = pass_time + std::chrono::milliseconds(timer.interval);
            timer_deadlines_.emplace(id, timer.deadline);
            if (timer.interval <= 0) {
                ran.push_back(id);
            }
            timers_.insert(std::move(node));
        }
        cond_.notify_all();
    }
}

void EventLoop::handleDescriptors(Lock& lock) {
    if (!fd_events_pending_) {
        return;
    }
    fd_events_pending_ = false;
    dispatch_.clear();
    for (FileDescriptor& watch : fds_) {
        if (watch.pending != 0) {
            dispatch_.emplace_back(watch.id, watch.pending);
            watch.pending = 0;
        }
    }
    const auto find = [this](std::uint64_t id) {
        return std::find_if(fds_.begin(), fds_.end(),
                            [id](const FileDescriptor& watch) { return watch.id == id; });
    };
    for (std::size_t i = 0; i < dispatch_.size(); ++i) {
        const auto [id, events] = dispatch_[i];
        auto it = find(id);
        if (it == fds_.end() || !it->callback) {
            continue;  // removed by an earlier callback of this pass, or left without a callback
        }
        const int fd = it->fd;
        FDCallback callback = std::move(it->callback);
        running_fd_ = id;

        lock.unlock();
        try {
            callback(fd, events);
        } catch (...) {
            callback = nullptr;
            lock.lock();
            running_fd_ = 0;
            cond_.notify_all();
            throw;
        }
        lock.lock();
        it = find(id);
        if (it != fds_.end()) {
            it->callback = std::move(callback);
        } else if (callback) {
            // Removed during its call.
            lock.unlock();
            callback = nullptr;
            lock.lock();
        }
        running_fd_ = 0;
        cond_.notify_all();
    }
}

}  // namespace QD
