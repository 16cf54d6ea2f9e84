#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "qd/eventloop.h"
#include "qd/raiiholder.h"
#include "qd/socket.h"
#include "tindrel/engine/frontendipc.h"

namespace QD {

// The control channel over a loopback TCP connection to the port on which the app listens.
// Nothing here waits for the app: lines go out as the socket takes them, the rest waits in a
// bounded queue that the event loop writes as the socket becomes writable; input is read at most
// kReadSize bytes per wake-up and handled at most kLinesPerBatch lines at a time, with other work
// of the loop served between batches. When the app closes its end, or lets more than
// kMaxQueuedBytes pile up unread, the event loop is asked to exit, which ends the node thread.
class MacOSFrontendIPC : public FrontendIPC {
public:
    static constexpr std::size_t kReadSize = 4096;
    static constexpr std::size_t kLinesPerBatch = 64;
    static constexpr std::size_t kMaxQueuedBytes = 2 * 1024 * 1024;

    // Registers with `loop`, or with the process-wide event loop when it is null (then built at
    // the first connect).
    explicit MacOSFrontendIPC(EventLoop* loop = nullptr);
    ~MacOSFrontendIPC() override;

    // Connects to 127.0.0.1:`port` and watches the connection for input; an earlier connection
    // is closed first. A connection that cannot be made, or that does not lead to that port of
    // another socket, logs Critical "Failed to connect IPC socket: {}" (which throws
    // Log::CriticalError) and leaves the channel closed.
    void connect(std::uint16_t port);
    // Closes the connection and stops watching it; writes afterwards fail and are logged. An
    // unfinished line received is overwritten and forgotten, as it is when the app closes its end.
    void close();
    bool connected() const;

    // Writes the line and its line feed as far as the socket takes them without waiting and
    // queues the rest; lines leave whole and in order. A write error is logged at Debug and the
    // line lost. A line that would take the queue past kMaxQueuedBytes means that the app has
    // stopped reading: it is treated as gone (Error line, queue dropped, loop asked to exit).
    void send(std::string_view line) override;
    // The event loop's handler of the connection: writes queued lines when it is writable; when
    // it is readable reads once and handles a batch of complete lines. At the end of the stream
    // or on a read error asks the event loop to exit.
    void read(unsigned events = EventLoop::kRead);
    // Bytes waiting to be written.
    std::size_t queuedBytes() const;

protected:
    // Warnings are limited by the loop's clock.
    LogLimiter::TimePoint now() const override;

private:
    EventLoop& loop();
    // Writes from the queue until it is empty or the socket would block; mutex_ held.
    void flushLocked();
    // What the connection's watch asks the loop for, from the state; mutex_ held.
    void updateWatchLocked();
    // Handles one batch of received lines; when complete lines are left, reading pauses and the
    // next batch runs at the loop's next pass.
    void handleBatch();

    EventLoop* loop_;
    // Guards everything below but registration_ and next_batch_, which the connecting thread and
    // then the loop thread use.
    mutable std::mutex mutex_;
    Socket socket_;
    std::string queue_;
    std::size_t queue_position_ = 0;
    // What the watch asks for now.
    unsigned watching_ = 0;
    // Cleared while received lines wait for their batch.
    bool reading_ = true;
    // Set once the app let the queue overflow; nothing is read or written afterwards.
    bool gone_ = false;
    RAIIHolder<std::uint64_t> registration_;
    RAIIHolder<std::uint64_t> next_batch_;
};

}  // namespace QD
