#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>

#include "qd/raiiholder.h"
#include "qd/socket.h"
#include "tindrel/engine/frontendipc.h"

namespace QD {

class EventLoop;

// The control channel over a loopback TCP connection to the port on which the app listens. The
// socket is blocking; lines are written with one gathered write and read as the event loop reports
// the socket readable. When the app closes its end, the event loop is asked to exit, which ends
// the node thread.
class MacOSFrontendIPC : public FrontendIPC {
public:
    static constexpr std::size_t kReadSize = 4096;

    // Registers with `loop`, or with the process-wide event loop when it is null (then built at
    // the first connect).
    explicit MacOSFrontendIPC(EventLoop* loop = nullptr);
    ~MacOSFrontendIPC() override;

    // Connects to 127.0.0.1:`port` and watches the connection for input; an earlier connection
    // is closed first. A connection that cannot be made, or that does not lead to that port of
    // another socket, logs Critical "Failed to connect IPC socket: {}" (which throws
    // Log::CriticalError) and leaves the channel closed.
    void connect(std::uint16_t port);
    // Closes the connection and stops watching it; writes afterwards fail and are logged.
    void close();
    bool connected() const;

    // One write of the line and its line feed; a failure is logged at Debug and the line lost.
    void send(std::string_view line) override;
    // The readable handler: reads once and handles the complete lines; at the end of the stream
    // or on an error asks the event loop to exit.
    void read();

private:
    EventLoop& loop();

    EventLoop* loop_;
    mutable std::mutex mutex_;  // socket_ against writes from other threads
    Socket socket_;
    RAIIHolder<std::uint64_t> registration_;
};

}  // namespace QD
