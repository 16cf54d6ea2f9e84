#include "qd/log.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>

namespace QD {

std::string_view Log::priorityName(int priority) noexcept {
    switch (priority) {
    case Critical:
        return "Critical";
    case Error:
        return "Error";
    case Warning:
        return "Warning";
    case Info:
        return "Info";
    case Debug:
        return "Debug";
    default:
        return "Unknown";
    }
}

std::string Log::formatTimestamp(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto micros = time_point_cast<microseconds>(time);
    auto seconds = time_point_cast<std::chrono::seconds>(micros);
    if (seconds > micros) {
        seconds -= std::chrono::seconds(1);  // before 1970 the cast rounds towards zero
    }
    const auto fraction = (micros - seconds).count();
    const std::time_t whole = system_clock::to_time_t(seconds);
    std::tm tm{};
    gmtime_r(&whole, &tm);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

std::string Log::formatLine(std::chrono::system_clock::time_point time, int priority,
                            std::string_view message) {
    return fmt::format("{}: <{}>: {}\n", formatTimestamp(time), priorityName(priority), message);
}

void Log::write(Priority priority, const std::string& message) {
    {
        std::lock_guard lock(log_mutex);
        const std::string line = formatLine(std::chrono::system_clock::now(), priority, message);
        log_stream << line;
        if (log_stderr) {
            std::cerr << line;
            std::cerr.flush();
        }
        log_stream.flush();
    }
    if (priority == Critical) {
        throw CriticalError{message};
    }
}

void Log::init(const char* /*ident*/, Priority level, bool alsoStderr, std::string_view directory) {
    const std::string dir(directory);
    ::mkdir(dir.c_str(), 0755);
    {
        std::lock_guard lock(log_mutex);
        log_filename = dir + "/td-vodov.log";
        if (log_stream.is_open()) {
            log_stream.flush();
            log_stream.close();
        }
        log_stream.clear();

        namespace fs = std::filesystem;
        std::error_code ec;
        const fs::path current(log_filename);
        if (fs::exists(current, ec) && !ec) {
            fs::path previous = current;
            previous.replace_extension(".log.prev");
            fs::remove(previous, ec);
            if (!ec) {
                fs::rename(current, previous, ec);
            }
        }

        log_stream.open(log_filename, std::ios::out | std::ios::trunc);
        log_stderr = alsoStderr;
        log_threshold.store(level, std::memory_order_relaxed);
    }
    if (level >= Info) {
        QD_LOG(Info, "Logging started");
    }
}

}  // namespace QD
