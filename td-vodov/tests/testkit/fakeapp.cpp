/*
 * Gives a test the app's side of a line-based JSON channel over a loopback TCP socket. The
 * constructor starts listening; accept must succeed before anything can be sent or read. Received
 * bytes gather in buffer_, from which readLine cuts lines; readMessage parses them, and waitFor
 * and waitClosed build on those two, storing passed-over messages in skipped_. Waits on a socket
 * go through waitReady with a deadline, and ended_ records that reading met the end of the stream.
 */
#include "fakeapp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace QD::Testkit {

namespace {

using Clock = std::chrono::steady_clock;

// Waits until `fd` has `events` or the deadline passes.
bool waitReady(int fd, short events, Clock::time_point deadline) {
    // The deadline stays fixed across passes, so a poll interrupted by a signal resumes with the
    // time that is left.
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Zero left still allows one poll that does not block, so data already there is found even
        // with a time-out of 0.
        if (left.count() < 0) {
            return false;
        }
        pollfd entry{fd, events, 0};
        const int n = ::poll(&entry, 1, static_cast<int>(left.count()));
        // poll also reports hang-ups and errors this way; the send or recv that follows then tells
        // which it was.
        if (n > 0) {
            return true;
        }
        if (n < 0 && errno != EINTR) {
            return false;
        }
        if (n == 0 && left.count() == 0) {
            return false;
        }
    }
}

}  // namespace

FakeApp::FakeApp() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ == -1) {
        throw std::system_error(errno, std::generic_category(), "socket");
    }
    // The zeroed port asks the kernel for a free one, which getsockname reads back below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Saved first, since close may overwrite errno.
        const int error = errno;
        ::close(listener_);
        throw std::system_error(error, std::generic_category(), "listen");
    }
    port_ = ntohs(address.sin_port);
}

FakeApp::~FakeApp() {
    closeConnection();
    stopListening();
}

bool FakeApp::accept(std::chrono::milliseconds timeout) {
    // The old connection goes before the wait, so a time-out leaves the app unconnected.
    closeConnection();
    if (listener_ == -1 || !waitReady(listener_, POLLIN, Clock::now() + timeout)) {
        return false;
    }
    connection_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    // Leftover bytes and the end mark belong to the previous connection. skipped_ is not cleared
    // and keeps growing across connections.
    buffer_.clear();
    ended_ = false;
    return connection_ != -1;
}

void FakeApp::stopListening() {
    if (listener_ != -1) {
        ::close(listener_);
        listener_ = -1;
    }
}

bool FakeApp::write(std::string_view bytes) {
    while (!bytes.empty()) {
        // send may take part of the bytes, hence the loop. MSG_NOSIGNAL turns a broken connection
        // into an error instead of a SIGPIPE that would end the test process.
        const ssize_t n = ::send(connection_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool FakeApp::sendCommand(std::string_view name, const nlohmann::json& args) {
    // dump without an indent escapes line feeds inside strings, so one message is exactly one
    // line.
    const nlohmann::json message{{"cmd", name}, {"args", args}};
    return write(message.dump() + "\n");
}

std::size_t FakeApp::floodWithoutReading(std::string_view chunk, std::size_t limit,
                                         std::chrono::milliseconds patience) {
    // With little room on this side, the peer's own writes back up after few bytes.
    const int small = 4096;
    ::setsockopt(connection_, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    std::size_t written = 0;
    std::size_t offset = 0;
    while (written < limit) {
        // The patience starts anew on each pass, so it bounds a stall and not the whole flood.
        if (!waitReady(connection_, POLLOUT, Clock::now() + patience)) {
            break;
        }
        const ssize_t n = ::send(connection_, chunk.data() + offset, chunk.size() - offset,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            break;
        }
        written += static_cast<std::size_t>(n);
        // A partial send resumes inside the chunk, so the repeated text stays in step. The chunk
        // must not be empty, and the total may pass the limit by less than one chunk.
        offset = (offset + static_cast<std::size_t>(n)) % chunk.size();
    }
    return written;
}

std::optional<std::string> FakeApp::readLine(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Buffered lines are served before the socket is looked at, so lines received ahead of the
        // end can still be read afterwards.
        const std::size_t end = buffer_.find('\n');
        if (end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return line;
        }
        if (ended_ || connection_ == -1 || !waitReady(connection_, POLLIN, deadline)) {
            return std::nullopt;
        }
        char chunk[4096];
        const ssize_t n = ::recv(connection_, chunk, sizeof(chunk), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero is an orderly close, and a read error counts as the end too. An unfinished last
        // line stays in buffer_ and is not returned.
        if (n <= 0) {
            ended_ = true;
            return std::nullopt;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

std::optional<nlohmann::json> FakeApp::readMessage(std::chrono::milliseconds timeout) {
    auto line = readLine(timeout);
    if (!line) {
        return std::nullopt;
    }
    // A line that is not JSON throws here, whereas waitClosed tolerates it.
    return nlohmann::json::parse(*line);
}

std::optional<nlohmann::json> FakeApp::waitFor(std::string_view name, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        auto message = readMessage(left);
        if (!message) {
            return std::nullopt;
        }
        // A message without "cmd" compares as an empty name and is set aside.
        if (message->value("cmd", "") == name) {
            return message;
        }
        skipped_.push_back(std::move(*message));
    }
}

bool FakeApp::waitClosed(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!ended_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        auto line = readLine(left);
        if (line) {
            // The non-throwing parse stores a malformed line as a discarded value, so the wait for
            // the close goes on.
            skipped_.push_back(nlohmann::json::parse(*line, nullptr, false));
        } else if (!ended_) {
            // No line and no end of stream means that the time ran out.
            return false;
        }
    }
    return true;
}

void FakeApp::closeConnection() {
    if (connection_ != -1) {
        ::close(connection_);
        connection_ = -1;
    }
}

}  // namespace QD::Testkit
