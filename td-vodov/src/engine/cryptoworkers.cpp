#include "tindrel/engine/cryptoworkers.h"

#include <pthread.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace QD {

CryptoWorkers::CryptoWorkers(std::shared_ptr<IOThreadSet> threads, unsigned workers)
    : io_threads_(std::move(threads)), passes_(std::make_unique<Pass[]>(io_threads_->threadCount())) {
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
    return std::clamp(cores / 2, 1u, 4u);
}

bool CryptoWorkers::canDefer() const noexcept { return !workers_.empty() && io_threads_->isOwnThread(); }

void CryptoWorkers::defer(std::unique_ptr<Job> job) {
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
    if (pass.published == pass.jobs.size()) {
        return;
    }
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        for (std::size_t i = pass.published; i < pass.jobs.size(); ++i) {
            waiting_.push_back(pass.jobs[i].get());
        }
        wake = idle_ > 0;
    }
    pass.published = pass.jobs.size();
    if (wake) {
        wake_.notify_all();
    }
}

void CryptoWorkers::run(Job& job) noexcept {
    job.run();
    job.done_.store(true, std::memory_order_release);
}

bool CryptoWorkers::runOne() {
    Job* job = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (waiting_.empty()) {
            return false;
        }
        job = waiting_.front();
        waiting_.pop_front();
    }
    run(*job);
    return true;
}

void CryptoWorkers::finishPass() {
    if (!io_threads_->isOwnThread()) {
        return;
    }
    Pass& pass = passes_[IOThreadSet::thread_id_ - 1];
    if (pass.finishing) {
        return;
    }
    pass.finishing = true;
    std::vector<std::unique_ptr<Job>> jobs;
    try {
        while (!pass.jobs.empty()) {
            publish(pass);
            jobs.swap(pass.jobs);
            pass.published = 0;
            // Help with whatever waits, ours or another thread's, until ours have all run; then
            // wait for those that workers are running.
            for (const std::unique_ptr<Job>& job : jobs) {
                while (!job->done_.load(std::memory_order_acquire)) {
                    if (!runOne()) {
                        std::this_thread::yield();
                    }
                }
            }
            for (std::unique_ptr<Job>& job : jobs) {
                job->finish();
                job.reset();
            }
            jobs.clear();
        }
    } catch (...) {
        // A critical error on the way out of the thread: what is left is dropped once it has run.
        for (const std::unique_ptr<Job>& job : jobs) {
            while (job && !job->done_.load(std::memory_order_acquire)) {
                if (!runOne()) {
                    std::this_thread::yield();
                }
            }
        }
        publish(pass);
        for (const std::unique_ptr<Job>& job : pass.jobs) {
            while (!job->done_.load(std::memory_order_acquire)) {
                if (!runOne()) {
                    std::this_thread::yield();
                }
            }
        }
        pass.jobs.clear();
        pass.published = 0;
        pass.finishing = false;
        throw;
    }
    pass.finishing = false;
}

void CryptoWorkers::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        while (waiting_.empty() && !stopping_) {
            ++idle_;
            wake_.wait(lock);
            --idle_;
        }
        if (waiting_.empty()) {
            return;  // stopping
        }
        Job* job = waiting_.front();
        waiting_.pop_front();
        lock.unlock();
        run(*job);
        lock.lock();
    }
}

}  // namespace QD
