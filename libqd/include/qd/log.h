#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "qd/logfile.h"
#include "qd/settings.h"

namespace QD {

// The process-wide log: one file, one threshold, one mutex. A Critical line is written and then
// thrown as CriticalError, which ends the current work in an orderly way.
class Log {
public:
    enum Priority : int { Critical = 0, Error = 1, Warning = 2, Info = 3, Debug = 4 };

    // Deliberately not derived from std::exception: no handler for standard exceptions stops it.
    struct CriticalError {
        std::string message;
    };

    // A message longer than this many bytes (after escaping) is cut and ends in a marker.
    static constexpr std::size_t kMaxMessageLength = 4096;
    // Once the file has grown past this many bytes it becomes "td-vodov.log.prev" and a new file
    // is begun, so the two generations together stay near twice this size.
    static constexpr std::uintmax_t kMaxFileSize = 16 * 1024 * 1024;

    // Starts a new log file in `directory` (created with mode 0755), keeping the previous one as
    // "td-vodov.log.prev". The file is readable and writable by its owner only. `ident` is
    // accepted and not used.
    //
    // Neither the folder nor the files in it are reached through a symbolic link, and every name
    // is looked up in the folder that was opened, so that whoever can change the path cannot
    // point the log at another file. A folder that another user can write to (unless it is ours
    // and sticky) or that belongs to another user than us or root is refused: the log then writes
    // nothing to a file, as when the file cannot be opened, and says why on standard error.
    static void init(const char* ident, Priority level, bool alsoStderr,
                     std::string_view directory = Settings::kLogDirectory);

    static std::string_view filename() noexcept { return log_filename; }

    template <typename... Args>
    static void log(Priority priority, std::string_view format, const Args&... args) {
        std::string message = fmt::vformat(fmt::string_view(format.data(), format.size()),
                                           fmt::make_format_args(args...));
        write(priority, message);
    }

    // "{}: <{}>: {}\n" with the UTC time stamp, the priority name and the message.
    static std::string formatLine(std::chrono::system_clock::time_point time, int priority,
                                  std::string_view message);
    // The message as a line holds it: line breaks, other control characters, backslashes and bytes
    // that are not UTF-8 are escaped (\n, \x1b, \\, \xff; the C1 controls and the line and
    // paragraph separators as \u0085, \u2028 and the like), so that no message can begin a line
    // of its own; a result longer than kMaxMessageLength is cut there and marked with the size of
    // the whole message.
    static std::string sanitize(std::string_view message);
    // A piece of outside text short enough to quote in a line that names it: the text itself when
    // it has at most `maxBytes` bytes, else its first bytes up to a character boundary, "..." and
    // the size of the whole. The line's own escaping (sanitize) covers what it holds.
    static std::string excerpt(std::string_view text, std::size_t maxBytes = kExcerptLength);
    static constexpr std::size_t kExcerptLength = 64;
    // "%F %T" and six fractional digits, UTC.
    static std::string formatTimestamp(std::chrono::system_clock::time_point time);
    static std::string_view priorityName(int priority) noexcept;

    // Read at every call site without a lock; written only by init.
    static inline std::atomic<int> log_threshold{Debug};
    static inline std::mutex log_mutex;
    static inline LogFile log_stream;
    static inline std::string log_filename;
    // The folder of log_filename, opened by init; -1 when it could not be opened or was refused.
    static inline int log_directory = -1;
    static inline bool log_stderr = false;
    // Bytes in the current file; guarded by log_mutex.
    static inline std::uintmax_t log_size = 0;

private:
    static void write(Priority priority, const std::string& message);
    // With log_mutex held: turns the current file into the previous generation, in log_directory.
    static void moveAside();
    // With log_mutex held: opens log_filename afresh in log_directory, empty, mode 0600.
    static void openFile();
    // With log_mutex held: turns the current file into the previous generation.
    static void rotate();
};

}  // namespace QD

// The log statement: tests the threshold before formatting anything, and logs a malformed format
// as an Error naming the call site. Every other exception, CriticalError above all, passes through.
#define QD_LOG(priority, ...)                                                                     \
    do {                                                                                          \
        if (::QD::Log::log_threshold.load(std::memory_order_relaxed) >=                           \
            static_cast<int>(priority)) {                                                         \
            try {                                                                                 \
                ::QD::Log::log((priority), __VA_ARGS__);                                          \
            } catch (const ::fmt::format_error&) {                                                \
                ::QD::Log::log(::QD::Log::Error, "Malformed log message at {}:{}", __FILE__,      \
                               static_cast<int>(__LINE__));                                       \
            }                                                                                     \
        }                                                                                         \
    } while (false)
