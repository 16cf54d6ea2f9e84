#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace QD::Platform {

// The main queue: work queued from any thread and run, in order, on the thread that runs the
// queue (the process's main thread in a program; any thread in tests).
class MainQueue {
public:
    using Work = std::function<void()>;

    MainQueue() = default;
    MainQueue(const MainQueue&) = delete;
    MainQueue& operator=(const MainQueue&) = delete;

    // The process-wide queue.
    static MainQueue& main();

    // Queues `work`. Any thread.
    void async(Work work);

    // Runs queued work on the calling thread, waiting for more, until stop() is asked for; returns
    // the status given to stop(). A stop asked for while no run() is active ends the next run()
    // before it runs anything. Work that stop() interrupts stays queued.
    int run();
    // Ends the active or next run() after the work that runs now. Any thread.
    void stop(int status);

    // Runs the work queued now and what it queues, waiting up to `timeout` for the first item;
    // returns how many ran. For tests that play the main thread.
    std::size_t runPending(std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
    std::size_t pending() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::deque<Work> queue_;
    std::optional<int> stop_status_;
};

}  // namespace QD::Platform
