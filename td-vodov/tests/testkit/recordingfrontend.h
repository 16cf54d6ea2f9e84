#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tindrel/engine/frontendipc.h"

namespace QD::Testkit {

// A control channel without a socket: every line sent is parsed and kept, and the test plays the
// app by handing lines to the real dispatch. Lines may be sent from any thread.
class RecordingFrontend : public FrontendIPC {
public:
    void send(std::string_view line) override;

    // The app sends {"args": args, "cmd": name}.
    void receive(std::string_view name, const nlohmann::json& args);

    // Messages sent so far ({"args", "cmd"} objects), and those since the last take().
    std::vector<nlohmann::json> messages() const;
    std::vector<nlohmann::json> take();
    // The command names of take().
    std::vector<std::string> takeCommands();

    // The names of every message sent so far, in order.
    std::vector<std::string> names() const;
    // The "args" of every message named `name`, in order, and how many there are.
    std::vector<nlohmann::json> argsOf(std::string_view name) const;
    std::size_t count(std::string_view name) const { return argsOf(name).size(); }
    // Forgets every message sent so far.
    void clear();

    // Called with each message as it is sent, on the sending thread.
    std::function<void(const nlohmann::json&)> on_send;

private:
    mutable std::mutex mutex_;
    std::vector<nlohmann::json> messages_;
    std::size_t taken_ = 0;
};

}  // namespace QD::Testkit
