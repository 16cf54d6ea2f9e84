/*
 * Gives each thread its own run loop, created on first use, and lets other threads ask for work on
 * it. Signalling a source sets its flag and wakes its loop; the loop then collects the flagged
 * sources under its mutex and performs them after releasing it, so a perform function may signal,
 * add sources or stop the loop.
 */
#include "platform/runloop.h"

namespace QD::Platform {

namespace {
thread_local Ref<RunLoop> t_current_loop;
}

RunLoopSource* RunLoopSource::create(std::function<void()> perform, Cancel cancel) {
    return new RunLoopSource(std::move(perform), std::move(cancel));
}

RunLoopSource::~RunLoopSource() {
    if (cancel_) {
        cancel_(this);
    }
}

void RunLoopSource::signal() {
    // Set before the mutex is taken: addSource stores the loop and then reads the flag under that
    // mutex, so a signal racing with it is noticed by one side or the other.
    signalled_.store(true, std::memory_order_release);
    std::lock_guard lock(mutex_);
    if (loop_ != nullptr) {
        loop_->wake();
    }
}

RunLoop* RunLoop::current() {
    if (!t_current_loop) {
        t_current_loop = Ref<RunLoop>::adopt(new RunLoop());
    }
    return t_current_loop.get();
}

RunLoop::~RunLoop() {
    for (auto& source : sources_) {
        std::lock_guard lock(source->mutex_);
        // A source can outlive the loop through other references, and a later signal must not wake
        // a destroyed loop.
        source->loop_ = nullptr;
    }
}

void RunLoop::addSource(RunLoopSource* source) {
    {
        std::lock_guard lock(mutex_);
        sources_.push_back(Ref<RunLoopSource>::share(source));
    }
    bool pending;
    {
        std::lock_guard lock(source->mutex_);
        source->loop_ = this;
        pending = source->signalled_.load(std::memory_order_acquire);
    }
    // A source signalled before it had a loop woke nobody, so the wake is made up here.
    if (pending) {
        wake();
    }
}

void RunLoop::wake() {
    std::lock_guard lock(mutex_);
    woken_ = true;
    wakeup_.notify_all();
}

void RunLoop::stop() {
    std::lock_guard lock(mutex_);
    stop_requested_ = true;
    wakeup_.notify_all();
}

void RunLoop::run() { current()->runHere(); }

void RunLoop::runHere() {
    std::vector<Ref<RunLoopSource>> ready;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            wakeup_.wait(lock, [this] { return stop_requested_ || woken_; });
            // Stop comes before signalled sources, whose flags stay set. Clearing the request
            // allows another run, and a stop made beforehand ends that run at once.
            if (stop_requested_) {
                stop_requested_ = false;
                return;
            }
            woken_ = false;
            for (auto& source : sources_) {
                // The flag is cleared before the source performs, so a signal arriving during
                // perform leads to another pass.
                if (source->signalled_.exchange(false, std::memory_order_acq_rel)) {
                    ready.push_back(source);
                }
            }
        }
        for (auto& source : ready) {
            source->perform_();
        }
        ready.clear();
    }
}

}  // namespace QD::Platform
