#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tindrel/engine/iothreadset.h"

namespace QD {

// Threads that seal and open frames for the packet threads of one I/O thread set, so that one
// peer's frames use more cores than the one thread that reads them. A packet thread defers the
// cryptography of each frame it handles during a pass as a job and offers its jobs to the workers
// in batches; workers take what they can while the pass goes on. At the end of the pass the packet
// thread takes back every job that no worker has taken and runs it itself, waits only for the
// jobs that workers are running at that moment, and then finishes its jobs on its own thread in
// the order in which it deferred them: sealed frames take their places on their roads, opened
// frames meet the replay window and are delivered, the connection tracker and the batches of the
// tunnel device and the transport see them in order, and nothing that a packet thread deferred is
// still open when it polls again. A worker that is slow to wake therefore never holds a pass up.
class CryptoWorkers {
public:
    // A frame's cryptography (run, on any thread, at most once) and what follows it (finish, on
    // the packet thread that deferred the job, after run, in order).
    class Job {
    public:
        virtual ~Job() = default;
        virtual void run() noexcept = 0;
        virtual void finish() = 0;

    private:
        friend class CryptoWorkers;
        std::atomic<bool> done_{false};
    };

    // Jobs a pass defers before its packet thread finishes them in the middle of the pass.
    static constexpr std::size_t kMaxPassJobs = 64;
    // Jobs handed to the workers at once; a pass with fewer left over runs them itself.
    static constexpr std::size_t kPublishBatch = 16;

    // `workers` threads (none: every frame is sealed and opened where it is sent or received) for
    // the packet threads of `threads`, whose pass end this installs; before the threads start.
    CryptoWorkers(std::shared_ptr<IOThreadSet> threads, unsigned workers);
    // The I/O threads have stopped: no job is waiting. Joins the workers.
    ~CryptoWorkers();
    CryptoWorkers(const CryptoWorkers&) = delete;
    CryptoWorkers& operator=(const CryptoWorkers&) = delete;

    // The number of workers that suits this machine: half its cores, at most 4.
    static unsigned defaultWorkers() noexcept;

    std::size_t workers() const noexcept { return workers_.size(); }
    // Whether the caller may defer: one of the set's packet threads, with workers to run the jobs.
    bool canDefer() const noexcept;
    // Only where canDefer: runs the job's cryptography on some thread and finishes it on this
    // one by the end of the pass.
    void defer(std::unique_ptr<Job> job);
    // The packet thread's pass end: runs and finishes every job that this thread deferred, also
    // those that finishing defers.
    void finishPass();

private:
    struct alignas(64) Pass {
        std::vector<std::unique_ptr<Job>> jobs;  // the packet thread's own
        std::size_t published = 0;               // the packet thread's own
        bool finishing = false;                  // the packet thread's own
        std::deque<Job*> offered;                // mutex_; offered to the workers, not yet taken
    };

    void work();
    void publish(Pass& pass);
    // With mutex_: a job offered by any pass, taken; null when none is.
    Job* takeLocked();
    static void run(Job& job) noexcept;

    std::shared_ptr<IOThreadSet> io_threads_;
    std::size_t pass_count_;
    std::unique_ptr<Pass[]> passes_;  // one per packet thread
    std::mutex mutex_;
    std::condition_variable wake_;
    std::size_t offered_ = 0;   // mutex_; jobs in all passes' offers
    std::size_t next_pass_ = 0; // mutex_; where workers look first
    unsigned idle_ = 0;         // mutex_
    bool stopping_ = false;     // mutex_
    std::vector<std::thread> workers_;
};

}  // namespace QD
