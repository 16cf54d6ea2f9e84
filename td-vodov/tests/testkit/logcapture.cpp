/*
 * Swaps the buffer under the process log stream for one that appends to a string, and parses that
 * string on demand. lines() copies the text under the log mutex and splits it after releasing, so
 * logging threads wait only for the copy. The other queries build on lines(), so each call parses
 * everything captured since the last clear().
 */
#include "logcapture.h"

#include <mutex>

#include "eventually.h"

namespace QD::Testkit {

// Collects raw text; only ever touched with the log mutex held.
class LogCapture::Buffer : public std::streambuf {
public:
    std::string text;

protected:
    int_type overflow(int_type ch) override {
        if (!traits_type::eq_int_type(ch, traits_type::eof())) {
            text.push_back(traits_type::to_char_type(ch));
        }
        return traits_type::not_eof(ch);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        text.append(s, static_cast<std::size_t>(n));
        return n;
    }
};

LogCapture::LogCapture() : buffer_(std::make_unique<Buffer>()) {
    std::lock_guard lock(Log::log_mutex);
    // The qualified call is needed because a file stream hides this overload with its own rdbuf(),
    // which takes no argument; this one installs the new buffer and returns the old.
    previous_ = Log::log_stream.std::basic_ios<char>::rdbuf(buffer_.get());
    previousThreshold_ = Log::log_threshold.exchange(Log::Debug);
}

// The stream gets its old buffer back before buffer_ is destroyed. Nested captures must end in
// reverse order, since each restores what it found.
LogCapture::~LogCapture() {
    std::lock_guard lock(Log::log_mutex);
    Log::log_stream.std::basic_ios<char>::rdbuf(previous_);
    Log::log_threshold.store(previousThreshold_);
}

std::vector<LogCapture::Line> LogCapture::lines() const {
    std::string text;
    {
        std::lock_guard lock(Log::log_mutex);
        text = buffer_->text;
    }
    // Each line is "<time>: <Priority>: message\n".
    std::vector<Line> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string_view line(text.data() + start, end - start);
        // In "12:00: <Error>: disk full", open is 5 and close is 13, so the priority is the 5
        // characters from 8 and the message starts at 16. Lines without both markers, such as
        // continuation lines, are dropped.
        const std::size_t open = line.find(": <");
        const std::size_t close = open == std::string_view::npos ? open : line.find(">: ", open);
        if (close != std::string_view::npos) {
            out.push_back(Line{std::string(line.substr(open + 3, close - open - 3)),
                               std::string(line.substr(close + 3))});
        }
        start = end + 1;
    }
    return out;
}

std::vector<std::string> LogCapture::messages(std::string_view priority) const {
    std::vector<std::string> out;
    for (auto& line : lines()) {
        if (line.priority == priority) {
            out.push_back(std::move(line.message));
        }
    }
    return out;
}

std::size_t LogCapture::count(std::string_view priority, std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : lines()) {
        if (line.priority == priority && line.message.find(text) != std::string::npos) {
            ++n;
        }
    }
    return n;
}

bool LogCapture::waitFor(std::string_view priority, std::string_view text,
                         std::chrono::milliseconds timeout) const {
    return Test::eventually([&] { return contains(priority, text); }, timeout);
}

void LogCapture::clear() {
    std::lock_guard lock(Log::log_mutex);
    buffer_->text.clear();
}

}  // namespace QD::Testkit
