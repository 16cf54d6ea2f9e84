#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qd/callbackslot.h"
#include "qd/deletedtracker.h"
#include "qd/moveonlyfunction.h"
#include "qd/raiiholder.h"
#include "qd/socket.h"
#include "qd/sslcontext.h"
#include "qd/streamsocket.h"

namespace QD {

class EventLoop;
class PacketBuffer;

// Bounds on what the peer of a WebSocket may make it hold. A message (all its frames together)
// above `max_message_size` closes the connection; a reply head (the end marker included) above
// `max_response_header_size` fails the upgrade; outgoing bytes that the peer does not read fail
// the connection once more than `max_send_queue_size` of them wait.
struct WebSocketLimits {
    std::size_t max_message_size = 16u << 20;
    std::size_t max_response_header_size = 64u << 10;
    std::size_t max_send_queue_size = StreamSocket::kDefaultSendQueueLimit;
};

// The client side of a WebSocket connection over a stream socket, plain TCP or TLS, on the
// event-loop thread. It sends the upgrade request and waits for the reply within the handshake
// timeout, then delivers every complete text or binary message to `message_callback_`, answers
// pings and close frames, and sends a ping of its own every five minutes; a peer that does not
// answer it with a pong within half a minute is taken as gone. Frames it sends are masked with a
// fresh random key each. No extensions and no subprotocols.
//
// The connected callback reports the outcome of the attempt exactly once: no value after a
// successful upgrade, otherwise the error text. `close_callback_` runs once when a connection
// that was upgraded ends (peer close, protocol error, failed write, close handshake). The owner
// may destroy the WebSocket inside any of its callbacks; nothing of it is touched afterwards. A
// closed WebSocket is not reused.
class WebSocket {
public:
    // What the receiver waits for.
    enum class State : std::uint8_t {
        ResponseHeaders = 0,  // the end of the HTTP reply
        Header = 1,           // the two-byte frame header
        Length = 2,           // the 16- or 64-bit extended payload length
        Mask = 3,             // the masking key
        Payload = 4,          // the frame's payload
    };

    enum class MessageType : std::uint8_t { Text = 0, Binary = 1 };

    using ConnectedCallback = MoveOnlyFunction<void(std::optional<std::string> error)>;
    using MessageCallback =
        MoveOnlyFunction<void(MessageType type, const std::uint8_t* data, std::size_t length)>;
    using CloseCallback = MoveOnlyFunction<void()>;
    using SendCallback = StreamSocket::SendCallback;

    static constexpr std::uint8_t kOpContinuation = 0;
    static constexpr std::uint8_t kOpText = 1;
    static constexpr std::uint8_t kOpBinary = 2;
    static constexpr std::uint8_t kOpClose = 8;
    static constexpr std::uint8_t kOpPing = 9;
    static constexpr std::uint8_t kOpPong = 10;

    // Milliseconds between the pings that keep an open connection alive.
    static constexpr std::int64_t kPingInterval = 300000;
    // Milliseconds that a ping of ours may wait for a pong before the connection is closed.
    static constexpr std::int64_t kPongTimeout = 30000;
    // Milliseconds that a close frame we queued may wait to be written before the connection is
    // closed without it.
    static constexpr std::int64_t kCloseTimeout = 5000;
    // The close status sent when an incoming message is larger than the limit.
    static constexpr std::uint16_t kCloseMessageTooBig = 1009;

    using Limits = WebSocketLimits;

    // Marks the constructor that adopts an already upgraded stream socket.
    struct PrivateCtorTag {
        explicit PrivateCtorTag() = default;
    };

    // Connects to `host` and `port` (resolved through the loop's resolver) and asks to upgrade
    // `path`. The stream socket's connect timeout and the wait for the upgrade reply are each
    // `handshakeTimeout` long; 0 means no limit. A null context means plain TCP. An empty bind
    // address leaves the socket unbound. These forms run on the process's event loop.
    WebSocket(std::string host, unsigned port, std::string path, ConnectedCallback connected,
              std::chrono::milliseconds handshakeTimeout, std::shared_ptr<SSLContext> context,
              std::string bindAddress);
    WebSocket(EventLoop& loop, std::string host, unsigned port, std::string path,
              ConnectedCallback connected, std::chrono::milliseconds handshakeTimeout,
              std::shared_ptr<SSLContext> context, std::string bindAddress, Limits limits = {});

    // Runs over a descriptor that is already connected (for instance through a proxy); with a
    // context, TLS runs over it first with `host` as the server name. `host` also goes into the
    // request.
    WebSocket(Socket socket, std::string host, std::string path, ConnectedCallback connected,
              std::chrono::milliseconds handshakeTimeout, std::shared_ptr<SSLContext> context);
    WebSocket(EventLoop& loop, Socket socket, std::string host, std::string path,
              ConnectedCallback connected, std::chrono::milliseconds handshakeTimeout,
              std::shared_ptr<SSLContext> context, Limits limits = {});

    // Takes over a stream socket whose connection has already been upgraded (the server side of
    // a connection: frames go out unmasked). It counts as connected at once; receiving starts on
    // the next pass of the loop, so that the owner can set the callbacks first.
    WebSocket(PrivateCtorTag, EventLoop& loop, std::unique_ptr<StreamSocket> stream,
              Limits limits = {});

    ~WebSocket();

    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    // Sends one text message; `done` runs once its bytes are written.
    bool send(std::string_view text, SendCallback done = nullptr);
    // Sends one message of `length` bytes as a single final frame with `opcode`. Throws
    // std::runtime_error when the connection is not open. Returns whether it is still open
    // afterwards: false when a failed write closed it (the close callback has then run, and may
    // have destroyed the WebSocket).
    bool sendMessage(std::uint8_t opcode, const void* data, std::size_t length,
                     SendCallback done = nullptr);

    // True from a successful upgrade until the connection closes or a close frame is answered.
    bool connected() const noexcept { return connected_; }
    // The bytes that wait to be written to the peer.
    std::size_t queuedBytes() const noexcept { return stream_ ? stream_->queuedBytes() : 0; }

    CallbackSlot<MessageCallback> message_callback_;
    CloseCallback close_callback_;

private:
    // What a receive handler tells the receive loop.
    enum class Step {
        Continue,  // done with its item; go on
        Fail,      // protocol error: close the connection
        TooBig,    // a message above the limit: close with a status
        Stop,      // the connection is closed or the WebSocket is gone: touch nothing more
    };

    WebSocket(EventLoop& loop, std::string_view host, std::string path,
              ConnectedCallback connected, std::chrono::milliseconds handshakeTimeout,
              Limits limits);

    void prepareRequest(std::string_view host, std::string_view path);
    void onStreamConnected(std::optional<std::string> error);
    void installStreamCallbacks();
    void onReceive(void* data, std::size_t length);
    void onStreamClosed();
    Step handleResponseHeaders(PacketBuffer& buffer);
    Step handleHeader(PacketBuffer& buffer);
    Step handleLength(PacketBuffer& buffer);
    Step handleMask(PacketBuffer& buffer);
    Step handlePayload(PacketBuffer& buffer);
    Step startFrame(std::uint64_t size);
    Step finishFrame();
    Step deliverMessage();
    bool gather(PacketBuffer& buffer, std::size_t needed);
    bool writeFrame(std::uint8_t opcode, const void* data, std::size_t length, SendCallback done);
    bool onPingTimer();
    void sendCloseFrame(const std::uint8_t* status, std::size_t length);
    void closeAfterOversize();
    void failHandshake(std::string error);
    void reportConnected(std::optional<std::string> error);
    void closeSocket();

    std::uint8_t frameOpcode() const noexcept { return (header_ >> 8) & 0x0F; }
    bool frameFinal() const noexcept { return (header_ & 0x8000) != 0; }
    bool frameIsControl() const noexcept { return frameOpcode() >= kOpClose; }

    DeletedTracker* deleted_tracker_ = nullptr;
    EventLoop& loop_;
    std::unique_ptr<StreamSocket> stream_;
    bool connected_ = false;
    // A close frame has been answered or sent: the rest of the input is ignored.
    bool closing_ = false;
    ConnectedCallback connected_callback_;
    State state_ = State::ResponseHeaders;
    std::uint8_t gather_[8] = {};
    std::size_t gathered_ = 0;
    // Opcode of the data message in progress, 0 when none.
    std::uint8_t message_opcode_ = 0;
    // The current frame's first two bytes, its mask flag and key.
    std::uint16_t header_ = 0;
    bool masked_ = false;
    std::uint8_t mask_key_[4] = {};
    // Outgoing frames are masked.
    bool client_ = true;
    std::uint64_t frame_size_ = 0;
    std::uint64_t frame_received_ = 0;
    // The payload of the data message in progress, frame after frame, and of the current
    // control frame.
    std::vector<std::uint8_t> message_;
    std::vector<std::uint8_t> control_;
    Limits limits_;
    std::string request_;
    std::string response_;
    std::chrono::milliseconds handshake_timeout_{0};
    RAIIHolder<std::uint64_t> start_event_;
    RAIIHolder<std::uint64_t> handshake_timer_;
    RAIIHolder<std::uint64_t> ping_timer_;
    // Armed while a ping of ours waits for its pong, and while a close frame waits to be written.
    RAIIHolder<std::uint64_t> pong_timer_;
    RAIIHolder<std::uint64_t> close_timer_;
};

}  // namespace QD
