#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qd/log.h"

namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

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
    const auto at = line.find(">: ");
    return at == std::string::npos ? "" : line.substr(at + 3);
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qd-log-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        logDir_ = dir_ / "log";
    }
    void TearDown() override {
        QD::Log::log_stream.close();
        fs::remove_all(dir_);
    }
    fs::path file() const { return logDir_ / "td-vodov.log"; }
    fs::path previous() const { return logDir_ / "td-vodov.log.prev"; }

    fs::path dir_;
    fs::path logDir_;
};

TEST_F(LogTest, InitRotatesAndStartsEveryFileWithLoggingStarted) {
    QD::Log::init("td-vodov", QD::Log::Debug, false, logDir_.string());
    EXPECT_EQ(QD::Log::filename(), file().string());
    EXPECT_EQ(fs::status(logDir_).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                  fs::perms::others_read | fs::perms::others_exec);
    EXPECT_FALSE(fs::exists(previous()));
    QD_LOG(QD::Log::Info, "first {}", 1);

    auto first = lines(readFile(file()));
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(messageOf(first[0]), "Logging started");
    EXPECT_NE(first[0].find(": <Info>: "), std::string::npos);

    QD::Log::init("td-vodov", QD::Log::Debug, false, logDir_.string());
    QD_LOG(QD::Log::Info, "second");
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
    int evaluated = 0;
    auto count = [&] { return ++evaluated; };
    QD_LOG(QD::Log::Info, "info {}", count());
    QD_LOG(QD::Log::Debug, "debug {}", count());
    QD_LOG(QD::Log::Warning, "warning {}", count());
    EXPECT_EQ(evaluated, 1);
    auto written = lines(readFile(file()));
    ASSERT_EQ(written.size(), 1u);  // no "Logging started" below Info
    EXPECT_EQ(messageOf(written[0]), "warning 1");
    QD::Log::init("td-vodov", QD::Log::Debug, false, logDir_.string());
}

TEST_F(LogTest, CriticalWritesThenThrowsPastStandardHandlers) {
    QD::Log::init("td-vodov", QD::Log::Debug, false, logDir_.string());
    bool caughtCritical = false;
    try {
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
    const int line = __LINE__ + 1;
    QD_LOG(QD::Log::Critical, std::string("{} and {}"), 1);  // a format error, so nothing is thrown
    auto written = lines(readFile(file()));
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
    EXPECT_EQ(QD::Log::formatTimestamp(base + nanoseconds{999999999}), "2026-12-14 20:47:42.999999");
    EXPECT_EQ(QD::Log::formatLine(base, QD::Log::Info, "Logging started"),
              "2026-12-14 20:47:42.000000: <Info>: Logging started\n");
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
    ASSERT_EQ(written.size(), 1u + 2 * kLines);
    for (std::size_t i = 1; i < written.size(); ++i) {
        const std::string message = messageOf(written[i]);
        ASSERT_GE(message.size(), 200u);
        EXPECT_EQ(message.find_first_not_of(message[0]), 200u) << written[i];
    }
}

}  // namespace
