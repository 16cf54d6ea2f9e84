/*
 * Lets I/O threads hand jobs to worker threads and still finish them in order on the thread that
 * deferred them. Each I/O thread has its own Pass: defer() stores jobs there, publish() offers
 * them in batches, and finishPass() runs what was not taken, waits for the rest and calls finish()
 * on each. A pass's job list belongs to its thread alone, while the offered queues and the
 * counters are shared under mutex_.
 */
#include "tindrel/engine/cryptoworkers.h"

#include <pthread.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace QD {

CryptoWorkers::CryptoWorkers(std::shared_ptr<IOThreadSet> threads, unsigned workers)
    : io_threads_(std::move(threads)),
      pass_count_(io_threads_->threadCount()),
      passes_(std::make_unique<Pass[]>(pass_count_)) {
    if (workers == 0) {
        return;
    }
    try {
        io_threads_->setPassEnd([this] { finishPass(); });
    } catch (const std::logic_error&) {
        return;  // the threads run already: no pass end to finish jobs at, so no workers
    }
    for (unsigned i = 0; i < workers; ++i) {
        workers_.emplace_back([this, i] {
            const std::string name = "td-crypto-" + std::to_string(i);
            ::pthread_setname_np(::pthread_self(), name.c_str());
            work();
        });
    }
}

CryptoWorkers::~CryptoWorkers() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock, so that a worker cannot miss the wake-up between its check and its
        // wait. Workers look at the flag only once no offered job is left.
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) {
        worker.join();
    }
    if (!workers_.empty()) {
        io_threads_->setPassEnd({});
    }
}

unsigned CryptoWorkers::defaultWorkers() noexcept {
    const unsigned cores = std::thread::hardware_concurrency();
    // hardware_concurrency() may return 0, which becomes 1 here; 6 cores give 3 workers and 16
    // give 4.
    return std::clamp(cores / 2, 1u, 4u);
}

bool CryptoWorkers::canDefer() const noexcept { return !workers_.empty() && io_threads_->isOwnThread(); }

void CryptoWorkers::defer(std::unique_ptr<Job> job) {
    // Thread ids count from 1. The slot is used without a lock, so callers must be on one of the
    // I/O threads, as canDefer() tests.
    Pass& pass = passes_[IOThreadSet::thread_id_ - 1];
    pass.jobs.push_back(std::move(job));
    if (pass.jobs.size() - pass.published >= kPublishBatch) {
        publish(pass);
    }
    // A long pass does not hold its frames back, nor their memory, until its end.
    if (pass.jobs.size() >= kMaxPassJobs && !pass.finishing) {
        finishPass();
    }
}

void CryptoWorkers::publish(Pass& pass) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        for (std::size_t i = pass.published; i < pass.jobs.size(); ++i) {
            // Workers get plain pointers; pass.jobs keeps ownership until finishPass() has seen
            // done_.
            pass.offered.push_back(pass.jobs[i].get());
        }
        offered_ += pass.jobs.size() - pass.published;
        wake = idle_ > 0;
    }
    pass.published = pass.jobs.size();
    if (wake) {
        wake_.notify_one();
    }
}

void CryptoWorkers::run(Job& job) noexcept {
    job.run();
    // The release store pairs with the acquire load in finishPass(), making the job's results
    // visible there. The owner may destroy the job right after it, so nothing may touch the job
    // from here on.
    job.done_.store(true, std::memory_order_release);
}

CryptoWorkers::Job* CryptoWorkers::takeLocked() {
    if (offered_ == 0) {
        return nullptr;
    }
    // Takes turns among the passes so that one busy thread cannot starve the others. With 4
    // passes, next_pass_ 2 and pass 2 empty, a job from pass 3 sets next_pass_ to (2 + 1 + 1) % 4
    // = 0.
    for (std::size_t n = 0; n < pass_count_; ++n) {
        Pass& pass = passes_[(next_pass_ + n) % pass_count_];
        if (!pass.offered.empty()) {
            Job* job = pass.offered.front();
            pass.offered.pop_front();
            --offered_;
            next_pass_ = (next_pass_ + n + 1) % pass_count_;
            return job;
        }
    }
    return nullptr;
}

void CryptoWorkers::finishPass() {
    if (!io_threads_->isOwnThread()) {
        return;
    }
    Pass& pass = passes_[IOThreadSet::thread_id_ - 1];
    // A finish() that defers more jobs must not start a nested run; the loop below picks those
    // jobs up.
    if (pass.finishing) {
        return;
    }
    pass.finishing = true;
    std::vector<std::unique_ptr<Job>> jobs;
    const auto runAll = [&] {
        // Back from the offer: what no worker has taken runs here, now.
        std::deque<Job*> untaken;
        {
            std::lock_guard lock(mutex_);
            untaken.swap(pass.offered);
            offered_ -= untaken.size();
        }
        for (Job* job : untaken) {
            run(*job);
        }
        // Jobs from published onwards were never offered, so no worker can hold them.
        for (std::size_t i = pass.published; i < pass.jobs.size(); ++i) {
            run(*pass.jobs[i]);
        }
        // Moved out before any finish() runs, so jobs deferred from there go into an empty list
        // and do not disturb the iteration.
        jobs.swap(pass.jobs);
        pass.published = 0;
        // Only jobs that workers are running now are left.
        for (const std::unique_ptr<Job>& job : jobs) {
            while (!job->done_.load(std::memory_order_acquire)) {
                std::this_thread::yield();
            }
        }
    };
    try {
        while (!pass.jobs.empty()) {
            runAll();
            for (std::unique_ptr<Job>& job : jobs) {
                job->finish();
                job.reset();
            }
            jobs.clear();
        }
    } catch (...) {
        // A critical error on the way out of the thread: what is left is dropped once it has run.
        jobs.clear();
        runAll();
        jobs.clear();
        pass.finishing = false;
        throw;
    }
    pass.finishing = false;
}

void CryptoWorkers::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        Job* job = takeLocked();
        if (job == nullptr) {
            if (stopping_) {
                return;
            }
            ++idle_;
            wake_.wait(lock);
            --idle_;
            continue;
        }
        // More than this one worker can take soon: another helps.
        if (offered_ >= kPublishBatch && idle_ > 0) {
            wake_.notify_one();
        }
        // The job runs unlocked, so that other workers and the I/O threads can go on using the
        // queues.
        lock.unlock();
        run(*job);
        lock.lock();
    }
}

}  // namespace QD
