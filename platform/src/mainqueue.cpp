/*
 * Queues work from any thread and runs it in order on the thread that calls run or runPending. The
 * mutex guards the queue and the stop status but is released around each piece of work, so work
 * may itself call async or stop.
 */
#include "platform/mainqueue.h"

#include <utility>

namespace QD::Platform {

MainQueue& MainQueue::main() {
    // Never destroyed: work may be queued while the process exits.
    static MainQueue* const queue = new MainQueue;
    return *queue;
}

void MainQueue::async(Work work) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
    }
    cond_.notify_all();
}

int MainQueue::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        cond_.wait(lock, [this] { return stop_status_ || !queue_.empty(); });
        // Stop goes before queued work, which stays for a later run. Taking the status clears it,
        // so a stop made before run ends just the next run.
        if (stop_status_) {
            return *std::exchange(stop_status_, std::nullopt);
        }
        Work work = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        work();
        work = nullptr;  // what the work holds goes on this thread, outside the lock
        lock.lock();
    }
}

void MainQueue::stop(int status) {
    {
        std::lock_guard lock(mutex_);
        stop_status_ = status;
    }
    cond_.notify_all();
}

std::size_t MainQueue::runPending(std::chrono::milliseconds timeout) {
    std::size_t ran = 0;
    std::unique_lock lock(mutex_);
    // The timeout limits the wait for the first piece of work, not the work itself. Work queued
    // meanwhile also runs, and a stop status is left untouched.
    cond_.wait_for(lock, timeout, [this] { return !queue_.empty(); });
    while (!queue_.empty()) {
        Work work = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        work();
        work = nullptr;
        ++ran;
        lock.lock();
    }
    return ran;
}

std::size_t MainQueue::pending() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

}  // namespace QD::Platform
