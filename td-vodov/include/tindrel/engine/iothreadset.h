#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "qd/raiiholder.h"
#include "qd/wakeupfd.h"

namespace QD {

class EventLoop;

// A fixed set of packet threads. Each polls the descriptors dealt to it and its own wake-up pipe
// and calls a descriptor's readable handler when it can be read; handlers read a bounded batch and
// return, so the descriptors of one thread are served in turn. Descriptors are registered before
// the threads start and never change while they run.
//
// Every thread runs the before-poll handlers of all registrations, not only of its own
// descriptors, before each poll: what a pass of handlers has put into a batch (datagrams to send,
// for one) leaves there, from the thread that made it, before the thread waits.
//
// A Critical log line inside a handler ends that thread; the error is posted to the event loop and
// raised again there, where the node host ends the node.
class IOThreadSet {
public:
    using Handler = std::function<void()>;

    struct alignas(256) IOThread {
        std::thread thread;
        WakeupFD wakeup;
        // The job that carries a critical error to the event loop; kept so that it is not
        // cancelled when the thread ends.
        RAIIHolder<std::uint64_t> critical_job;
    };

    struct alignas(256) FileDescriptor {
        int fd;
        std::uint32_t thread_index;
        Handler readable;
        Handler before_poll;
    };

    // `threadCount` threads (at least 1), none started. Critical errors go to `loop`, or to the
    // process-wide event loop when it is null. Throws std::runtime_error when a wake-up pipe cannot
    // be made.
    explicit IOThreadSet(std::uint32_t threadCount, EventLoop* loop = nullptr);
    virtual ~IOThreadSet();

    IOThreadSet(const IOThreadSet&) = delete;
    IOThreadSet& operator=(const IOThreadSet&) = delete;

    // Deals `fd` to the next thread (round robin from thread 1 when `advance` is set). An empty
    // before-poll handler does nothing. Only while no thread runs (std::logic_error otherwise).
    void addFileDescriptor(int fd, Handler readable, Handler beforePoll, bool advance);
    // Removes every registration of `fd`. Only while no thread runs (std::logic_error otherwise).
    void removeFileDescriptor(int fd);

    // Starts threads 0 up to the highest one that serves a descriptor. Threads already started
    // are left alone.
    void startThreads();
    // Wakes every started thread and joins it. Returns at once when none runs. Never from one of
    // the set's own threads.
    void stopThreads();
    // Whether a thread has been started and not yet joined.
    bool running() const;

    // The index of the calling packet thread. Anywhere else it logs at Critical, which raises
    // QD::Log::CriticalError; callers that may run elsewhere test thread_id_ first.
    std::uint32_t ioThreadId() const;

    std::uint32_t threadCount() const noexcept { return static_cast<std::uint32_t>(threads_.size()); }
    // The thread that serves `fd`; -1 when it is not registered. For tests and diagnostics.
    int threadOf(int fd) const;

    // Whether the caller is one of this set's packet threads, which run every before-poll handler
    // before they wait again.
    bool isOwnThread() const noexcept { return current_set_ == this; }

    // 0 off the packet threads; index + 1 on packet thread `index`.
    static inline thread_local std::uint32_t thread_id_ = 0;

private:
    void ioThread(std::uint32_t index);

    // The set whose packet thread this is; null elsewhere.
    static inline thread_local const IOThreadSet* current_set_ = nullptr;

    std::vector<IOThread> threads_;
    std::vector<FileDescriptor> fds_;
    std::uint32_t next_thread_ = 1;
    std::uint32_t highest_thread_ = 0;
    EventLoop* loop_;
    mutable std::mutex control_mutex_;  // start, stop and registration against each other
};

}  // namespace QD
