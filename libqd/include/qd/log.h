#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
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
    // and sticky) or that belongs to another user than us or root is refused. A folder at either
    // of the log's two names, or anything there that belongs to another user than us or root, is
    // not the log's: it neither moves nor replaces it (in a folder shared with others, what they
    // put there stays theirs).
    //
    // A start and a file that reaches kMaxFileSize are the log's rotation points. When the log
    // cannot begin its file at one (a refused folder, a name that is not the log's to take, a
    // failed move or creation), it writes to no file, says so once on standard error and in
    // unavailable(), counts the bytes of the lines it drops as if it had written them, and tries
    // again at the next rotation point. It never goes on writing to a file it has moved aside.
    static void init(const char* ident, Priority level, bool alsoStderr,
                     std::string_view directory = Settings::kLogDirectory);

    static std::string_view filename() noexcept { return log_filename; }

    // What the log says while it writes to no file after init: a fixed text with the file's path
    // in checked form, and the number of that failure. A failure lasts from the rotation point at
    // which the file could not be begun to the one at which it is begun again; whoever reads this
    // tells each failure once by its number.
    struct Unavailable {
        std::uint64_t failure = 0;
        std::string message;
    };
    static std::optional<Unavailable> unavailable();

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
    // The folder of log_filename, opened at a rotation point; -1 when it could not be opened or
    // was refused, and after a rotation point that began no file, so that the next one looks at
    // the folder afresh.
    static inline int log_directory = -1;
    static inline bool log_stderr = false;
    // Bytes in the current file, or, while there is none, of the lines dropped since the last
    // rotation point; guarded by log_mutex.
    static inline std::uintmax_t log_size = 0;
    // The folder that init was given; empty before the first init. Guarded by log_mutex.
    static inline std::string log_folder;
    // The message of the current failure, empty while the log writes to its file, and the number
    // of failures so far. Guarded by log_mutex.
    static inline std::string log_unavailable;
    static inline std::uint64_t log_failures = 0;
    // For tests: called with log_mutex held at a rotation point, once the current file has been
    // moved aside and before the new one is made, the moment in which another user could take
    // the name.
    static inline void (*test_before_open)() = nullptr;

private:
    static void write(Priority priority, const std::string& message);
    // With log_mutex held, at a rotation point: closes the current file and begins a new one,
    // moving the current one aside. Returns why it could not, and then leaves no file open.
    static std::optional<std::string> beginFile();
    // With log_mutex held: opens log_folder into log_directory unless it is no place for the log;
    // returns why not.
    static std::optional<std::string> openFolder();
    // With log_mutex held: turns the file at the log's name, if there is one, into the previous
    // generation; returns why it could not.
    static std::optional<std::string> moveAside();
    // With log_mutex held, at a rotation point after the first init.
    static void rotate();
    // With log_mutex held: the log writes to no file because of `reason`; said once per failure.
    static void reportUnavailable(std::string_view reason);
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
