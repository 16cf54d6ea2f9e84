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

// Why an entry at one of the log's names is not the log's to move or replace, or nothing when it
// is: the log makes only files, so a folder, or anything that belongs to another user than us or
// root, was put there by someone else. Root's are the files of earlier runs as root, which a node
// that now runs as a user moves aside like its own.
std::optional<std::string> refuseEntry(const struct stat& info, const char* name) {
    if (S_ISDIR(info.st_mode)) {
        return fmt::format("{} is a folder", name);
    }
    if (info.st_uid != ::geteuid() && info.st_uid != 0) {
        return fmt::format("{} belongs to user {}", name, info.st_uid);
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
        // Counted whether or not a file took it, so that a log without a file reaches its next
        // rotation point as one with a file would.
        log_size += line.size();
        if (log_size >= kMaxFileSize && !log_folder.empty()) {
            rotate();
        }
    }
    if (priority == Critical) {
        throw CriticalError{message};
    }
}

std::optional<Log::Unavailable> Log::unavailable() {
    std::lock_guard lock(log_mutex);
    if (log_unavailable.empty()) {
        return std::nullopt;
    }
    return Unavailable{log_failures, log_unavailable};
}

void Log::init(const char* /*ident*/, Priority level, bool alsoStderr, std::string_view directory) {
    {
        std::lock_guard lock(log_mutex);
        log_folder = std::string(directory);
        log_filename = log_folder + "/" + kFileName;
        // Made at a start only: a folder that has gone later is not made again in its place.
        ::mkdir(log_folder.c_str(), 0755);
        // The folder is looked at afresh at every start.
        if (log_directory >= 0) {
            ::close(log_directory);
            log_directory = -1;
        }
        log_stderr = alsoStderr;
        log_threshold.store(level, std::memory_order_relaxed);
        if (const auto failure = beginFile()) {
            reportUnavailable(*failure);
        }
    }
    if (level >= Info) {
        QD_LOG(Info, "Logging started");
    }
}

void Log::rotate() {
    if (const auto failure = beginFile()) {
        reportUnavailable(*failure);
        return;
    }
    const std::string line = formatLine(std::chrono::system_clock::now(), Info, "Logging continued");
    log_stream << line;
    log_stream.flush();
    log_size += line.size();
}

std::optional<std::string> Log::beginFile() {
    // Done with either way: it becomes the previous generation, or, when no new file can be
    // begun, nothing more is written until the next rotation point. Writing on to it would put
    // lines into a file that has been moved aside, or past its size for as long as whatever
    // blocks the move stays.
    log_stream.flush();
    log_stream.close();
    log_size = 0;
    std::optional<std::string> failure;
    if (log_directory < 0) {
        failure = openFolder();
    }
    if (!failure) {
        failure = moveAside();
    }
    if (!failure) {
        if (test_before_open != nullptr) {
            test_before_open();
        }
        // Always a file of our own making, readable by the owner only. Whatever holds the name
        // now was put there since the move: it is not ours, and it is left alone.
        const int fd = ::openat(log_directory, kFileName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            log_stream.open(fd);
            log_unavailable.clear();
            return std::nullopt;
        }
        failure = fmt::format("cannot make {}: {}", kFileName, std::strerror(errno));
    }
    // The next rotation point looks at the folder afresh.
    if (log_directory >= 0) {
        ::close(log_directory);
        log_directory = -1;
    }
    return failure;
}

std::optional<std::string> Log::openFolder() {
    const int fd = ::open(log_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return fmt::format("cannot open the folder {}: {}", log_folder, std::strerror(errno));
    }
    if (auto refused = refuseFolder(fd)) {
        ::close(fd);
        return fmt::format("not logging to the folder {}: {}", log_folder, *refused);
    }
    log_directory = fd;
    return std::nullopt;
}

std::optional<std::string> Log::moveAside() {
    // Both names are looked at first: the log moves and replaces only what is its own (or
    // root's), so that nothing another user put in a shared folder is moved into the log's names
    // or lost by it.
    // Another user cannot take away or replace what is ours there, but can still add a name
    // where there was none: at the log's name the open that follows finds it, and at the
    // previous generation's the rename replaces it (only their own entry goes) or fails.
    struct stat current {};
    if (::fstatat(log_directory, kFileName, &current, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        return fmt::format("cannot look at {}: {}", kFileName, std::strerror(errno));
    }
    if (auto refused = refuseEntry(current, kFileName)) {
        return refused;
    }
    struct stat previous {};
    if (::fstatat(log_directory, kPreviousName, &previous, AT_SYMLINK_NOFOLLOW) == 0) {
        if (auto refused = refuseEntry(previous, kPreviousName)) {
            return refused;
        }
    } else if (errno != ENOENT) {
        return fmt::format("cannot look at {}: {}", kPreviousName, std::strerror(errno));
    }
    // A rename neither follows a link that has taken the file's place nor is it fooled by one:
    // the name itself moves, and the older generation goes with the rename.
    if (::renameat(log_directory, kFileName, log_directory, kPreviousName) != 0) {
        return fmt::format("cannot move {} aside: {}", kFileName, std::strerror(errno));
    }
    return std::nullopt;
}

void Log::reportUnavailable(std::string_view reason) {
    if (!log_unavailable.empty()) {
        return;  // said when this failure began
    }
    log_unavailable = fmt::format("Cannot write the log file {}", sanitize(log_filename));
    ++log_failures;
    std::cerr << log_unavailable << ": " << sanitize(reason) << std::endl;
}

}  // namespace QD
