#pragma once

#include <utility>

namespace QD {

// A non-blocking self-pipe that ends a poll() wait from another thread: poll the read end for
// readability, call wake() to end the wait and drain() once it has ended. A wake-up is one 8-byte
// write; wake-ups that arrive while the pipe is full are dropped, since a wake-up is pending then.
class WakeupFD {
public:
    // Throws std::runtime_error "WakeupFD: failed to create pipe".
    WakeupFD();
    ~WakeupFD();

    WakeupFD(const WakeupFD&) = delete;
    WakeupFD& operator=(const WakeupFD&) = delete;
    WakeupFD(WakeupFD&& other) noexcept
        : read_fd_(std::exchange(other.read_fd_, -1)), write_fd_(std::exchange(other.write_fd_, -1)) {}
    WakeupFD& operator=(WakeupFD&& other) noexcept;

    int readFd() const noexcept { return read_fd_; }
    int writeFd() const noexcept { return write_fd_; }

    // Writes one wake-up. Safe from any thread and from a signal handler.
    void wake() const noexcept;
    // Reads until the pipe is empty.
    void drain() const noexcept;

private:
    void close() noexcept;

    int read_fd_ = -1;
    int write_fd_ = -1;
};

}  // namespace QD
