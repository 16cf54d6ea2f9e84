/*
 * Runs one WebSocket connection on top of a StreamSocket. A client first sends an HTTP upgrade
 * request and waits for the reply; an object made by the private constructor starts directly with
 * frames. Incoming bytes drive the state machine in onReceive, which collects frames into messages
 * and answers pings and closes, while outgoing frames pass through writeFrame. A null stream_
 * means that there is no connection. Owner callbacks may destroy the object, so code that goes on
 * after one asks a DeletedTracker before it touches a member.
 */
#include "qd/websocket.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "qd/crypto.h"
#include "qd/eventloop.h"
#include "qd/ipv6address.h"
#include "qd/log.h"
#include "qd/packetbuffer.h"
#include "qd/textutils.h"

namespace QD {

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

}  // namespace

// Shared first stage of the client constructors: it builds the request but no stream. The
// delegating constructors create stream_ in their bodies, so request_ is ready whenever
// onStreamConnected runs.
WebSocket::WebSocket(EventLoop& loop, std::string_view host, std::string path,
                     ConnectedCallback connected, std::chrono::milliseconds handshakeTimeout,
                     Limits limits)
    : loop_(loop),
      connected_callback_(std::move(connected)),
      limits_(limits),
      handshake_timeout_(handshakeTimeout) {
    prepareRequest(host, path);
}

WebSocket::WebSocket(std::string host, unsigned port, std::string path,
                     ConnectedCallback connected, std::chrono::milliseconds handshakeTimeout,
                     std::shared_ptr<SSLContext> context, std::string bindAddress)
    : WebSocket(EventLoop::instance(), std::move(host), port, std::move(path),
                std::move(connected), handshakeTimeout, std::move(context),
                std::move(bindAddress)) {}

WebSocket::WebSocket(EventLoop& loop, std::string host, unsigned port, std::string path,
                     ConnectedCallback connected, std::chrono::milliseconds handshakeTimeout,
                     std::shared_ptr<SSLContext> context, std::string bindAddress, Limits limits)
    : WebSocket(loop, host, std::move(path), std::move(connected), handshakeTimeout, limits) {
    // The delegated constructor has only read host, so it can still be moved into the stream here.
    stream_ = std::make_unique<StreamSocket>(
        loop_, std::move(host), port,
        [this](std::optional<std::string> error) { onStreamConnected(std::move(error)); },
        handshakeTimeout, std::move(context), std::move(bindAddress));
    stream_->setSendQueueLimit(limits_.max_send_queue_size);
}

WebSocket::WebSocket(Socket socket, std::string host, std::string path,
                     ConnectedCallback connected, std::chrono::milliseconds handshakeTimeout,
                     std::shared_ptr<SSLContext> context)
    : WebSocket(EventLoop::instance(), std::move(socket), std::move(host), std::move(path),
                std::move(connected), handshakeTimeout, std::move(context)) {}

WebSocket::WebSocket(EventLoop& loop, Socket socket, std::string host, std::string path,
                     ConnectedCallback connected, std::chrono::milliseconds handshakeTimeout,
                     std::shared_ptr<SSLContext> context, Limits limits)
    : WebSocket(loop, host, std::move(path), std::move(connected), handshakeTimeout, limits) {
    // No timeout goes to the stream here. handshakeTimeout takes effect in onStreamConnected,
    // where it limits the wait for the reply to the upgrade request.
    stream_ = std::make_unique<StreamSocket>(
        loop_, std::move(socket),
        [this](std::optional<std::string> error) { onStreamConnected(std::move(error)); },
        std::move(context), host);
    stream_->setSendQueueLimit(limits_.max_send_queue_size);
}

// connected_ is computed from the member stream_, not from the parameter, which has been moved
// from by then. That requires stream_ to be declared before connected_ in the class.
WebSocket::WebSocket(PrivateCtorTag, EventLoop& loop, std::unique_ptr<StreamSocket> stream,
                     Limits limits)
    : loop_(loop),
      stream_(std::move(stream)),
      connected_(stream_ != nullptr),
      state_(State::Header),
      client_(false),
      limits_(limits) {
    if (!stream_) {
        return;
    }
    stream_->setSendQueueLimit(limits_.max_send_queue_size);
    installStreamCallbacks();
    ping_timer_ = loop_.addTimer(kPingInterval, kPingInterval, [this] { return onPingTimer(); });
    // Reading is switched on from a posted event instead of here, which leaves the creator room to
    // set its callbacks before the first message. The stream may have been closed by the time the
    // event runs, hence the check.
    start_event_ = loop_.postEvent([this] {
        if (stream_) {
            stream_->setRecvEnabled(true);
        }
    });
}

WebSocket::~WebSocket() {
    // The members go in reverse order: the timers first, so that nothing fires afterwards, the
    // stream socket last. A running dispatch learns that the WebSocket is gone.
    DeletedTracker::markDeleted(deleted_tracker_);
}

// Fills request_ and sets the state in which onReceive expects the HTTP reply. The key is 16
// random bytes, which Base64 turns into 24 characters, so each connection sends a different one.
void WebSocket::prepareRequest(std::string_view host, std::string_view path) {
    std::uint8_t nonce[16];
    Crypto::randomizeBuffer(nonce, sizeof(nonce));
    const std::string key = base64Encode(nonce, sizeof(nonce));

    // An IPv6 literal goes in brackets, written out in full; anything else as it is. The port is
    // never added.
    std::string hostValue(host);
    // The constructor of IPv6Address serves as the test: when it throws std::runtime_error,
    // hostValue keeps the plain host set above.
    try {
        hostValue = fmt::format("[{}]", IPv6Address(host).toString());
    } catch (const std::runtime_error&) {
    }

    request_ = fmt::format(
        "GET {} HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {}\r\n\r\n",
        path, hostValue, key);
    state_ = State::ResponseHeaders;
}

void WebSocket::installStreamCallbacks() {
    stream_->recv_callback_ = [this](void* data, std::size_t length) { onReceive(data, length); };
    stream_->close_callback_ = [this] { onStreamClosed(); };
}

void WebSocket::onStreamConnected(std::optional<std::string> error) {
    // After failHandshake the owner may already have destroyed the object, so nothing may follow
    // it but the return.
    if (error) {
        failHandshake(std::move(*error));
        return;
    }
    installStreamCallbacks();
    // The timer is armed before anything can answer, so that an early reply finds it and drops
    // it.
    if (handshake_timeout_.count() > 0) {
        // A timeout of zero or less arms no timer, and the wait for the reply is then unlimited.
        // In the callback nothing touches a member after failHandshake, because the object may be
        // gone.
        handshake_timer_ = loop_.addTimer(handshake_timeout_.count(), [this] {
            failHandshake("Connection timed out");
            return false;
        });
    }
    DeletedTracker tracker(deleted_tracker_);
    stream_->send(request_.data(), request_.size());
    // A send that fails at once can close the stream and reach the owner's callback. deleted() has
    // to be asked first, since stream_ is itself a member and can't be read once the object is
    // gone.
    if (tracker.deleted() || !stream_) {
        return;
    }
    stream_->setRecvEnabled(true);
}

void WebSocket::onStreamClosed() {
    // state_ leaves ResponseHeaders only after a successful upgrade, so it tells which callback
    // the owner is waiting for: the connected callback before that, the close callback afterwards.
    if (state_ == State::ResponseHeaders) {
        // Before the upgrade only the connected callback hears of it.
        failHandshake("Connection closed during handshake");
        return;
    }
    closeSocket();
}

void WebSocket::reportConnected(std::optional<std::string> error) {
    // Taken out of its member: it runs once, and the owner may destroy the WebSocket inside it.
    ConnectedCallback callback = std::move(connected_callback_);
    if (callback) {
        callback(std::move(error));
    }
}

// Ends an attempt that has not been upgraded. Timer and stream are dropped before the owner is
// told, and the report comes last because the owner may destroy the object in it. The close
// callback isn't run.
void WebSocket::failHandshake(std::string error) {
    handshake_timer_.reset();
    connected_ = false;
    // Closes the connection without running any callback; this may run inside a dispatch of the
    // stream socket, which notices.
    stream_.reset();
    reportConnected(std::move(error));
}

// Can be called repeatedly: without a stream it does nothing, so the close callback runs at most
// once. The callback is moved to a local and called last, when all members are settled, because
// the owner may destroy the object inside it.
void WebSocket::closeSocket() {
    if (!stream_) {
        return;
    }
    connected_ = false;
    ping_timer_.reset();
    pong_timer_.reset();
    close_timer_.reset();
    stream_.reset();
    CloseCallback callback = std::move(close_callback_);
    if (callback) {
        callback();
    }
}

void WebSocket::closeAfterOversize() {
    QD_LOG(Log::Warning, "WebSocket: incoming message exceeds {} bytes, closing the connection",
           limits_.max_message_size);
    // The status code goes out in network byte order, high byte first.
    const std::uint8_t status[2] = {static_cast<std::uint8_t>(kCloseMessageTooBig >> 8),
                                    static_cast<std::uint8_t>(kCloseMessageTooBig & 0xFF)};
    sendCloseFrame(status, sizeof(status));
}

// Starts the closing phase. closing_ makes onReceive ignore further input, and with connected_
// cleared sendMessage throws, so the owner can't queue a message behind the close frame.
void WebSocket::sendCloseFrame(const std::uint8_t* status, std::size_t length) {
    closing_ = true;
    connected_ = false;
    ping_timer_.reset();
    pong_timer_.reset();
    // Queued behind what waits to be sent like any frame; the connection ends once it has been
    // written, or when the peer has not taken it within the close timeout.
    if (writeFrame(kOpClose, status, length, [this] { closeSocket(); }) && stream_) {
        close_timer_ = loop_.addTimer(kCloseTimeout, [this] {
            closeSocket();
            return false;
        });
    }
}

// Takes whatever the stream has read, which may be part of a frame or several frames. The position
// within a frame is kept in members (state_, gathered_, frame_received_), so the next call resumes
// where this one ran out of bytes.
void WebSocket::onReceive(void* data, std::size_t length) {
    DeletedTracker tracker(deleted_tracker_);
    // The buffer only borrows the stream's memory; its release function is empty so that nothing
    // is freed here.
    PacketBuffer buffer(static_cast<std::uint8_t*>(data), length, [](std::uint8_t*) {});
    while (stream_ && !closing_) {
        // An empty payload is complete as soon as its header has been read.
        const bool payloadDone = state_ == State::Payload && frame_received_ == frame_size_;
        if (buffer.remaining() == 0 && !payloadDone) {
            break;
        }
        Step step = Step::Continue;
        switch (state_) {
            case State::ResponseHeaders:
                step = handleResponseHeaders(buffer);
                break;
            case State::Header:
                step = handleHeader(buffer);
                break;
            case State::Length:
                step = handleLength(buffer);
                break;
            case State::Mask:
                step = handleMask(buffer);
                break;
            case State::Payload:
                step = handlePayload(buffer);
                break;
        }
        // Must come before any use of a member: a handler may have run an owner callback that
        // destroyed the object. step is a local and remains valid.
        if (tracker.deleted()) {
            return;
        }
        if (step == Step::Fail) {
            closeSocket();
            return;
        }
        if (step == Step::TooBig) {
            closeAfterOversize();
            return;
        }
        // The handler has already dealt with the end of the connection, so the remaining bytes are
        // dropped.
        if (step == Step::Stop) {
            return;
        }
    }
}

// Collects a fixed number of bytes that may arrive in pieces. If 8 are needed and 3 are there, it
// stores the 3 and returns false; the next call, with the same needed, takes the other 5.
// gathered_ goes back to 0 only on completion, ready for the next field.
bool WebSocket::gather(PacketBuffer& buffer, std::size_t needed) {
    const std::size_t take = std::min(needed - gathered_, buffer.remaining());
    buffer.readBytes(gather_ + gathered_, take);
    gathered_ += take;
    if (gathered_ < needed) {
        return false;
    }
    gathered_ = 0;
    return true;
}

WebSocket::Step WebSocket::handleResponseHeaders(PacketBuffer& buffer) {
    // Marks where this chunk begins within response_, to convert a position there into one in the
    // chunk. With 100 bytes held before and the marker found at 98, 98 + 4 - 100 = 2 bytes of the
    // chunk still belong to the headers. The search starts at most 3 bytes back, so the result is
    // at least 1.
    const std::size_t before = response_.size();
    const std::size_t available = buffer.remaining();
    response_.append(reinterpret_cast<const char*>(buffer.data() + buffer.position()), available);
    // The marker may straddle the previous chunk.
    const std::size_t end = response_.find(kHeadEnd, before >= 3 ? before - 3 : 0);
    const std::size_t limit = limits_.max_response_header_size;
    if (end == std::string::npos) {
        buffer.skip(available);
        if (response_.size() >= limit) {
            failHandshake(fmt::format("WebSocket: response headers exceed {} bytes", limit));
            return Step::Stop;
        }
        return Step::Continue;
    }
    // The limit also applies when the marker has been found, because a single large chunk can
    // bring both the marker and too many bytes.
    if (end + kHeadEnd.size() > limit) {
        failHandshake(fmt::format("WebSocket: response headers exceed {} bytes", limit));
        return Step::Stop;
    }
    // What follows the marker is the first frame.
    buffer.skip(end + kHeadEnd.size() - before);
    response_.resize(end);

    std::vector<std::string_view> lines;
    split(response_, lines, "\r\n");
    // A copy, because fields holds views into it and it also serves as the error text.
    const std::string statusLine = lines.empty() ? std::string() : std::string(lines.front());
    std::vector<std::string_view> fields;
    split(statusLine, fields, " ");
    // "HTTP/1.1 101 Switching Protocols" passes on its first two fields. For any other reply the
    // owner gets the whole status line as the error, for example "HTTP/1.1 404 Not Found".
    if (fields.size() < 2 || fields[0] != "HTTP/1.1" || fields[1] != "101") {
        failHandshake(statusLine);
        return Step::Stop;
    }

    // Everything is in place before the owner hears of it.
    response_ = std::string();
    handshake_timer_.reset();
    connected_ = true;
    state_ = State::Header;
    gathered_ = 0;
    ping_timer_ = loop_.addTimer(kPingInterval, kPingInterval, [this] { return onPingTimer(); });
    DeletedTracker tracker(deleted_tracker_);
    reportConnected(std::nullopt);
    // The owner may have destroyed or closed the connection in the callback. Otherwise Continue
    // lets onReceive read the rest of the chunk as frames.
    if (tracker.deleted() || !stream_) {
        return Step::Stop;
    }
    return Step::Continue;
}

WebSocket::Step WebSocket::handleHeader(PacketBuffer& buffer) {
    if (!gather(buffer, 2)) {
        return Step::Continue;
    }
    // The bytes 81 05 give 0x8105: a final text frame, unmasked, with 5 bytes of payload. header_
    // is kept because the opcode, the final bit and the length code are needed again in later
    // steps.
    header_ = static_cast<std::uint16_t>((gather_[0] << 8) | gather_[1]);
    masked_ = (gather_[1] & 0x80) != 0;
    const std::uint8_t opcode = frameOpcode();
    const std::uint8_t lengthCode = gather_[1] & 0x7F;

    // Refuses the opcodes 3 to 7 and 11 to 15, which the protocol reserves.
    if (opcode > kOpPong || (opcode > kOpBinary && opcode < kOpClose)) {
        return Step::Fail;
    }
    if (frameIsControl()) {
        // Control frames may come between the frames of a message, but are never fragmented
        // themselves and carry at most 125 bytes.
        if (!frameFinal() || lengthCode > 125) {
            return Step::Fail;
        }
    } else if (opcode == kOpContinuation) {
        // message_opcode_ is nonzero while a fragmented message is open. A continuation needs an
        // open message, and a new text or binary frame must not begin inside one.
        if (message_opcode_ == 0) {
            return Step::Fail;
        }
    } else {
        if (message_opcode_ != 0) {
            return Step::Fail;
        }
        message_opcode_ = opcode;
    }

    // Values below 126 are the length itself; 126 and 127 announce a longer field that follows.
    if (lengthCode < 126) {
        return startFrame(lengthCode);
    }
    state_ = State::Length;
    return Step::Continue;
}

WebSocket::Step WebSocket::handleLength(PacketBuffer& buffer) {
    // Code 126 is followed by 2 bytes and 127 by 8, high byte first: 01 00 yields 256.
    const std::size_t needed = (header_ & 0x7F) == 126 ? 2 : 8;
    if (!gather(buffer, needed)) {
        return Step::Continue;
    }
    std::uint64_t size = 0;
    for (std::size_t i = 0; i < needed; ++i) {
        size = (size << 8) | gather_[i];
    }
    return startFrame(size);
}

// The size limit covers the whole message, not one frame: with a limit of 1000 and 600 bytes held,
// the next fragment may have 400. Every data frame passes this test, so message_ never outgrows
// the limit and the subtraction can't wrap, whereas adding to a 64-bit size from the peer could.
WebSocket::Step WebSocket::startFrame(std::uint64_t size) {
    if (frameIsControl()) {
        control_.clear();
    } else if (size > limits_.max_message_size - message_.size()) {
        // Judged on the declared length, before a byte of it is held.
        return Step::TooBig;
    }
    frame_size_ = size;
    frame_received_ = 0;
    gathered_ = 0;
    state_ = masked_ ? State::Mask : State::Payload;
    return Step::Continue;
}

WebSocket::Step WebSocket::handleMask(PacketBuffer& buffer) {
    if (!gather(buffer, sizeof(mask_key_))) {
        return Step::Continue;
    }
    // Copied out because gather_ is overwritten by the header of the next frame.
    std::copy_n(gather_, sizeof(mask_key_), mask_key_);
    state_ = State::Payload;
    return Step::Continue;
}

WebSocket::Step WebSocket::handlePayload(PacketBuffer& buffer) {
    // The minimum is taken in 64 bits; it can't exceed what the buffer holds, so the cast loses
    // nothing.
    const std::size_t take = static_cast<std::size_t>(
        std::min<std::uint64_t>(frame_size_ - frame_received_, buffer.remaining()));
    // Control payloads are kept apart, so a ping between two fragments leaves the half-built
    // message untouched.
    std::vector<std::uint8_t>& target = frameIsControl() ? control_ : message_;
    const std::size_t base = target.size();
    const std::uint8_t* from = buffer.data() + buffer.position();
    target.insert(target.end(), from, from + take);
    buffer.skip(take);
    if (masked_) {
        // The key index counts from the start of the frame, not of the chunk. If 5 bytes came
        // earlier, the next one uses mask_key_[5 & 3], the second key byte.
        for (std::size_t i = 0; i < take; ++i) {
            target[base + i] ^= mask_key_[(frame_received_ + i) & 3];
        }
    }
    frame_received_ += take;
    if (frame_received_ < frame_size_) {
        return Step::Continue;
    }
    // Set before finishFrame, so that the state is already right for the next frame when an owner
    // callback runs.
    state_ = State::Header;
    return finishFrame();
}

WebSocket::Step WebSocket::finishFrame() {
    switch (frameOpcode()) {
        case kOpContinuation:
        case kOpText:
        case kOpBinary:
            // A fragment that isn't the last stays in message_ until the final one arrives.
            return frameFinal() ? deliverMessage() : Step::Continue;
        case kOpClose: {
            // Answered with the status code alone, if there is one; the connection ends once the
            // answer is written.
            const std::size_t statusLength = control_.size() >= 2 ? 2 : 0;
            sendCloseFrame(control_.data(), statusLength);
            return Step::Stop;
        }
        case kOpPing:
            // The pong returns the payload of the ping unchanged. False means that the object is
            // gone; a failed write can also leave it alive but without a stream, which the next
            // check catches.
            if (!writeFrame(kOpPong, control_.data(), control_.size(), nullptr)) {
                return Step::Stop;
            }
            return stream_ ? Step::Continue : Step::Stop;
        case kOpPong:
            // The peer is there: any pong answers the ping that waits.
            pong_timer_.reset();
            return Step::Continue;
        default:
            return Step::Fail;
    }
}

WebSocket::Step WebSocket::deliverMessage() {
    // Read from message_opcode_ because the last frame of a fragmented message carries the
    // continuation opcode. It must happen before the field is cleared below.
    const MessageType type = message_opcode_ == kOpText ? MessageType::Text : MessageType::Binary;
    // The message leaves the member before the owner sees it; the next one starts empty.
    std::vector<std::uint8_t> message = std::move(message_);
    message_ = {};
    message_opcode_ = 0;
    DeletedTracker tracker(deleted_tracker_);
    {
        CallbackSlot<MessageCallback>::Loan loan(message_callback_, tracker);
        MessageCallback* callback = loan.callback();
        // Without a message callback the message is dropped and reading goes on.
        if (callback == nullptr) {
            return Step::Continue;
        }
        (*callback)(type, message.data(), message.size());
    }
    if (tracker.deleted() || !stream_) {
        return Step::Stop;
    }
    return Step::Continue;
}

// Returns false only if the object was destroyed during the write. True doesn't mean success:
// after a failed write the object may still exist with its stream closed, so callers check stream_
// or connected_ as well.
bool WebSocket::writeFrame(std::uint8_t opcode, const void* data, std::size_t length,
                           SendCallback done) {
    // Header, masking key and payload go out as one write.
    std::uint8_t head[14];
    // Two fixed bytes, up to eight of extended length and four of masking key make up the 14 that
    // head can hold.
    std::size_t headSize = 2;
    // The final bit is set on every frame, so an outgoing message is never fragmented.
    head[0] = static_cast<std::uint8_t>(0x80 | opcode);
    const std::uint8_t maskBit = client_ ? 0x80 : 0x00;
    // The shortest form that fits is used: 5 goes into the second byte itself, while 300 (0x012C)
    // becomes code 126 followed by 01 2C.
    if (length < 126) {
        head[1] = static_cast<std::uint8_t>(maskBit | length);
    } else if (length <= 0xFFFF) {
        head[1] = static_cast<std::uint8_t>(maskBit | 126);
        head[2] = static_cast<std::uint8_t>(length >> 8);
        head[3] = static_cast<std::uint8_t>(length);
        headSize = 4;
    } else {
        head[1] = static_cast<std::uint8_t>(maskBit | 127);
        const std::uint64_t size = length;
        for (int i = 0; i < 8; ++i) {
            head[2 + i] = static_cast<std::uint8_t>(size >> (56 - 8 * i));
        }
        headSize = 10;
    }
    std::uint8_t key[4] = {};
    if (client_) {
        // A fresh key for every frame.
        Crypto::randomizeBuffer(key, sizeof(key));
        std::copy_n(key, sizeof(key), head + headSize);
        headSize += sizeof(key);
    }
    std::vector<std::uint8_t> frame(headSize + length);
    std::copy_n(head, headSize, frame.data());
    const auto* payload = static_cast<const std::uint8_t*>(data);
    std::uint8_t* out = frame.data() + headSize;
    // Only client frames are masked. The payload is XORed while being copied, so the caller's data
    // stays as it was.
    if (client_) {
        for (std::size_t i = 0; i < length; ++i) {
            out[i] = payload[i] ^ key[i & 3];
        }
    } else if (length != 0) {
        std::copy_n(payload, length, out);
    }

    // A failed write closes the connection and runs the close callback, which may destroy the
    // WebSocket; so may `done` when the write completes at once.
    DeletedTracker tracker(deleted_tracker_);
    stream_->send(frame.data(), frame.size(), std::move(done));
    return !tracker.deleted();
}

bool WebSocket::sendMessage(std::uint8_t opcode, const void* data, std::size_t length,
                            SendCallback done) {
    // Throws both before the upgrade has finished and after closing has begun.
    if (!connected_) {
        throw std::runtime_error("WebSocket: trying to send to unconnected socket");
    }
    if (!writeFrame(opcode, data, length, std::move(done))) {
        return false;
    }
    // Read only once writeFrame has shown that the object still exists. False tells the caller
    // that the connection ended during the send.
    return connected_;
}

bool WebSocket::send(std::string_view text, SendCallback done) {
    return sendMessage(kOpText, text.data(), text.size(), std::move(done));
}

bool WebSocket::onPingTimer() {
    if (!connected_) {
        return false;
    }
    const std::uint8_t zero = 0;
    if (!writeFrame(kOpPing, &zero, 1, nullptr)) {
        return false;
    }
    // The failed write may have closed the connection without destroying the object. closeSocket
    // has then already dropped pong_timer_, and it must not be armed again.
    if (!connected_) {
        return false;
    }
    // A timer that is already waiting is left alone, so the deadline counts from the first
    // unanswered ping and later pings don't push it back.
    if (!pong_timer_) {
        // A peer that keeps the connection but never answers (or no longer reads) would hold it,
        // and what is sent to it, for ever.
        pong_timer_ = loop_.addTimer(kPongTimeout, [this] {
            QD_LOG(Log::Warning, "WebSocket: no answer to a ping within {} ms, closing the connection",
                   kPongTimeout);
            closeSocket();
            return false;
        });
    }
    return true;
}

}  // namespace QD
