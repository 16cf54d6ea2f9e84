#pragma once

// Helpers for tests of the userspace stack: driving the event loop with bounded waits, passing
// through the stack's thread, capturing the log, a TCP server inside the stack, and byte streams
// on sockets with deadlines.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <lwip/tcp.h>

#include "qd/ipv6address.h"

namespace QD::TestKit {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kWait = 20s;

// Steps the process's event loop on this thread until `done` holds or `timeout` has passed;
// returns whether it holds. An exception from a callback (a critical error) passes through.
bool runLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = kWait);
// Steps the event loop for `duration`.
void runLoopFor(std::chrono::milliseconds duration);

// Returns after the stack's thread has handled everything queued for it before the call (packets
// looped back inside an interface among them).
void passStackThread();

// Number of this process's threads.
int threadCount();

// The log written to a fresh directory for the fixture's lifetime.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    // The messages (the text after "<Priority>: ") of lines with this priority name.
    std::vector<std::string> messages(const std::string& priority) const;

private:
    std::filesystem::path dir_;
};

// A deterministic byte pattern of `size` bytes, different for each seed.
std::string pattern(std::size_t size, unsigned seed);

// Writes all of `data` to a blocking or non-blocking socket; false on error or at the deadline.
bool writeAll(int fd, const std::string& data, std::chrono::milliseconds timeout = kWait);
// Reads until end of stream; false on error or at the deadline. `pause` slows the reader down
// between reads of at most `chunk` bytes.
bool readToEnd(int fd, std::string& out, std::chrono::milliseconds timeout = kWait,
               std::size_t chunk = 65536, std::chrono::microseconds pause = 0us);

// A TCP server inside the stack, listening on one address and port. It accepts one connection at
// a time, records what arrives and sends what it is given, as fast as the stack lets it.
class LWIPTestServer {
public:
    LWIPTestServer(const IPv6Address& address, std::uint16_t port);
    // Aborts an open connection and stops listening.
    ~LWIPTestServer();

    LWIPTestServer(const LWIPTestServer&) = delete;
    LWIPTestServer& operator=(const LWIPTestServer&) = delete;

    // Snapshot of the accepted connection's state.
    struct State {
        bool accepted = false;
        std::size_t received_bytes = 0;
        bool received_eof = false;
        bool errored = false;  // reset, abort or timeout
        bool closed_in_order = false;
        err_t error = ERR_OK;
        // Bytes given to send() that the client has not acknowledged yet.
        std::size_t unacknowledged = 0;
        bool all_sent = false;
    };
    State state();
    std::string received();

    // The receive window the client announced last.
    std::size_t peerWindow();
    // Whether our FIN has been acknowledged by the client.
    bool finAcknowledged();

    // Waits without running the event loop.
    bool waitFor(const std::function<bool(const State&)>& done, std::chrono::milliseconds timeout = kWait);

    // While not reading, what arrives is kept but not acknowledged to the stack, so the client's
    // window closes; reading again acknowledges what was kept.
    void setReading(bool reading);

    // Queues bytes to send; with `then_shutdown` the sending direction is shut after the last.
    void send(std::string data, bool then_shutdown = false);
    void shutdownSending();
    // Closes the connection in order.
    void close();
    // Resets the connection.
    void abort();

private:
    static err_t acceptCallback(void* arg, struct tcp_pcb* pcb, err_t err);
    static err_t recvCallback(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t err);
    static err_t sentCallback(void* arg, struct tcp_pcb* pcb, u16_t len);
    static void errorCallback(void* arg, err_t err);

    // Core lock held.
    void pump();
    void detach();

    std::mutex mutex_;
    std::condition_variable cond_;
    struct tcp_pcb* listener_ = nullptr;
    struct tcp_pcb* pcb_ = nullptr;  // core lock
    State state_;
    std::string received_;
    std::string to_send_;
    std::size_t send_offset_ = 0;
    std::size_t acknowledged_ = 0;
    bool reading_ = true;             // core lock
    std::size_t held_ = 0;            // core lock: received, not acknowledged
    bool shutdown_after_send_ = false;
};

}  // namespace QD::TestKit
