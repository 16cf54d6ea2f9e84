#include "qd/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>
#include <optional>
#include <utility>

namespace QD {

namespace {

bool isContinuation(unsigned char byte) noexcept { return (byte & 0xc0) == 0x80; }

// The length of the well-formed UTF-8 sequence that starts at `at` (at least two bytes), and its
// code point; a length of 0 when the bytes there are no such sequence (a stray continuation byte,
// an overlong form, a surrogate, a value past U+10FFFF or a cut sequence).
std::pair<std::size_t, char32_t> utf8Sequence(std::string_view text, std::size_t at) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    char32_t value = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        value = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        value = lead & 0x0f;
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        value = lead & 0x07;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return {0, 0};
    }
    if (text.size() - at < length || byte(1) < low || byte(1) > high) {
        return {0, 0};
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (!isContinuation(byte(i))) {
            return {0, 0};
        }
        value = (value << 6) | (byte(i) & 0x3f);
    }
    return {length, value};
}

constexpr const char* kFileName = "td-vodov.log";
constexpr const char* kPreviousName = "td-vodov.log.prev";

// Why the opened folder `fd` is no place for the log, or nothing when it is: it must be a folder
// that belongs to us or to root, and that nobody else can write to unless it is ours and sticky
// (then others can add names but not replace ours).
std::optional<std::string> refuseFolder(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return fmt::format("cannot inspect it: {}", std::strerror(errno));
    }
    const uid_t self = ::geteuid();
    if (info.st_uid != self && info.st_uid != 0) {
        return fmt::format("it belongs to user {}", info.st_uid);
    }
    const bool othersWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    const bool oursAndSticky = info.st_uid == self && (info.st_mode & S_ISVTX) != 0;
    if (othersWrite && !oursAndSticky) {
        return fmt::format("others can write to it (mode {:o})", info.st_mode & 07777);
    }
    return std::nullopt;
}

}  // namespace

std::string Log::sanitize(std::string_view message) {
    std::string out;
    out.reserve(std::min(message.size(), kMaxMessageLength));
    char escape[8];
    const auto escaped = [&escape](const char* format, std::uint32_t value) {
        return std::string_view(escape, fmt::format_to(escape, fmt::runtime(format), value) - escape);
    };
    std::size_t at = 0;
    while (at < message.size()) {
        const auto byte = static_cast<unsigned char>(message[at]);
        std::string_view piece = message.substr(at, 1);
        std::size_t consumed = 1;
        if (byte == '\\') {
            piece = "\\\\";
        } else if (byte == '\n') {
            piece = "\\n";
        } else if (byte == '\r') {
            piece = "\\r";
        } else if (byte == '\t') {
            piece = "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            piece = escaped("\\x{:02x}", byte);
        } else if (byte >= 0x80) {
            const auto [length, value] = utf8Sequence(message, at);
            if (length == 0) {
                piece = escaped("\\x{:02x}", byte);
            } else if (value <= 0x9f || value == 0x2028 || value == 0x2029) {
                // The C1 controls and the two Unicode line breaks.
                piece = escaped("\\u{:04x}", static_cast<std::uint32_t>(value));
                consumed = length;
            } else {
                piece = message.substr(at, length);
                consumed = length;
            }
        }
        if (out.size() + piece.size() > kMaxMessageLength) {
            out += fmt::format("... [cut, {} bytes in all]", message.size());
            return out;
        }
        out.append(piece);
        at += consumed;
    }
    return out;
}

std::string Log::excerpt(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) {
        return std::string(text);
    }
    std::size_t cut = maxBytes;
    // Back to the start of a character, unless the bytes there are no UTF-8 anyway.
    for (std::size_t back = 0; back < 3 && cut > 0 && isContinuation(static_cast<unsigned char>(text[cut])); ++back) {
        --cut;
    }
    if (isContinuation(static_cast<unsigned char>(text[cut]))) {
        cut = maxBytes;
    }
    return fmt::format("{}... ({} bytes)", text.substr(0, cut), text.size());
}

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

void Log::write(Priority priority, const std::string& text) {
    const std::string message = sanitize(text);
    {
        std::lock_guard lock(log_mutex);
        const std::string line = formatLine(std::chrono::system_clock::now(), priority, message);
        log_stream << line;
        if (log_stderr) {
            std::cerr << line;
            std::cerr.flush();
        }
        log_stream.flush();
        log_size += line.size();
        if (log_size >= kMaxFileSize && log_stream.is_open()) {
            rotate();
        }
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
        log_filename = dir + "/" + kFileName;
        if (log_stream.is_open()) {
            log_stream.flush();
            log_stream.close();
        }
        log_stream.clear();
        if (log_directory >= 0) {
            ::close(log_directory);
        }
        log_directory = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        std::optional<std::string> refused;
        if (log_directory < 0) {
            refused = std::strerror(errno);
        } else {
            refused = refuseFolder(log_directory);
        }
        if (refused) {
            if (log_directory >= 0) {
                ::close(log_directory);
                log_directory = -1;
            }
            std::cerr << sanitize(fmt::format("Not logging to the folder {}: {}", dir, *refused)) << std::endl;
            log_stream.setstate(std::ios::failbit);
        } else {
            moveAside();
            openFile();
        }
        log_stderr = alsoStderr;
        log_threshold.store(level, std::memory_order_relaxed);
    }
    if (level >= Info) {
        QD_LOG(Info, "Logging started");
    }
}

void Log::moveAside() {
    // A rename neither follows a link that has taken the file's place nor is it fooled by one: the
    // name itself moves, and the older generation goes with the rename. When there is no file, or
    // it cannot be moved, the name stays and openFile takes it over.
    ::renameat(log_directory, kFileName, log_directory, kPreviousName);
}

void Log::openFile() {
    log_stream.close();
    log_stream.clear();
    log_size = 0;
    // Always a file of our own making, readable by the owner only: whatever holds the name, a
    // file that could not be moved aside or a link put there meanwhile, is taken away first, and
    // a name that comes back in between is not opened.
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(log_directory, kFileName, kFlags, 0600);
    if (fd < 0 && errno == EEXIST && ::unlinkat(log_directory, kFileName, 0) == 0) {
        fd = ::openat(log_directory, kFileName, kFlags, 0600);
    }
    if (fd < 0) {
        log_stream.setstate(std::ios::failbit);
        return;
    }
    log_stream.open(fd);
}

void Log::rotate() {
    log_stream.flush();
    log_stream.close();
    moveAside();
    openFile();
    const std::string line = formatLine(std::chrono::system_clock::now(), Info, "Logging continued");
    log_stream << line;
    log_stream.flush();
    log_size += line.size();
}

}  // namespace QD
