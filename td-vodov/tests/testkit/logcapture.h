#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "qd/log.h"

namespace QD::Testkit {

// Redirects the process log into memory for as long as it lives, with the threshold at Debug,
// and gives the lines back. The previous destination and threshold are restored afterwards.
// Lines written by any thread are captured (the log writes under its own mutex).
class LogCapture {
public:
    struct Line {
        std::string priority;  // "Critical", "Error", ...
        std::string message;
    };

    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> lines() const;
    // Messages of one priority, in order.
    std::vector<std::string> messages(std::string_view priority) const;
    // Number of lines of that priority whose message contains `text`.
    std::size_t count(std::string_view priority, std::string_view text) const;
    bool contains(std::string_view priority, std::string_view text) const {
        return count(priority, text) != 0;
    }
    // Waits (bounded) until a line of that priority containing `text` has been written.
    bool waitFor(std::string_view priority, std::string_view text,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    void clear();

private:
    class Buffer;
    std::unique_ptr<Buffer> buffer_;
    std::streambuf* previous_ = nullptr;
    int previousThreshold_ = 0;
};

}  // namespace QD::Testkit
