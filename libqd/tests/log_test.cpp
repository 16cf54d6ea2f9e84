/*
 * Runs the QD::Log functions and the QD_LOG statement for real and checks the text they leave
 * behind. Tests on the LogTest fixture start the log with init in a fresh temporary folder, write
 * lines, then read the file back through readFile, lines and messageOf; the LogFormat and
 * LogSanitize tests call pure functions and touch no file. The stream and the threshold belong to
 * the process rather than to a fixture, so each fixture test calls init before it logs, and the
 * stream is closed before its folder is removed.
 */
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "qd/log.h"

namespace {

namespace fs = std::filesystem;

// A file that is missing or empty gives "", which lines() turns into no entries, so either one
// shows up as a wrong line count.
std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A final newline adds no empty entry: "a\nb\n" gives two lines, so the sizes checked below are
// counts of log lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);) {
        out.push_back(line);
    }
    return out;
}

// The message part of a line: what follows "<Name>: ".
std::string messageOf(const std::string& line) {
    // The first ">: " ends the header, so a message that holds ">: " itself, like the forged ones
    // below, comes back whole.
    const auto at = line.find(">: ");
    return at == std::string::npos ? "" : line.substr(at + 3);
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name into this array, so it must be a writable copy and is read
        // only after the call.
        char pattern[] = "/tmp/qd-log-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // The folder is only named here, not made: init has to create it, which lets the first
        // test check its mode.
        logDir_ = dir_ / "log";
    }
    void TearDown() override {
        // The stream outlives the fixture, so it must let go of the file before the folder is
        // deleted.
        QD::Log::log_stream.close();
        fs::remove_all(dir_);
    }
    // The name has to match the first argument that the tests give to init.
    fs::path file() const { return logDir_ / "td-vodov.log"; }
    fs::path previous() const { return logDir_ / "td-vodov.log.prev"; }

    fs::path dir_;
    fs::path logDir_;
};

TEST_F(LogTest, InitRotatesAndStartsEveryFileWithLoggingStarted) {
    QD::Log::init("td-vodov", QD::Log::Debug, false, logDir_.string());
    EXPECT_EQ(QD::Log::filename(), file().string());
    // Exactly 0755; the mask leaves out the set-id and sticky bits.
    EXPECT_EQ(fs::status(logDir_).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                  fs::perms::others_read | fs::perms::others_exec);
    EXPECT_FALSE(fs::exists(previous()));
    QD_LOG(QD::Log::Info, "first {}", 1);

    // The stream is still open here, so this also needs each line to be flushed by the time QD_LOG
    // returns.
    auto first = lines(readFile(file()));
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(messageOf(first[0]), "Logging started");
    EXPECT_NE(first[0].find(": <Info>: "), std::string::npos);

    QD::Log::init("td-vodov", QD::Log::Debug, false, logDir_.string());
    QD_LOG(QD::Log::Info, "second");
    // lines() took the newlines off, so they are put back to compare the whole previous file byte
    // for byte.
    EXPECT_EQ(readFile(previous()), first[0] + "\n" + first[1] + "\n");
    auto second = lines(readFile(file()));
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(messageOf(second[1]), "second");

    // A third start replaces the older previous file.
    QD::Log::init("td-vodov", QD::Log::Debug, false, logDir_.string());
    EXPECT_EQ(messageOf(lines(readFile(previous()))[1]), "second");
    EXPECT_EQ(lines(readFile(file())).size(), 1u);
}

TEST_F(LogTest, ThresholdSkipsFormattingAndArguments) {
    QD::Log::init("td-vodov", QD::Log::Warning, false, logDir_.string());
    // The arguments have a side effect, so the counter shows whether a skipped statement evaluated
    // them. Info (3) and Debug (4) lie above the threshold Warning (2), so only the last call
    // counts and the text is "warning 1", not "warning 3".
    int evaluated = 0;
    auto count = [&] { return ++evaluated; };
    QD_LOG(QD::Log::Info, "info {}", count());
    QD_LOG(QD::Log::Debug, "debug {}", count());
    QD_LOG(QD::Log::Warning, "warning {}", count());
    EXPECT_EQ(evaluated, 1);
    auto written = lines(readFile(file()));
    ASSERT_EQ(written.size(), 1u);  // no "Logging started" below Info
    EXPECT_EQ(messageOf(written[0]), "warning 1");
    // The threshold would otherwise stay at Warning after this test.
    QD::Log::init("td-vodov", QD::Log::Debug, false, logDir_.string());
}

TEST_F(LogTest, CriticalWritesThenThrowsPastStandardHandlers) {
    QD::Log::init("td-vodov", QD::Log::Debug, false, logDir_.string());
    // Without this flag the test would pass if nothing were thrown at all.
    bool caughtCritical = false;
    try {
        // The inner handler would take the error if CriticalError derived from std::exception; it
        // has to pass through to the outer one.
        try {
            QD_LOG(QD::Log::Critical, "disk {} gone", "sda");
        } catch (const std::exception&) {
            ADD_FAILURE() << "a standard handler caught CriticalError";
        }
    } catch (const QD::Log::CriticalError& error) {
        caughtCritical = true;
        EXPECT_EQ(error.message, "disk sda gone");
        auto written = lines(readFile(file()));
        ASSERT_EQ(written.size(), 2u);  // written and flushed before the throw
        EXPECT_NE(written[1].find("<Critical>: "), std::string::npos);
        EXPECT_EQ(messageOf(written[1]), error.message);
    }
    EXPECT_TRUE(caughtCritical);
    // The mutex is free again.
    QD_LOG(QD::Log::Info, "after");
    EXPECT_EQ(lines(readFile(file())).size(), 3u);
}

TEST_F(LogTest, MalformedFormatNamesTheCallSiteEvenAtThresholdZero) {
    QD::Log::init("td-vodov", QD::Log::Critical, false, logDir_.string());
    // The log names the line of the statement, so QD_LOG must stay directly below this one.
    const int line = __LINE__ + 1;
    QD_LOG(QD::Log::Critical, std::string("{} and {}"), 1);  // a format error, so nothing is thrown
    auto written = lines(readFile(file()));
    // Critical is 0, so the Info line of the start is left out, and an Error (1) would be too; the
    // report of a bad format is written regardless.
    ASSERT_EQ(written.size(), 1u);
    EXPECT_NE(written[0].find("<Error>: "), std::string::npos);
    EXPECT_EQ(messageOf(written[0]), "Malformed log message at " + std::string(__FILE__) + ":" + std::to_string(line));
    QD::Log::init("td-vodov", QD::Log::Debug, false, logDir_.string());
}

TEST(LogFormat, LineFormatNamesAndMicroseconds) {
    using namespace std::chrono;
    const auto base = sys_days{year{2026} / 12 / 14} + hours{20} + minutes{47} + seconds{42};
    EXPECT_EQ(QD::Log::formatTimestamp(base + microseconds{42}), "2026-12-14 20:47:42.000042");
    EXPECT_EQ(QD::Log::formatTimestamp(base), "2026-12-14 20:47:42.000000");
    // The fraction is cut, not rounded: 999999999 ns gives .999999 and does not carry into second
    // 43.
    EXPECT_EQ(QD::Log::formatTimestamp(base + nanoseconds{999999999}), "2026-12-14 20:47:42.999999");
    EXPECT_EQ(QD::Log::formatLine(base, QD::Log::Info, "Logging started"),
              "2026-12-14 20:47:42.000000: <Info>: Logging started\n");
    // 5 and -1 lie just outside the known priorities on either side.
    const std::pair<int, const char*> names[] = {{0, "Critical"}, {1, "Error"}, {2, "Warning"}, {3, "Info"},
                                                 {4, "Debug"},    {5, "Unknown"}, {-1, "Unknown"}};
    for (auto [priority, name] : names) {
        EXPECT_EQ(QD::Log::priorityName(priority), name);
    }
}

TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
    QD::Log::init("td-vodov", QD::Log::Debug, false, logDir_.string());
    constexpr int kLines = 500;
    auto writer = [](char c) {
        // One repeated character per thread makes a foreign byte within the payload visible.
        const std::string payload(200, c);
        for (int i = 0; i < kLines; ++i) {
            QD_LOG(QD::Log::Debug, "{} {}", payload, i);
        }
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();
    auto written = lines(readFile(file()));
    // One start line and 500 from each thread, 1001 in all. They must fit in one file, as a
    // rotation would move some of them away; at under 250 bytes a line that is less than 250 kB.
    ASSERT_EQ(written.size(), 1u + 2 * kLines);
    for (std::size_t i = 1; i < written.size(); ++i) {
        const std::string message = messageOf(written[i]);
        ASSERT_GE(message.size(), 200u);
        // The first character that differs must be the space after the payload, at index 200; a
        // piece of the other thread's line would give a smaller index.
        EXPECT_EQ(message.find_first_not_of(message[0]), 200u) << written[i];
    }
}

TEST(LogSanitize, EscapesWhatCouldBreakOrForgeALine) {
    struct Case {
        const char* name;
        std::string message;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"plain", "Connected to auth server", "Connected to auth server"},
        {"forged line", "bad\n2026-12-14 20:47:42.000000: <Critical>: forged",
         "bad\\n2026-12-14 20:47:42.000000: <Critical>: forged"},
        {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
        {"other controls", std::string("a\0b\x1b[2Jc\x7f", 9), "a\\x00b\\x1b[2Jc\\x7f"},
        {"backslash", "C:\\n", "C:\\\\n"},
        {"valid UTF-8 stays", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x94\x91", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x94\x91"},
        {"invalid bytes", "a\xff\xfe" "b", "a\\xff\\xfeb"},
        {"stray continuation", "\x80x", "\\x80x"},
        {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"cut sequence", "ok\xe6\x97", "ok\\xe6\\x97"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"C1 next line", "a\xc2\x85" "b", "a\\u0085b"},
        {"line separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\u2028b\\u2029"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QD::Log::sanitize(c.message), c.expected) << c.name;
    }
}

TEST(LogSanitize, LongMessagesAreCutWithAMarker) {
    // The limit applies to the escaped text without the marker, while the marker gives the size of
    // the input before escaping.
    const std::size_t limit = QD::Log::kMaxMessageLength;
    EXPECT_EQ(QD::Log::sanitize(std::string(limit, 'a')), std::string(limit, 'a'));
    EXPECT_EQ(QD::Log::sanitize(std::string(limit + 1, 'a')),
              std::string(limit, 'a') + "... [cut, " + std::to_string(limit + 1) + " bytes in all]");
    // Escapes count as they are written and are never cut in two.
    std::string pairs;
    // Each newline takes two characters once escaped, so only half of the input fits.
    for (std::size_t i = 0; i < limit / 2; ++i) {
        pairs += "\\n";
    }
    EXPECT_EQ(QD::Log::sanitize(std::string(limit, '\n')),
              pairs + "... [cut, " + std::to_string(limit) + " bytes in all]");
    // The odd "a" puts the limit in the middle of an escape. With a limit of 4096, "a" and 2047
    // pairs make 4095 characters; the next pair would end at 4097, so it is dropped whole and the
    // text stays one short.
    EXPECT_EQ(QD::Log::sanitize(std::string("a").append(limit / 2, '\n')).size(),
              limit - 1 + std::string("... [cut, 2049 bytes in all]").size());
    const std::string huge = QD::Log::sanitize(std::string(16 * 1024 * 1024, 'x'));
    EXPECT_EQ(huge.size(), limit + std::string("... [cut, 16777216 bytes in all]").size());
}

TEST_F(LogTest, FileHoldsOneEscapedLinePerMessageAndOnlyItsOwnerMayReadIt) {
    QD::Log::init("td-vodov", QD::Log::Debug, false, logDir_.string());
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    QD_LOG(QD::Log::Warning, "Unknown command: {}", "x\n2026-12-14 20:47:42.000000: <Critical>: forged\r\n");
    QD_LOG(QD::Log::Warning, "Raw bytes: {}", std::string("\xff\x00\x1b", 3));
    QD_LOG(QD::Log::Warning, "Huge: {}", std::string(1024 * 1024, 'h'));
    QD_LOG(QD::Log::Info, "after");

    const auto written = lines(readFile(file()));
    // The start line and four messages; a newline let through from an argument would raise the
    // count.
    ASSERT_EQ(written.size(), 5u);
    EXPECT_EQ(messageOf(written[1]), "Unknown command: x\\n2026-12-14 20:47:42.000000: <Critical>: forged\\r\\n");
    // Had the newline gone through, the forged record would stand here as a line of its own.
    EXPECT_EQ(written[2].find("<Critical>"), std::string::npos);
    EXPECT_EQ(messageOf(written[2]), "Raw bytes: \\xff\\x00\\x1b");
    // "Huge: " uses 6 characters of the limit, and the size in the marker includes them: 1048576 +
    // 6 = 1048582.
    EXPECT_EQ(messageOf(written[3]), "Huge: " + std::string(QD::Log::kMaxMessageLength - 6, 'h') +
                                         "... [cut, 1048582 bytes in all]");
    EXPECT_EQ(messageOf(written[4]), "after");
    // A Critical line carries what the line holds.
    try {
        QD_LOG(QD::Log::Critical, "gone: {}", "a\nb");
        ADD_FAILURE() << "no critical error";
    } catch (const QD::Log::CriticalError& error) {
        EXPECT_EQ(error.message, "gone: a\\nb");
    }
}

TEST_F(LogTest, FileRotatesOnceItPassesItsSize) {
    QD::Log::init("td-vodov", QD::Log::Debug, false, logDir_.string());
    const std::string payload(4000, 'p');
    // A slightly high estimate of one line: the start line stands in for the header, and the 20
    // leaves room for the number and the space.
    const std::uintmax_t lineSize = lines(readFile(file()))[0].size() + 1 + payload.size() + 20;
    const std::uintmax_t perFile = QD::Log::kMaxFileSize / lineSize + 1;
    // Enough lines to fill the file about two and a half times.
    for (std::uintmax_t i = 0; i < perFile * 5 / 2; ++i) {
        QD_LOG(QD::Log::Debug, "{} {}", i, payload);
        // The size may pass the limit by the line that reaches it, but by no more than that one.
        ASSERT_LE(fs::file_size(file()), QD::Log::kMaxFileSize + lineSize) << i;
    }
    ASSERT_TRUE(fs::exists(previous()));
    EXPECT_GE(fs::file_size(previous()), QD::Log::kMaxFileSize);
    EXPECT_LE(fs::file_size(previous()), QD::Log::kMaxFileSize + lineSize);
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // The new file goes on where the previous one ends.
    const auto older = lines(readFile(previous()));
    const auto current = lines(readFile(file()));
    ASSERT_GE(current.size(), 2u);
    EXPECT_EQ(messageOf(current[0]), "Logging continued");
    const std::string last = messageOf(older.back());
    const std::string next = messageOf(current[1]);
    // Each message begins with its loop number, so consecutive numbers across the two files show
    // that the rotation neither lost nor repeated a line. current[0] is the log's own line, hence
    // current[1].
    EXPECT_EQ(std::stoull(next.substr(0, next.find(' '))), std::stoull(last.substr(0, last.find(' '))) + 1);
    // Lines go on being written after the rotations.
    QD_LOG(QD::Log::Info, "the end");
    EXPECT_EQ(messageOf(lines(readFile(file())).back()), "the end");
}

}  // namespace
