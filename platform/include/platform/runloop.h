#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/object.h"

namespace QD::Platform {

class RunLoop;

// Work that a run loop performs on its thread whenever the source has been signalled. Signals that
// arrive before the source is added to a run loop are kept and performed once it is.
class RunLoopSource final : public Object {
public:
    using Cancel = std::function<void(RunLoopSource*)>;
    // `perform` runs on the run loop's thread; `cancel` runs when the source is destroyed.
    static RunLoopSource* create(std::function<void()> perform, Cancel cancel = {});

    // Any thread.
    void signal();

private:
    friend class RunLoop;
    RunLoopSource(std::function<void()> perform, Cancel cancel)
        : perform_(std::move(perform)), cancel_(std::move(cancel)) {}
    ~RunLoopSource() override;

    std::function<void()> perform_;
    Cancel cancel_;
    std::atomic<bool> signalled_{false};
    std::mutex mutex_;          // guards loop_
    RunLoop* loop_ = nullptr;  // the loop it was added to, until that loop goes
};

// One run loop per thread, made on first use and destroyed with its thread. It runs on its own
// thread until another thread stops it.
class RunLoop final : public Object {
public:
    // The calling thread's run loop. The caller does not own the reference.
    static RunLoop* current();

    // Keeps a reference to `source` for the loop's lifetime.
    void addSource(RunLoopSource* source);

    // Runs the calling thread's loop, performing signalled sources, until `stop`. A stop requested
    // before the loop runs ends the next run at once.
    static void run();

    // Any thread.
    void stop();

private:
    friend class RunLoopSource;
    RunLoop() = default;
    ~RunLoop() override;
    void wake();
    void runHere();

    std::mutex mutex_;
    std::condition_variable wakeup_;
    bool stop_requested_ = false;
    bool woken_ = false;
    std::vector<Ref<RunLoopSource>> sources_;
};

}  // namespace QD::Platform
