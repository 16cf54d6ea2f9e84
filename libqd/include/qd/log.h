#pragma once

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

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

    // Starts a new log file in `directory` (created with mode 0755), keeping the previous one as
    // "td-vodov.log.prev". `ident` is accepted and not used.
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
    // "%F %T" and six fractional digits, UTC.
    static std::string formatTimestamp(std::chrono::system_clock::time_point time);
    static std::string_view priorityName(int priority) noexcept;

    // Read at every call site without a lock; written only by init.
    static inline std::atomic<int> log_threshold{Debug};
    static inline std::mutex log_mutex;
    static inline std::ofstream log_stream;
    static inline std::string log_filename;
    static inline bool log_stderr = false;

private:
    static void write(Priority priority, const std::string& message);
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
