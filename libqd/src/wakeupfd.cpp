#include "qd/wakeupfd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace QD {

WakeupFD::WakeupFD() {
    int fds[2];
    // Close-on-exec too: a child process has no use for the pipe, and an inherited write end
    // would keep it open after this process has closed it.
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        throw std::runtime_error("WakeupFD: failed to create pipe");
    }
    read_fd_ = fds[0];
    write_fd_ = fds[1];
}

WakeupFD::~WakeupFD() { close(); }

WakeupFD& WakeupFD::operator=(WakeupFD&& other) noexcept {
    if (this != &other) {
        close();
        read_fd_ = std::exchange(other.read_fd_, -1);
        write_fd_ = std::exchange(other.write_fd_, -1);
    }
    return *this;
}

void WakeupFD::close() noexcept {
    if (write_fd_ != -1) {
        ::close(write_fd_);
        write_fd_ = -1;
    }
    if (read_fd_ != -1) {
        ::close(read_fd_);
        read_fd_ = -1;
    }
}

void WakeupFD::wake() const noexcept {
    const std::uint64_t one = 1;
    // A full pipe fails the write; the wake-ups already in it end the wait just as well.
    [[maybe_unused]] const ssize_t written = ::write(write_fd_, &one, sizeof(one));
}

void WakeupFD::drain() const noexcept {
    std::uint64_t value;
    while (::read(read_fd_, &value, sizeof(value)) > 0) {
    }
}

}  // namespace QD
