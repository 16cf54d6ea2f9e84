#include "tindrel/engine/lwiptcpconnection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>

#include "qd/eventloop.h"
#include "tindrel/engine/lwipinterface.h"

namespace QD {

namespace {

// tcp_recved takes a 16-bit count.
constexpr std::size_t kMaxRecved = 0xFFFF;
// Send-queue entries one read chunk may need (its segments, with room to spare), so that a write
// never fails for want of queue entries.
constexpr unsigned kQueueReserve = 8;
// The stack's poll callback, in its coarse ticks of 500 ms: retries bytes it refused for want of
// memory even when no acknowledgement comes to trigger a retry.
constexpr u8_t kPollInterval = 2;

void acknowledge(struct tcp_pcb* pcb, std::size_t count) {
    while (count > 0) {
        const std::size_t part = std::min(count, kMaxRecved);
        tcp_recved(pcb, static_cast<u16_t>(part));
        count -= part;
    }
}

void setNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, (flags == -1 ? 0 : flags) | O_NONBLOCK);
}

void setCloseOnExec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

}  // namespace

LWIPTCPConnection::LWIPTCPConnection(const Address& address, std::uint16_t port, Callback callback)
    : callback_(std::move(callback)) {
    const ip_addr_t remote = LWIPInterface::toLWIPAddress(address);
    err_t result = ERR_OK;
    {
        LWIPCoreLock core;
        pcb_ = tcp_new_ip_type(IP_GET_TYPE(&remote));
        if (pcb_ == nullptr) {
            throw std::runtime_error("Failed to create LWIP TCP connection");
        }
        tcp_arg(pcb_, this);
        tcp_err(pcb_, &LWIPTCPConnection::errorCallback);
        tcp_recv(pcb_, &LWIPTCPConnection::recvCallback);
        tcp_sent(pcb_, &LWIPTCPConnection::sentCallback);
        tcp_poll(pcb_, &LWIPTCPConnection::pollCallback, kPollInterval);
        result = tcp_connect(pcb_, &remote, port, &LWIPTCPConnection::connectedCallback);
        if (result != ERR_OK) {
            // Refused at once (no route, for one): the pcb never left this object.
            detachPcb();
            tcp_abort(pcb_);
            pcb_ = nullptr;
            std::lock_guard lock(mutex_);
            stack_closed_ = true;
        }
    }
    if (result != ERR_OK) {
        requestActions(kConnectFailed);
    }
}

LWIPTCPConnection::~LWIPTCPConnection() {
    if (deleted_flag_ != nullptr) {
        *deleted_flag_ = true;
    }
    {
        // Once this block has run, no callback of the stack runs or can reach this object.
        LWIPCoreLock core;
        if (pcb_ != nullptr) {
            detachPcb();
            tcp_abort(pcb_);
            pcb_ = nullptr;
        }
        carry_over_.clear();
    }
    std::vector<RAIIHolder<std::uint64_t>> holders;
    {
        std::lock_guard lock(mutex_);
        holders.swap(post_holders_);
    }
    holders.clear();  // cancels a job that has not run yet
    fd_holder_ = RAIIHolder<std::uint64_t>();
}

// ---- the stack's callbacks: core lock held, on the stack's thread or a thread feeding it ----

err_t LWIPTCPConnection::connectedCallback(void* arg, struct tcp_pcb* /*pcb*/, err_t err) {
    auto* self = static_cast<LWIPTCPConnection*>(arg);
    if (self == nullptr) {
        return ERR_OK;
    }
    try {
        return self->handleConnect(err == ERR_OK);
    } catch (...) {
        return self->abortFromCallback();
    }
}

void LWIPTCPConnection::errorCallback(void* arg, err_t err) {
    auto* self = static_cast<LWIPTCPConnection*>(arg);
    if (self == nullptr) {
        return;
    }
    try {
        self->connectionError(err);
    } catch (...) {
        // Nothing may unwind into the stack; the pcb is gone already.
    }
}

err_t LWIPTCPConnection::recvCallback(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t err) {
    auto* self = static_cast<LWIPTCPConnection*>(arg);
    err_t result = ERR_OK;
    if (self == nullptr) {
        if (p != nullptr) {
            tcp_recved(pcb, p->tot_len);
        }
    } else {
        try {
            result = self->recvTCP(p, err);
        } catch (...) {
            result = self->abortFromCallback();
        }
    }
    if (p != nullptr) {
        pbuf_free(p);
    }
    return result;
}

err_t LWIPTCPConnection::sentCallback(void* arg, struct tcp_pcb* /*pcb*/, u16_t /*len*/) {
    auto* self = static_cast<LWIPTCPConnection*>(arg);
    if (self == nullptr) {
        return ERR_OK;
    }
    try {
        self->sentTCP();
        return ERR_OK;
    } catch (...) {
        return self->abortFromCallback();
    }
}

err_t LWIPTCPConnection::pollCallback(void* arg, struct tcp_pcb* /*pcb*/) {
    auto* self = static_cast<LWIPTCPConnection*>(arg);
    if (self == nullptr) {
        return ERR_OK;
    }
    try {
        if (!self->carry_over_.empty()) {
            if (self->flushCarryOver() && self->pcb_ != nullptr) {
                tcp_output(self->pcb_);
            }
            self->refreshSendSpace();
        }
        return ERR_OK;
    } catch (...) {
        return self->abortFromCallback();
    }
}

err_t LWIPTCPConnection::abortFromCallback() noexcept {
    bool connected = false;
    try {
        if (pcb_ != nullptr) {
            detachPcb();
            tcp_abort(pcb_);
            pcb_ = nullptr;
        }
        carry_over_.clear();
        {
            std::lock_guard lock(mutex_);
            stack_closed_ = true;
            send_space_ = false;
            connected = connected_;
        }
        requestActions(connected ? kClose : kConnectFailed);
    } catch (...) {
    }
    return ERR_ABRT;
}

err_t LWIPTCPConnection::handleConnect(bool ok) {
    std::pair<Socket, Socket> pair;
    if (ok) {
        try {
            pair = Socket::socketPair(SOCK_STREAM);
        } catch (const std::exception&) {
            ok = false;
        }
    }
    if (!ok) {
        // Without a local socket the connection is of no use: reset it now.
        detachPcb();
        tcp_abort(pcb_);
        pcb_ = nullptr;
        {
            std::lock_guard lock(mutex_);
            stack_closed_ = true;
        }
        requestActions(kConnectFailed);
        return ERR_ABRT;
    }
    setCloseOnExec(pair.first.fd());
    setCloseOnExec(pair.second.fd());
    setNonBlocking(pair.first.fd());
    const bool space = sendSpace() > 0;
    {
        std::lock_guard lock(mutex_);
        socket_ = std::move(pair.first);
        user_end_ = std::move(pair.second);
        connected_ = true;
        send_space_ = space;
    }
    requestActions(kHandOver);
    return ERR_OK;
}

void LWIPTCPConnection::connectionError(err_t err) {
    // The stack has freed the pcb already.
    pcb_ = nullptr;
    carry_over_.clear();
    unsigned action = 0;
    {
        std::unique_lock lock(mutex_);
        stack_closed_ = true;
        send_space_ = false;
        if (!connected_) {
            action = kConnectFailed;
        } else if (err == ERR_CLSD) {
            // Both sides closed in order: what is queued still goes to the user, then its end of
            // stream.
            lwipFinished(lock);
            updateSocketEvents(lock);
        } else {
            action = kClose;  // reset, abort or timeout
        }
    }
    if (action != 0) {
        requestActions(action);
    }
}

err_t LWIPTCPConnection::recvTCP(struct pbuf* p, err_t err) {
    if (p == nullptr || err != ERR_OK) {
        // The peer's end of stream.
        bool both_closed = false;
        {
            std::unique_lock lock(mutex_);
            lwipFinished(lock);
            both_closed = socket_eof_;
        }
        if (both_closed && pcb_ != nullptr) {
            // Both directions are done. The stack may now free the pcb on its own (after its
            // time-wait) without telling anyone, so hand it over for good.
            detachPcb();
            if (tcp_close(pcb_) != ERR_OK) {
                tcp_abort(pcb_);
                pcb_ = nullptr;
                markStackClosed();
                return ERR_ABRT;
            }
            pcb_ = nullptr;
            markStackClosed();
        }
        return ERR_OK;
    }

    std::unique_lock lock(mutex_);
    if (!socket_.valid()) {
        return ERR_OK;  // not reachable while the pcb is attached
    }
    if (!queue_.empty() || lwip_eof_) {
        // Behind bytes still waiting: never ahead of them. Acknowledged once written.
        queuePbuf(p, 0, lock);
        updateSocketEvents(lock);
        return ERR_OK;
    }
    const int fd = socket_.fd();
    lock.unlock();

    // Only this thread (holding the core lock) appends to the queue, so it stays empty while the
    // bytes go straight to the socket.
    std::size_t written = 0;
    for (struct pbuf* q = p; q != nullptr; q = q->next) {
        if (q->len == 0) {
            continue;
        }
        ssize_t sent;
        do {
            sent = ::send(fd, q->payload, q->len, kSendFlags);
        } while (sent < 0 && errno == EINTR);
        if (sent == static_cast<ssize_t>(q->len)) {
            written += q->len;
            continue;
        }
        if (sent >= 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
            const std::size_t part = sent > 0 ? static_cast<std::size_t>(sent) : 0;
            written += part;
            lock.lock();
            queuePbuf(q, part, lock);
            updateSocketEvents(lock);
            lock.unlock();
            break;
        }
        // EPIPE: the user has closed its end; anything else: the socket is broken. Either way the
        // connection ends (a half-shut stack connection could be freed by the stack unnoticed).
        requestActions(kClose);
        return ERR_OK;
    }
    if (written > 0) {
        acknowledge(pcb_, written);
    }
    return ERR_OK;
}

void LWIPTCPConnection::sentTCP() {
    if (!carry_over_.empty()) {
        flushCarryOver();  // the stack sends what it took after this callback
    }
    refreshSendSpace();
}

// ---- event-loop thread ----

void LWIPTCPConnection::onSocketEvent(unsigned events) {
    bool close = false;
    if ((events & EventLoop::kError) != 0) {
        bool eof;
        bool stack_closed;
        {
            std::lock_guard lock(mutex_);
            eof = socket_eof_;
            stack_closed = stack_closed_;
        }
        if (eof || stack_closed) {
            closeConnections();
            return;
        }
        // The user's end hung up, perhaps with bytes still unread: forward them and find its end
        // of stream. Without send space the watch would report the hang-up on every pass, so it
        // is parked until the stack acknowledges data.
        close = readSocket() || sendQueuedBuffers();
        if (!close) {
            RAIIHolder<std::uint64_t> parked_watch;
            {
                std::lock_guard lock(mutex_);
                if (!socket_eof_ && !send_space_) {
                    parked_ = true;
                    socket_events_ = 0;
                    parked_watch = std::move(fd_holder_);
                }
            }
        }
    } else {
        if ((events & EventLoop::kRead) != 0) {
            close = readSocket();
        }
        if (!close && (events & EventLoop::kWrite) != 0) {
            close = sendQueuedBuffers();
        }
    }
    if (close) {
        closeConnections();
    }
}

bool LWIPTCPConnection::readSocket() {
    LWIPCoreLock core;
    if (pcb_ == nullptr || !socket_.valid()) {
        return false;
    }
    const int fd = socket_.fd();
    bool wrote = false;
    bool close = false;
    if (!carry_over_.empty()) {
        if (!flushCarryOver()) {
            refreshSendSpace();
            return false;
        }
        wrote = true;
    }
    for (;;) {
        const std::size_t space = sendSpace();
        if (space == 0) {
            break;
        }
        std::uint8_t buffer[kReadChunk];
        const ssize_t got = ::recv(fd, buffer, std::min(kReadChunk, space), 0);
        if (got > 0) {
            const err_t result = tcp_write(pcb_, buffer, static_cast<u16_t>(got), TCP_WRITE_FLAG_COPY);
            if (result == ERR_OK) {
                wrote = true;
                continue;
            }
            if (result == ERR_MEM) {
                // The stack is short of memory for now: keep the bytes and retry them when it
                // acknowledges data or at its next poll.
                carry_over_.assign(buffer, buffer + got);
                break;
            }
            close = true;
            break;
        }
        if (got == 0) {
            // The user shut down its sending direction: send our FIN, keep receiving.
            {
                std::unique_lock lock(mutex_);
                socket_eof_ = true;
                updateSocketEvents(lock);
            }
            if (tcp_shutdown(pcb_, 0, 1) != ERR_OK) {
                close = true;
            }
            wrote = true;
            break;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            close = true;
        }
        break;
    }
    if (wrote && !close && pcb_ != nullptr) {
        tcp_output(pcb_);
    }
    refreshSendSpace();
    return close;
}

bool LWIPTCPConnection::sendQueuedBuffers() {
    std::size_t written = 0;
    {
        std::unique_lock lock(mutex_);
        if (!socket_.valid()) {
            return false;
        }
        const int fd = socket_.fd();
        while (!queue_.empty()) {
            QueuedBuffer& front = queue_.front();
            const ssize_t sent =
                ::send(fd, front.buffer.get() + front.offset, front.size - front.offset, kSendFlags);
            if (sent < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    break;
                }
                return true;  // EPIPE or a broken socket: close, nothing acknowledged
            }
            written += static_cast<std::size_t>(sent);
            front.offset += static_cast<std::size_t>(sent);
            if (front.offset < front.size) {
                break;
            }
            queue_.pop_front();
        }
        if (queue_.empty() && lwip_eof_) {
            shutdownLocalSending(lock);
        }
        updateSocketEvents(lock);
    }
    if (written > 0) {
        LWIPCoreLock core;
        if (pcb_ != nullptr) {
            acknowledge(pcb_, written);
        }
    }
    return false;
}

void LWIPTCPConnection::runActions() {
    unsigned actions;
    std::vector<RAIIHolder<std::uint64_t>> finished;
    {
        std::lock_guard lock(mutex_);
        actions = pending_actions_;
        pending_actions_ = 0;
        job_posted_ = false;
        finished.swap(post_holders_);  // this job's and earlier ones: all have run
    }
    finished.clear();

    if ((actions & kClose) != 0) {
        closeConnections();
    }
    if ((actions & kResume) != 0) {
        registerSocket();
    }
    if (!callback_ || (actions & (kHandOver | kConnectFailed | kClose)) == 0) {
        return;
    }

    std::optional<Socket> result;
    {
        Socket user_end;
        bool ok;
        {
            std::lock_guard lock(mutex_);
            user_end = std::move(user_end_);
            ok = connected_ && !closed_ && (actions & kConnectFailed) == 0;
        }
        if (ok && user_end.valid()) {
            result = std::move(user_end);
        }
        // A hand-over overtaken by a failure closes the user's end unseen.
    }
    const bool handed_over = result.has_value();
    Callback callback = std::move(callback_);
    callback_ = nullptr;

    bool deleted = false;
    deleted_flag_ = &deleted;
    struct FlagReset {
        LWIPTCPConnection* self;
        bool* deleted;
        ~FlagReset() {
            if (!*deleted) {
                self->deleted_flag_ = nullptr;
            }
        }
    } reset{this, &deleted};
    callback(std::move(result));
    if (deleted) {
        return;  // the callback destroyed this connection
    }
    if (handed_over) {
        registerSocket();
    }
}

void LWIPTCPConnection::registerSocket() {
    std::lock_guard lock(mutex_);
    if (!socket_.valid() || closed_ || fd_holder_) {
        return;
    }
    parked_ = false;
    socket_events_ = wantedEvents();
    fd_holder_ = EventLoop::instance().addFileDescriptor(
        socket_.fd(), socket_events_, [this](int, unsigned events) { onSocketEvent(events); });
}

void LWIPTCPConnection::closeConnections() {
    Socket local;
    {
        LWIPCoreLock core;
        if (pcb_ != nullptr) {
            detachPcb();
            if (tcp_close(pcb_) != ERR_OK) {
                tcp_abort(pcb_);
            }
            pcb_ = nullptr;  // the stack finishes the close on its own
        }
        carry_over_.clear();
        std::lock_guard lock(mutex_);
        closed_ = true;
        stack_closed_ = true;
        send_space_ = false;
        parked_ = false;
        socket_events_ = 0;
        lwip_eof_ = false;
        queue_.clear();
        local = std::move(socket_);
    }
    // The watch goes before its descriptor; the user's end then reads end of stream.
    fd_holder_ = RAIIHolder<std::uint64_t>();
    local.close();
}

// ---- any thread ----

void LWIPTCPConnection::requestActions(unsigned actions) {
    std::lock_guard lock(mutex_);
    pending_actions_ |= actions;
    if (job_posted_) {
        return;
    }
    post_holders_.push_back(EventLoop::instance().postEvent([this] { runActions(); }));
    job_posted_ = true;
}

// ---- core lock held ----

void LWIPTCPConnection::detachPcb() {
    tcp_arg(pcb_, nullptr);
    tcp_err(pcb_, nullptr);
    tcp_recv(pcb_, nullptr);
    tcp_sent(pcb_, nullptr);
    tcp_poll(pcb_, nullptr, 0);
}

std::size_t LWIPTCPConnection::sendSpace() const {
    if (pcb_ == nullptr || tcp_sndqueuelen(pcb_) + kQueueReserve > TCP_SND_QUEUELEN) {
        return 0;
    }
    return tcp_sndbuf(pcb_);
}

bool LWIPTCPConnection::flushCarryOver() {
    if (carry_over_.empty()) {
        return true;
    }
    if (pcb_ == nullptr) {
        carry_over_.clear();
        return false;
    }
    const err_t result = tcp_write(pcb_, carry_over_.data(), static_cast<u16_t>(carry_over_.size()),
                                   TCP_WRITE_FLAG_COPY);
    if (result == ERR_OK) {
        carry_over_.clear();
        return true;
    }
    if (result != ERR_MEM) {
        carry_over_.clear();
        requestActions(kClose);
    }
    return false;
}

void LWIPTCPConnection::refreshSendSpace() {
    const bool space = carry_over_.empty() && sendSpace() > 0;
    bool resume = false;
    {
        std::unique_lock lock(mutex_);
        send_space_ = space;
        if (parked_ && space) {
            parked_ = false;
            resume = true;
        }
        updateSocketEvents(lock);
    }
    if (resume) {
        requestActions(kResume);
    }
}

void LWIPTCPConnection::markStackClosed() {
    std::unique_lock lock(mutex_);
    stack_closed_ = true;
    send_space_ = false;
    updateSocketEvents(lock);
}

// ---- mutex_ held ----

void LWIPTCPConnection::lwipFinished(std::unique_lock<std::mutex>& lock) {
    if (queue_.empty()) {
        shutdownLocalSending(lock);
    } else {
        lwip_eof_ = true;  // the queue goes first
    }
}

void LWIPTCPConnection::shutdownLocalSending(std::unique_lock<std::mutex>& /*lock*/) {
    lwip_eof_ = false;
    if (socket_.valid()) {
        ::shutdown(socket_.fd(), SHUT_WR);
    }
}

void LWIPTCPConnection::queuePbuf(struct pbuf* p, std::size_t offset,
                                  std::unique_lock<std::mutex>& /*lock*/) {
    const std::size_t size = p->tot_len - offset;
    if (size == 0) {
        return;
    }
    QueuedBuffer entry;
    entry.buffer = std::make_unique<std::uint8_t[]>(size);
    entry.size = size;
    pbuf_copy_partial(p, entry.buffer.get(), static_cast<u16_t>(size), static_cast<u16_t>(offset));
    queue_.push_back(std::move(entry));
}

unsigned LWIPTCPConnection::wantedEvents() const {
    unsigned wanted = 0;
    if (!socket_eof_ && send_space_) {
        wanted |= EventLoop::kRead;
    }
    if (!queue_.empty()) {
        wanted |= EventLoop::kWrite;
    }
    return wanted;
}

void LWIPTCPConnection::updateSocketEvents(std::unique_lock<std::mutex>& /*lock*/) {
    if (!socket_.valid() || parked_) {
        return;
    }
    const unsigned wanted = wantedEvents();
    if (wanted != socket_events_) {
        socket_events_ = wanted;
        EventLoop::instance().modifyFileDescriptor(socket_.fd(), wanted);
    }
}

}  // namespace QD
