#include "tindrel/engine/frontendipc.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "qd/log.h"
#include "tindrel/engine/inputerror.h"
#include "tindrel/engine/macosfrontendipc.h"

namespace QD {

FrontendIPC::FrontendIPC() = default;
FrontendIPC::~FrontendIPC() { resetReceiveBuffer(); }

FrontendIPC& FrontendIPC::instance() {
    static MacOSFrontendIPC channel;
    return channel;
}

void FrontendIPC::addCallback(std::string_view name, Callback callback) {
    if (hasCallback(name)) {
        return;
    }
    callbacks_.emplace(std::string(name),
                       Entry{std::make_shared<Callback>(std::move(callback)), ++last_callback_id_});
}

void FrontendIPC::clearCallbacks() { callbacks_.clear(); }

bool FrontendIPC::hasCallback(std::string_view name) const {
    return callbacks_.contains(std::string(name));
}

void FrontendIPC::sendCommand(std::string_view name, nlohmann::json args) {
    nlohmann::json message = nlohmann::json::object();
    message["cmd"] = name;
    message["args"] = std::move(args);
    // Compact, with every control character in strings escaped: the text holds no line feed.
    send(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

SecretJsonBounds FrontendIPC::lineBounds(std::size_t length) noexcept {
    return {kMaxDepth, kMinValues + length / kBytesPerValue};
}

void FrontendIPC::wipeReceived(std::size_t from, std::size_t to) noexcept {
    detail::secureZero(buffer_.data() + from, to - from);
}

void FrontendIPC::resetReceiveBuffer() {
    wipeReceived(0, buffer_.size());
    buffer_.clear();
    buffer_position_ = 0;
    line_feeds_ = 0;
    discarding_ = false;
}

LogLimiter::TimePoint FrontendIPC::now() const { return std::chrono::steady_clock::now(); }

bool FrontendIPC::warningAllowed(LogLimiter& limiter) {
    return Log::log_threshold.load(std::memory_order_relaxed) >= Log::Warning &&
           limiter.admit(Log::Warning, now());
}

void FrontendIPC::dropOverlongLine() {
    if (warningAllowed(overlong_warnings_)) {
        QD_LOG(Log::Warning, "FrontendIPC: Dropping a line longer than {} bytes", kMaxLineLength);
    }
}

void FrontendIPC::dropCostlyLine(std::size_t length, const SecretJsonBoundsError& error) {
    if (!warningAllowed(costly_warnings_)) {
        return;
    }
    // Nothing of the line itself: what came before the point where it was refused may be a PIN.
    if (error.bound() == SecretJsonBoundsError::Bound::Depth) {
        QD_LOG(Log::Warning, "FrontendIPC: Dropping a line of {} bytes nested deeper than {} levels", length,
               error.limit());
    } else {
        QD_LOG(Log::Warning, "FrontendIPC: Dropping a line of {} bytes with more than {} values", length,
               error.limit());
    }
}

void FrontendIPC::queueReceivedData(std::string_view data) {
    appendReceivedData(data);
    while (handleReceivedLines(SIZE_MAX)) {
    }
}

void FrontendIPC::appendReceivedData(std::string_view data) {
    if (discarding_) {
        // The rest of an overlong line goes up to its line feed.
        const std::size_t end = data.find('\n');
        if (end == std::string_view::npos) {
            return;
        }
        data.remove_prefix(end + 1);
        discarding_ = false;
    }
    if (data.empty()) {
        return;
    }
    const auto feeds = static_cast<std::size_t>(std::count(data.begin(), data.end(), '\n'));
    if (line_feeds_ == 0 && feeds == 0 && buffer_.size() - buffer_position_ + data.size() > kMaxLineLength) {
        dropOverlongLine();
        resetReceiveBuffer();
        discarding_ = true;
        return;
    }
    if (buffer_position_ != 0) {
        // What is left goes to the front; the places it leaves are overwritten (the lines before
        // it were overwritten as they were taken).
        const std::size_t rest = buffer_.size() - buffer_position_;
        std::memmove(buffer_.data(), buffer_.data() + buffer_position_, rest);
        wipeReceived(rest, buffer_.size());
        buffer_.resize(rest);
        buffer_position_ = 0;
    }
    buffer_.append(data);
    line_feeds_ += feeds;
}

bool FrontendIPC::handleReceivedLines(std::size_t maxLines) {
    for (std::size_t handled = 0; handled < maxLines && line_feeds_ != 0; ++handled) {
        const std::size_t start = buffer_position_;
        const std::size_t end = buffer_.find('\n', start);
        // A copy, since the handler may reset the buffer under the line; the line is overwritten in
        // the buffer at once, and in the copy when it goes, its short form too.
        SecretString line(buffer_, start, end - start);
        const struct WipeLine {
            SecretString& line;
            ~WipeLine() { detail::secureZero(line.data(), line.capacity()); }
        } wipeLine{line};
        wipeReceived(start, end + 1);
        buffer_position_ = end + 1;
        --line_feeds_;
        if (buffer_position_ == buffer_.size()) {
            buffer_.clear();
            buffer_position_ = 0;
        }
        if (line.size() > kMaxLineLength) {
            dropOverlongLine();
            continue;
        }
        handleMessage(line);
    }
    if (line_feeds_ == 0 && buffer_.size() - buffer_position_ > kMaxLineLength) {
        dropOverlongLine();
        resetReceiveBuffer();
        discarding_ = true;
    }
    return line_feeds_ != 0;
}

void FrontendIPC::handleMessage(std::string_view line) {
    std::string name;
    try {
        // What the line carried, a PIN or a proxy password among it, is overwritten as the
        // message goes, however the handling ends; a handler keeps what it needs in copies of its
        // own.
        SecretJson message;
        try {
            message = parseSecretJson(line, lineBounds(line.size()));
        } catch (const SecretJsonBoundsError& e) {
            dropCostlyLine(line.size(), e);
            return;
        }
        name = message.at("cmd").get<std::string>();
        const auto it = callbacks_.find(name);
        if (it == callbacks_.end()) {
            if (warningAllowed(unhandled_warnings_)) {
                QD_LOG(Log::Warning, "FrontendIPC: Received unhandled command: {}", Log::excerpt(name));
            }
            return;
        }
        // The handler may change the table while it runs, its own entry included; the shared
        // reference keeps it alive, and the id tells whether the entry is still its own.
        const Entry entry = it->second;
        const SecretJson& args = message.at("args");
        if (!(*entry.callback)(args)) {
            const auto current = callbacks_.find(name);
            if (current != callbacks_.end() && current->second.id == entry.id) {
                callbacks_.erase(current);
            }
        }
    } catch (const nlohmann::json::exception& e) {
        if (warningAllowed(parse_warnings_)) {
            // Never the line itself: the library's syntax errors quote it.
            if (name.empty()) {
                QD_LOG(Log::Warning, "FrontendIPC: Failed to parse incoming line: {}", inputErrorText(e));
            } else {
                QD_LOG(Log::Warning, "FrontendIPC: Failed to parse incoming line: {} (command {})",
                       inputErrorText(e), Log::excerpt(name));
            }
        }
    }
}

}  // namespace QD
