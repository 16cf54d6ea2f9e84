#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include <lwip/tcp.h>

#include "qd/ipv6address.h"
#include "qd/octetarray.h"
#include "qd/raiiholder.h"
#include "qd/socket.h"

namespace QD {

// One TCP client connection inside the userspace stack, bridged to a local stream socket so that
// its user treats it like any other socket. On success the user gets one end of an AF_UNIX socket
// pair; the connection keeps the other and copies bytes both ways between it and the stack, with
// back-pressure in both directions and half-close in both directions.
//
// Threads: construction, destruction and everything on the local socket run on the event-loop
// thread; the stack's callbacks run on whichever thread holds the stack's core lock (its own
// thread, or a thread feeding it packets). Lock order: the core lock first, then mutex_. Nothing
// that the stack calls ever waits for the event loop: work for the loop is posted, and posted jobs
// are cancelled only from the loop thread.
class LWIPTCPConnection {
public:
    // Called once on the event-loop thread: with the user's end (a blocking AF_UNIX stream socket)
    // when the connection is established, or empty when it could not be. A socket left in the
    // argument is closed after the call.
    using Callback = std::function<void(std::optional<Socket>)>;
    using Address = std::variant<IPv4Address, IPv6Address>;

    // Starts connecting and returns at once. Throws std::runtime_error "Failed to create LWIP TCP
    // connection" when the stack has no connection to give. The stack must be running (an
    // LWIPInterface exists).
    LWIPTCPConnection(const Address& address, std::uint16_t port, Callback callback);
    // Aborts a stack connection that is still open (the peer sees a reset) and cancels what is
    // still posted; a hand-over that has not run yet closes the user's end unseen.
    ~LWIPTCPConnection();

    LWIPTCPConnection(const LWIPTCPConnection&) = delete;
    LWIPTCPConnection& operator=(const LWIPTCPConnection&) = delete;

    // Bytes read from the local socket per pass.
    static constexpr std::size_t kReadChunk = 4096;

private:
    struct QueuedBuffer {
        std::unique_ptr<std::uint8_t[]> buffer;
        std::size_t offset = 0;
        std::size_t size = 0;
    };

    // Work for the event-loop thread, gathered into one posted job.
    enum Action : unsigned {
        kHandOver = 1,       // the connect succeeded: give the user its end
        kConnectFailed = 2,  // the connect failed: tell the user
        kClose = 4,          // the connection broke: close everything
        kResume = 8,         // send space is back: watch the parked socket again
    };

    // The stack's callbacks (core lock held).
    static err_t connectedCallback(void* arg, struct tcp_pcb* pcb, err_t err);
    static void errorCallback(void* arg, err_t err);
    static err_t recvCallback(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t err);
    static err_t sentCallback(void* arg, struct tcp_pcb* pcb, u16_t len);
    static err_t pollCallback(void* arg, struct tcp_pcb* pcb);

    err_t handleConnect(bool ok);
    void connectionError(err_t err);
    err_t recvTCP(struct pbuf* p, err_t err);
    void sentTCP();

    // Event-loop thread.
    void onSocketEvent(unsigned events);
    bool readSocket();
    bool sendQueuedBuffers();
    void runActions();
    void registerSocket();
    void closeConnections();

    // Any thread: records `actions` and posts the job that runs them unless one is pending.
    void requestActions(unsigned actions);

    // Core lock held.
    err_t abortFromCallback() noexcept;
    void detachPcb();
    std::size_t sendSpace() const;
    bool flushCarryOver();
    void refreshSendSpace();
    void markStackClosed();

    // mutex_ held.
    void lwipFinished(std::unique_lock<std::mutex>& lock);
    void queuePbuf(struct pbuf* p, std::size_t offset, std::unique_lock<std::mutex>& lock);
    unsigned wantedEvents() const;
    void updateSocketEvents(std::unique_lock<std::mutex>& lock);
    void shutdownLocalSending(std::unique_lock<std::mutex>& lock);

    Callback callback_;                  // event-loop thread
    Socket socket_;                      // written under the core lock and mutex_
    bool socket_eof_ = false;            // mutex_: the user has shut down its sending direction
    std::uint32_t socket_events_ = 0;    // mutex_: what the event loop watches for
    std::mutex mutex_;
    std::deque<QueuedBuffer> queue_;     // mutex_: bytes from the stack the socket has not taken
    bool lwip_eof_ = false;              // mutex_: the stack's stream ended; shut down once queue_ drains
    bool send_space_ = false;            // mutex_: the stack takes more bytes now
    bool parked_ = false;                // mutex_: the watch is off until send space comes back
    bool connected_ = false;             // mutex_: handleConnect made the socket pair
    bool stack_closed_ = false;          // mutex_: the pcb is gone (failed, closed or handed back)
    bool closed_ = false;                // mutex_: closeConnections ran
    unsigned pending_actions_ = 0;       // mutex_
    bool job_posted_ = false;            // mutex_
    Socket user_end_;                    // mutex_: waits for the hand-over
    std::vector<RAIIHolder<std::uint64_t>> post_holders_;  // mutex_: posted jobs
    RAIIHolder<std::uint64_t> fd_holder_;                  // event-loop thread
    bool* deleted_flag_ = nullptr;       // event-loop thread: set while the user's callback runs
    std::vector<std::uint8_t> carry_over_;  // core lock: read from the socket, not yet taken by the stack
    struct tcp_pcb* pcb_ = nullptr;      // core lock: the stack's connection while this object owns it
};

}  // namespace QD
