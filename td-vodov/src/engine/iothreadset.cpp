#include "tindrel/engine/iothreadset.h"

#include <poll.h>
#include <pthread.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "qd/eventloop.h"
#include "qd/log.h"

namespace QD {

namespace {

// What poll reports for `fd` right now, without waiting.
short pendingEvents(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0 ? entry.revents : 0;
}

void dropDescriptor(pollfd& entry, std::uint32_t index, short events) {
    QD_LOG(Log::Error, "Dropping FD {} in thread {}: poll reported events {:#x} without data",
           entry.fd, index, static_cast<unsigned>(static_cast<unsigned short>(events)));
    entry.fd = -1;  // poll ignores negative descriptors
}

}  // namespace

IOThreadSet::IOThreadSet(std::uint32_t threadCount, EventLoop* loop) : loop_(loop) {
    if (threadCount == 0) {
        throw std::invalid_argument("IOThreadSet needs at least one thread");
    }
    threads_.reserve(threadCount);
    for (std::uint32_t i = 0; i < threadCount; ++i) {
        threads_.emplace_back();
    }
}

IOThreadSet::~IOThreadSet() { stopThreads(); }

void IOThreadSet::addFileDescriptor(int fd, Handler readable, Handler beforePoll, bool advance) {
    std::lock_guard lock(control_mutex_);
    for (const IOThread& thread : threads_) {
        if (thread.thread.joinable()) {
            throw std::logic_error("IOThreadSet: descriptors are registered before the threads start");
        }
    }
    const auto count = static_cast<std::uint32_t>(threads_.size());
    const std::uint32_t index = next_thread_ % count;
    if (!beforePoll) {
        beforePoll = [] {};
    }
    fds_.push_back(FileDescriptor{fd, index, std::move(readable), std::move(beforePoll)});
    if (index > highest_thread_) {
        highest_thread_ = index;
    }
    if (advance) {
        next_thread_ = index + 1 >= count ? 0 : index + 1;
    }
}

void IOThreadSet::removeFileDescriptor(int fd) {
    std::lock_guard lock(control_mutex_);
    for (const IOThread& thread : threads_) {
        if (thread.thread.joinable()) {
            throw std::logic_error("IOThreadSet: descriptors are removed only while no thread runs");
        }
    }
    std::erase_if(fds_, [fd](const FileDescriptor& entry) { return entry.fd == fd; });
}

void IOThreadSet::startThreads() {
    std::lock_guard lock(control_mutex_);
    for (std::uint32_t i = 0; i <= highest_thread_ && i < threads_.size(); ++i) {
        IOThread& thread = threads_[i];
        if (thread.thread.joinable()) {
            continue;
        }
        QD_LOG(Log::Info, "Creating thread {}", i);
        thread.thread = std::thread(&IOThreadSet::ioThread, this, i);
    }
}

void IOThreadSet::stopThreads() {
    std::lock_guard lock(control_mutex_);
    for (IOThread& thread : threads_) {
        if (!thread.thread.joinable()) {
            continue;
        }
        thread.wakeup.wake();
        thread.thread.join();
        // A thread that ended on a critical error left its wake-up unread; a later start must not
        // see it.
        thread.wakeup.drain();
    }
}

bool IOThreadSet::running() const {
    std::lock_guard lock(control_mutex_);
    for (const IOThread& thread : threads_) {
        if (thread.thread.joinable()) {
            return true;
        }
    }
    return false;
}

std::uint32_t IOThreadSet::ioThreadId() const {
    if (thread_id_ == 0) {
        QD_LOG(Log::Critical, "ioThreadId() called outside of packet thread");
        // Reached only when the log threshold is below Critical.
        throw Log::CriticalError{"ioThreadId() called outside of packet thread"};
    }
    return thread_id_ - 1;
}

int IOThreadSet::threadOf(int fd) const {
    std::lock_guard lock(control_mutex_);
    for (const FileDescriptor& entry : fds_) {
        if (entry.fd == fd) {
            return static_cast<int>(entry.thread_index);
        }
    }
    return -1;
}

void IOThreadSet::ioThread(std::uint32_t index) {
    thread_id_ = index + 1;
    current_set_ = this;
    // Named for diagnostics and for measuring each thread's CPU time from outside.
    const std::string name = "td-io-" + std::to_string(index);
    ::pthread_setname_np(::pthread_self(), name.c_str());
    IOThread& self = threads_[index];
    try {
        // Built once: this thread's descriptors in registration order, the wake-up pipe last.
        std::vector<pollfd> pollSet;
        std::vector<const FileDescriptor*> served;
        for (const FileDescriptor& entry : fds_) {
            if (entry.thread_index == index) {
                QD_LOG(Log::Debug, "Polling FD {} in thread {}", entry.fd, index);
                pollSet.push_back(pollfd{entry.fd, POLLIN, 0});
                served.push_back(&entry);
            }
        }
        pollSet.push_back(pollfd{self.wakeup.readFd(), POLLIN, 0});
        for (;;) {
            // Every registration's: a handler on this thread may have filled another
            // descriptor's batch.
            for (const FileDescriptor& entry : fds_) {
                entry.before_poll();
            }
            ::poll(pollSet.data(), pollSet.size(), -1);
            if (pollSet.back().revents & POLLIN) {
                break;
            }
            for (std::size_t i = 0; i < served.size(); ++i) {
                const short events = pollSet[i].revents;
                if (events & POLLIN) {
                    served[i]->readable();
                } else if (events & POLLNVAL) {
                    // Not an open descriptor: poll would report it again at once, forever.
                    dropDescriptor(pollSet[i], index, events);
                } else if (events & (POLLERR | POLLHUP)) {
                    // The handler's read may take the condition away (a pending socket error does
                    // go); one that stays would be reported again at once, forever.
                    served[i]->readable();
                    const short after = pendingEvents(pollSet[i].fd);
                    if ((after & (POLLERR | POLLHUP | POLLNVAL)) && !(after & POLLIN)) {
                        dropDescriptor(pollSet[i], index, after);
                    }
                }
            }
        }
        self.wakeup.drain();
        current_set_ = nullptr;
    } catch (const Log::CriticalError& error) {
        current_set_ = nullptr;
        EventLoop& loop = loop_ != nullptr ? *loop_ : EventLoop::instance();
        self.critical_job = loop.postEvent([error]() { throw error; });
    }
}

}  // namespace QD
