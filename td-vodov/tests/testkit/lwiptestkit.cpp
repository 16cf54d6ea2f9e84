/*
 * Gives tests bounded event-loop waits, repeatable data, socket I/O with a deadline, a log capture
 * through a temporary file and a TCP server inside the lwIP stack. The server is entered from two
 * sides: test threads call its public methods, and lwIP calls its static callbacks. The core lock
 * covers the connection, reading_ and held_, while mutex_ covers the data and state that waitFor()
 * sleeps on. Where both are needed, the core lock is taken before mutex_, and keeping that order
 * prevents a deadlock.
 */
#include "testkit/lwiptestkit.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "qd/eventloop.h"
#include "qd/log.h"
#include "qd/socket.h"
#include "testkit/testnode.h"
#include "tindrel/engine/lwipinterface.h"

namespace QD::TestKit {

namespace {

// Clamped at zero because poll() takes a negative timeout as no limit. With 0, poll() still
// reports a socket that is ready at that moment.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

}  // namespace

bool runLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    return Testkit::runUntil(EventLoop::instance(), done, timeout);
}

void runLoopFor(std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    // The extra second leaves the predicate, not the timeout, to end the wait.
    runLoopUntil([&] { return std::chrono::steady_clock::now() >= end; }, duration + 1s);
}

void passStackThread() {
    struct Waiter {
        std::mutex mutex;
        std::condition_variable cond;
        bool done = false;
    } waiter;
    // The stack thread takes its queue in order, so once this callback has run, the work posted
    // before it has been handled.
    const err_t result = tcpip_callback(
        [](void* arg) {
            auto* w = static_cast<Waiter*>(arg);
            std::lock_guard lock(w->mutex);
            w->done = true;
            w->cond.notify_one();
        },
        &waiter);
    if (result != ERR_OK) {
        return;
    }
    std::unique_lock lock(waiter.mutex);
    waiter.cond.wait_for(lock, kWait, [&] { return waiter.done; });
}

int threadCount() {
    int count = 0;
    // Linux keeps one directory here per thread of the process, so the calling thread is counted
    // too.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

LogCapture::LogCapture() {
    // mkdtemp() overwrites the X characters in place, so this has to be a writable array. The
    // unique directory keeps test processes out of each other's logs.
    char pattern[] = "/tmp/tindrel-log-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::abort();
    }
    dir_ = pattern;
    Log::init("td-vodov", Log::Debug, false, dir_.string());
}

LogCapture::~LogCapture() {
    {
        // The stream is closed under the log mutex so that no thread is in the middle of a line,
        // and before its directory is removed.
        std::lock_guard lock(Log::log_mutex);
        Log::log_stream.close();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::vector<std::string> LogCapture::messages(const std::string& priority) const {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "td-vodov.log");
    const std::string marker = "<" + priority + ">: ";
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find(marker);
        if (at != std::string::npos) {
            out.push_back(line.substr(at + marker.size()));
        }
    }
    return out;
}

// The output depends only on size and seed, so both ends of a test can produce it separately. With
// the same seed, a shorter pattern is a prefix of a longer one.
std::string pattern(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    std::uint32_t state = 0x9E3779B9u ^ (seed * 0x85EBCA6Bu) ^ 1u;
    for (std::size_t i = 0; i < size; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        out[i] = static_cast<char>(state & 0xFF);
    }
    return out;
}

// One deadline covers all partial sends. After false, some leading part of the data may already
// have been sent; empty data succeeds without touching the socket.
bool writeAll(int fd, const std::string& data, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t done = 0;
    while (done < data.size()) {
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, remainingMs(deadline));
        if (ready == 0) {
            return false;
        }
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        const ssize_t sent =
            ::send(fd, data.data() + done, data.size() - done, MSG_DONTWAIT | kSendFlags);
        if (sent < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

// True means that the peer ended its stream; on false, out still holds what arrived before. A
// small chunk with a pause makes a slow reader: 1000 bytes per 1 ms is at most about 1 MB/s. The
// chunk must not be zero, since a read of no bytes returns 0 and looks like the end.
bool readToEnd(int fd, std::string& out, std::chrono::milliseconds timeout, std::size_t chunk,
               std::chrono::microseconds pause) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<char> buffer(chunk);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, remainingMs(deadline));
        if (ready == 0) {
            return false;
        }
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got == 0) {
            return true;
        }
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                continue;
            }
            return false;
        }
        out.append(buffer.data(), static_cast<std::size_t>(got));
        if (pause.count() > 0) {
            std::this_thread::sleep_for(pause);
        }
    }
}

LWIPTestServer::LWIPTestServer(const IPv6Address& address, std::uint16_t port) {
    const ip_addr_t local = LWIPInterface::toLWIPAddress(address);
    LWIPCoreLock core;
    struct tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V6);
    if (pcb == nullptr || tcp_bind(pcb, &local, port) != ERR_OK) {
        std::abort();
    }
    // tcp_listen() frees the pcb it is given and returns another, so only listener_ may be used
    // from here. The core lock is held until the callback is set, so no connection arrives before
    // that.
    listener_ = tcp_listen(pcb);
    if (listener_ == nullptr) {
        std::abort();
    }
    tcp_arg(listener_, this);
    tcp_accept(listener_, &LWIPTestServer::acceptCallback);
}

LWIPTestServer::~LWIPTestServer() {
    LWIPCoreLock core;
    if (pcb_ != nullptr) {
        // Detaching comes first because tcp_abort() calls the error callback, which would
        // otherwise run on this object while it is being destroyed.
        detach();
        tcp_abort(pcb_);
        pcb_ = nullptr;
    }
    if (listener_ != nullptr) {
        tcp_arg(listener_, nullptr);
        tcp_accept(listener_, nullptr);
        tcp_close(listener_);
    }
}

LWIPTestServer::State LWIPTestServer::state() {
    std::lock_guard lock(mutex_);
    return state_;
}

std::string LWIPTestServer::received() {
    std::lock_guard lock(mutex_);
    return received_;
}

std::size_t LWIPTestServer::peerWindow() {
    LWIPCoreLock core;
    return pcb_ != nullptr ? pcb_->snd_wnd : 0;
}

bool LWIPTestServer::finAcknowledged() {
    LWIPCoreLock core;
    // These states mean that the peer acknowledged our FIN. If the peer closed first, the
    // connection is gone after that acknowledgment and the answer is false; closed_in_order tells
    // of that case.
    return pcb_ != nullptr && (pcb_->state == FIN_WAIT_2 || pcb_->state == TIME_WAIT);
}

bool LWIPTestServer::waitFor(const std::function<bool(const State&)>& done,
                             std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate runs with mutex_ held, so it must use its argument; calling state() or
    // received() from it would lock mutex_ again.
    return cond_.wait_for(lock, timeout, [&] { return done(state_); });
}

void LWIPTestServer::send(std::string data, bool then_shutdown) {
    LWIPCoreLock core;
    {
        // This scope ends before pump(), which locks mutex_ itself. A later call also replaces the
        // shutdown request of an earlier one that is still pending.
        std::lock_guard lock(mutex_);
        to_send_ += data;
        shutdown_after_send_ = then_shutdown;
    }
    pump();
}

void LWIPTestServer::setReading(bool reading) {
    LWIPCoreLock core;
    reading_ = reading;
    if (reading_ && pcb_ != nullptr) {
        // Bytes taken while not reading were never credited to the receive window. tcp_recved()
        // takes 16 bits, so 100000 held bytes are credited as 65535 and then 34465.
        while (held_ > 0) {
            const std::size_t part = std::min<std::size_t>(held_, 0xFFFF);
            tcp_recved(pcb_, static_cast<u16_t>(part));
            held_ -= part;
        }
    }
}

void LWIPTestServer::shutdownSending() {
    LWIPCoreLock core;
    if (pcb_ != nullptr) {
        tcp_shutdown(pcb_, 0, 1);
    }
}

void LWIPTestServer::close() {
    LWIPCoreLock core;
    if (pcb_ != nullptr) {
        detach();
        tcp_close(pcb_);
        pcb_ = nullptr;
    }
}

void LWIPTestServer::abort() {
    LWIPCoreLock core;
    if (pcb_ != nullptr) {
        detach();
        tcp_abort(pcb_);
        pcb_ = nullptr;
    }
}

void LWIPTestServer::detach() {
    tcp_arg(pcb_, nullptr);
    tcp_err(pcb_, nullptr);
    tcp_recv(pcb_, nullptr);
    tcp_sent(pcb_, nullptr);
}

// Call with the core lock held and mutex_ free. Writes what fits into the send buffer; with 100000
// bytes waiting and 30000 free it stops after 30000, and sentCallback() continues once the peer
// acknowledges some.
void LWIPTestServer::pump() {
    std::lock_guard lock(mutex_);
    if (pcb_ == nullptr) {
        return;
    }
    while (send_offset_ < to_send_.size()) {
        const std::size_t space = tcp_sndbuf(pcb_);
        const std::size_t n = std::min({space, to_send_.size() - send_offset_, std::size_t{0xFFFF}});
        // lwIP must copy the bytes because a later send() can reallocate to_send_.
        if (n == 0 || tcp_write(pcb_, to_send_.data() + send_offset_, static_cast<u16_t>(n),
                                TCP_WRITE_FLAG_COPY) != ERR_OK) {
            break;
        }
        send_offset_ += n;
    }
    tcp_output(pcb_);
    // Here all_sent means handed to lwIP, while unacknowledged below also includes bytes not yet
    // written.
    state_.all_sent = send_offset_ == to_send_.size();
    if (state_.all_sent && shutdown_after_send_) {
        shutdown_after_send_ = false;
        tcp_shutdown(pcb_, 0, 1);
    }
    state_.unacknowledged = to_send_.size() - acknowledged_;
    cond_.notify_all();
}

err_t LWIPTestServer::acceptCallback(void* arg, struct tcp_pcb* pcb, err_t err) {
    auto* self = static_cast<LWIPTestServer*>(arg);
    if (self == nullptr || pcb == nullptr || err != ERR_OK) {
        return ERR_VAL;
    }
    if (self->pcb_ != nullptr) {
        // One connection is served at a time. ERR_ABRT tells lwIP that the pcb was freed here and
        // must not be touched again.
        tcp_abort(pcb);
        return ERR_ABRT;
    }
    self->pcb_ = pcb;
    tcp_arg(pcb, self);
    tcp_err(pcb, &LWIPTestServer::errorCallback);
    tcp_recv(pcb, &LWIPTestServer::recvCallback);
    tcp_sent(pcb, &LWIPTestServer::sentCallback);
    std::lock_guard lock(self->mutex_);
    self->state_.accepted = true;
    self->cond_.notify_all();
    return ERR_OK;
}

err_t LWIPTestServer::recvCallback(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t /*err*/) {
    auto* self = static_cast<LWIPTestServer*>(arg);
    // A null pbuf is the peer's FIN; the sending direction stays open.
    if (p == nullptr) {
        std::lock_guard lock(self->mutex_);
        self->state_.received_eof = true;
        self->cond_.notify_all();
        return ERR_OK;
    }
    {
        std::lock_guard lock(self->mutex_);
        const std::size_t at = self->received_.size();
        self->received_.resize(at + p->tot_len);
        // The data may be spread over a chain of pbufs; tot_len covers the whole chain and this
        // call flattens it.
        pbuf_copy_partial(p, self->received_.data() + at, p->tot_len, 0);
        self->state_.received_bytes = self->received_.size();
        self->cond_.notify_all();
    }
    if (self->reading_) {
        tcp_recved(pcb, p->tot_len);
    } else {
        self->held_ += p->tot_len;
    }
    // Returning ERR_OK means that the callback has taken over the pbuf, so it is freed here.
    pbuf_free(p);
    return ERR_OK;
}

err_t LWIPTestServer::sentCallback(void* arg, struct tcp_pcb* /*pcb*/, u16_t len) {
    auto* self = static_cast<LWIPTestServer*>(arg);
    {
        std::lock_guard lock(self->mutex_);
        self->acknowledged_ += len;
    }
    self->pump();
    return ERR_OK;
}

void LWIPTestServer::errorCallback(void* arg, err_t err) {
    auto* self = static_cast<LWIPTestServer*>(arg);
    // lwIP has already freed the pcb when it reports an error, so the pointer is only cleared.
    self->pcb_ = nullptr;
    std::lock_guard lock(self->mutex_);
    // Both sides closed in order, or a real error.
    self->state_.closed_in_order = err == ERR_CLSD;
    self->state_.errored = err != ERR_CLSD;
    self->state_.error = err;
    self->cond_.notify_all();
}

}  // namespace QD::TestKit
