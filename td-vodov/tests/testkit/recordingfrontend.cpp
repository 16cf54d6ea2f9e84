/*
 * Keeps each line sent as parsed JSON in one mutex-guarded list, from which the queries return
 * copies, and feeds lines the other way into the inherited handleMessage(). taken_ is an index
 * into that list: take() returns what lies beyond it and moves it to the end, while names() and
 * argsOf() read the whole list and leave it alone.
 */
#include "testkit/recordingfrontend.h"

namespace QD::Testkit {

void RecordingFrontend::send(std::string_view line) {
    nlohmann::json message = nlohmann::json::parse(line);
    {
        std::lock_guard lock(mutex_);
        messages_.push_back(message);
    }
    // Runs after the lock is released, so the callback may itself call messages() or take()
    // without deadlocking on the mutex.
    if (on_send) {
        on_send(message);
    }
}

void RecordingFrontend::receive(std::string_view name, const nlohmann::json& args) {
    handleMessage(nlohmann::json{{"cmd", name}, {"args", args}}.dump());
}

std::vector<nlohmann::json> RecordingFrontend::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

std::vector<nlohmann::json> RecordingFrontend::take() {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> fresh(messages_.begin() + static_cast<std::ptrdiff_t>(taken_), messages_.end());
    taken_ = messages_.size();
    return fresh;
}

std::vector<std::string> RecordingFrontend::takeCommands() {
    std::vector<std::string> names;
    for (const nlohmann::json& message : take()) {
        names.push_back(message.at("cmd").get<std::string>());
    }
    return names;
}

std::vector<std::string> RecordingFrontend::names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const nlohmann::json& message : messages_) {
        names.push_back(message.at("cmd").get<std::string>());
    }
    return names;
}

std::vector<nlohmann::json> RecordingFrontend::argsOf(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> args;
    for (const nlohmann::json& message : messages_) {
        if (message.at("cmd").get_ref<const std::string&>() == name) {
            args.push_back(message.at("args"));
        }
    }
    return args;
}

void RecordingFrontend::clear() {
    std::lock_guard lock(mutex_);
    messages_.clear();
    // The index must fall with the list, or the next take() would start past its end.
    taken_ = 0;
}

}  // namespace QD::Testkit
