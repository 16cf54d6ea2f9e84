#include "tindrel/engine/frontendipc.h"

#include <utility>

#include "qd/log.h"
#include "qd/octetarray.h"
#include "tindrel/engine/inputerror.h"
#include "tindrel/engine/macosfrontendipc.h"

namespace QD {

namespace {

// Overwrites every string value of a JSON value, at its end of life.
void wipeStrings(nlohmann::json& value) noexcept {
    if (value.is_string()) {
        auto& text = value.get_ref<std::string&>();
        detail::secureZero(text.data(), text.capacity());
    } else if (value.is_structured()) {
        for (nlohmann::json& element : value) {
            wipeStrings(element);
        }
    }
}

struct WipeStrings {
    nlohmann::json& value;
    ~WipeStrings() { wipeStrings(value); }
};

}  // namespace

FrontendIPC::FrontendIPC() = default;
FrontendIPC::~FrontendIPC() = default;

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

void FrontendIPC::resetReceiveBuffer() {
    buffer_.clear();
    discarding_ = false;
}

void FrontendIPC::queueReceivedData(std::string_view data) {
    while (!data.empty()) {
        const std::size_t end = data.find('\n');
        if (end == std::string_view::npos) {
            if (discarding_) {
                return;
            }
            if (buffer_.size() + data.size() > kMaxLineLength) {
                QD_LOG(Log::Warning, "FrontendIPC: Dropping a line longer than {} bytes",
                       kMaxLineLength);
                buffer_.clear();
                discarding_ = true;
                return;
            }
            buffer_.append(data);
            return;
        }
        const std::string_view piece = data.substr(0, end);
        data.remove_prefix(end + 1);
        if (discarding_) {
            discarding_ = false;
            continue;
        }
        if (buffer_.empty()) {
            handleMessage(piece);
        } else {
            if (buffer_.size() + piece.size() > kMaxLineLength) {
                QD_LOG(Log::Warning, "FrontendIPC: Dropping a line longer than {} bytes",
                       kMaxLineLength);
                buffer_.clear();
                continue;
            }
            SecretString line = std::move(buffer_);
            buffer_.clear();
            line.append(piece);
            handleMessage(line);
        }
    }
}

void FrontendIPC::handleMessage(std::string_view line) {
    nlohmann::json message;
    // What the line carried, a PIN or a proxy password among it, is wiped however the handling
    // ends; a handler keeps what it needs in copies of its own.
    const WipeStrings wipe{message};
    std::string name;
    try {
        message = nlohmann::json::parse(line, nullptr, true, false);
        name = message.at("cmd").get<std::string>();
        const auto it = callbacks_.find(name);
        if (it == callbacks_.end()) {
            QD_LOG(Log::Warning, "FrontendIPC: Received unhandled command: {}", name);
            return;
        }
        // The handler may change the table while it runs, its own entry included; the shared
        // reference keeps it alive, and the id tells whether the entry is still its own.
        const Entry entry = it->second;
        const nlohmann::json& args = message.at("args");
        if (!(*entry.callback)(args)) {
            const auto current = callbacks_.find(name);
            if (current != callbacks_.end() && current->second.id == entry.id) {
                callbacks_.erase(current);
            }
        }
    } catch (const nlohmann::json::exception& e) {
        // Never the line itself: the library's syntax errors quote it.
        if (name.empty()) {
            QD_LOG(Log::Warning, "FrontendIPC: Failed to parse incoming line: {}", inputErrorText(e));
        } else {
            QD_LOG(Log::Warning, "FrontendIPC: Failed to parse incoming line: {} (command {})", inputErrorText(e),
                   name);
        }
    }
}

}  // namespace QD
