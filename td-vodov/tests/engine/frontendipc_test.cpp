#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qd/eventloop.h"
#include "qd/log.h"
#include "qd/systemclock.h"
#include "manualclock.h"
#include "testkit/fakeapp.h"
#include "testkit/logcapture.h"
#include "testkit/testnode.h"
#include "tindrel/engine/checkednumber.h"
#include "tindrel/engine/frontendipc.h"
#include "tindrel/engine/macosfrontendipc.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using QD::Testkit::FakeApp;
using QD::Testkit::LogCapture;
using QD::Testkit::runUntil;

constexpr const char* kParseWarning = "FrontendIPC: Failed to parse incoming line: ";
constexpr const char* kUnhandled = "FrontendIPC: Received unhandled command: ";

// The channel's line handling without a socket: what is sent is recorded.
class RecordingIPC : public QD::FrontendIPC {
public:
    void send(std::string_view line) override { sent.emplace_back(line); }
    std::vector<std::string> sent;
};

// Collects the "args" of every call of a handler.
struct Calls {
    std::vector<json> args;
    QD::FrontendIPC::Callback handler(bool keep) {
        return [this, keep](const QD::SecretJson& a) {
            args.push_back(a);
            return keep;
        };
    }
};

TEST(FrontendIPCLines, ReceivedBytesAreCutIntoLinesWhateverTheChunks) {
    // Each case feeds the same stream in different chunks; every complete line is handled once,
    // in order, and nothing before its line feed.
    const std::string stream =
        R"({"cmd":"a","args":{"n":1}})" "\n" R"({"cmd":"a","args":{"n":2}})" "\n" R"({"cmd":"a","args":{"n":3}})";
    const std::vector<std::vector<std::size_t>> cuts = {
        {stream.size()},                    // all at once: the last line stays incomplete
        {5, stream.size() - 5},             // the first line in two reads
        {27, 1, stream.size() - 28},        // a line feed on its own
        {1, 1, 1, 1, 1, stream.size() - 5},  // byte by byte at the start
        {30, 40, stream.size() - 70},       // a read that ends one line and starts the next
    };
    for (const auto& cut : cuts) {
        RecordingIPC ipc;
        Calls calls;
        ipc.addCallback("a", calls.handler(true));
        LogCapture log;
        std::size_t offset = 0;
        for (std::size_t size : cut) {
            ipc.queueReceivedData(std::string_view(stream).substr(offset, size));
            offset += size;
        }
        ASSERT_EQ(calls.args.size(), 2u);
        EXPECT_EQ(calls.args[0], json({{"n", 1}}));
        EXPECT_EQ(calls.args[1], json({{"n", 2}}));
        EXPECT_TRUE(log.messages("Warning").empty());
        // The third line is handled once its line feed comes.
        ipc.queueReceivedData("\n");
        ASSERT_EQ(calls.args.size(), 3u);
        EXPECT_EQ(calls.args[2], json({{"n", 3}}));
    }
}

TEST(FrontendIPCLines, EmptyLinesAndMalformedLinesWarnAndAreDropped) {
    struct Case {
        std::string bytes;
        std::size_t warnings;
    };
    const std::vector<Case> cases = {
        {"\n", 1},                                    // empty line at the very start
        {"\n\n", 2},                                  // two empty lines
        {"not json\n", 1},
        {"[1,2]\n", 1},                               // no object
        {R"({"args":{}})" "\n", 1},                   // no "cmd"
        {R"({"cmd":7,"args":{}})" "\n", 1},           // "cmd" not a string
        {R"({"cmd":"a","args":{}} // note)" "\n", 1},  // comments are not allowed
        {R"({"cmd":"a"})" "\n", 1},                   // handled command without "args"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        RecordingIPC ipc;
        Calls calls;
        ipc.addCallback("a", calls.handler(false));
        LogCapture log;
        ipc.queueReceivedData(c.bytes);
        EXPECT_EQ(log.count("Warning", kParseWarning), c.warnings);
        EXPECT_TRUE(calls.args.empty());
        // The handler is still there.
        ipc.queueReceivedData(R"({"cmd":"a","args":{}})" "\n");
        EXPECT_EQ(calls.args.size(), 1u);
    }
}

TEST(FrontendIPCLines, ParseWarningCarriesTheLibrarysText) {
    RecordingIPC ipc;
    LogCapture log;
    ipc.handleMessage("{");
    const auto warnings = log.messages("Warning");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind(kParseWarning, 0), 0u);
    EXPECT_NE(warnings[0].find("[json.exception.parse_error."), std::string::npos) << warnings[0];
}

TEST(FrontendIPCLines, WarningsQuoteOutsideTextOnlyAsAShortExcerpt) {
    struct Case {
        const char* what;
        std::string line;
        const char* warning;
        std::string quoted;  // a piece of the line that no warning may hold
    };
    const std::string longName = "cmd-" + std::string(5000, 'n');
    const std::string digits(3000, '9');
    const std::vector<Case> cases = {
        {"an unknown command with a long name", R"({"cmd":")" + longName + R"(","args":{}})", kUnhandled,
         std::string(100, 'n')},
        {"a command with a long name and no args", R"({"cmd":")" + longName + R"("})", kUnhandled,
         std::string(100, 'n')},
        {"a handled command with a number literal too big for a double",
         R"({"cmd":"a","args":{"n":)" + digits + "e999}}", kParseWarning, std::string(30, '9')},
        {"a bare number literal too big for a double", digits + "e999", kParseWarning, std::string(30, '9')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingIPC ipc;
        Calls calls;
        ipc.addCallback("a", calls.handler(true));
        LogCapture log;
        ipc.queueReceivedData(c.line + "\n");
        const auto warnings = log.messages("Warning");
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].rfind(c.warning, 0), 0u) << warnings[0];
        EXPECT_EQ(warnings[0].find(c.quoted), std::string::npos) << warnings[0];
        EXPECT_LE(warnings[0].size(), 200u) << warnings[0];
        EXPECT_TRUE(calls.args.empty());
    }
}

TEST(FrontendIPCLines, LinesNestedBeyondTheBoundAreDroppedWithOneWarning) {
    constexpr std::size_t kDepth = QD::FrontendIPC::kMaxDepth;
    const auto arrays = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    const auto objects = [](std::size_t depth) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i) {
            text += R"({"a":)";
        }
        return text + "1" + std::string(depth, '}');
    };
    // Far deeper than a stack takes one frame per level (a Release build fails from about 120,000
    // levels, a sanitizer build sooner), and still within the line bound.
    constexpr std::size_t kArrays = 500'000;
    constexpr std::size_t kObjects = 150'000;
    ASSERT_LT(arrays(kArrays).size(), QD::FrontendIPC::kMaxLineLength);
    ASSERT_LT(objects(kObjects).size(), QD::FrontendIPC::kMaxLineLength);

    struct Case {
        const char* what;
        std::string line;
        bool handled;
    };
    // The message itself is one level: its "args" may nest one level less than the bound.
    const std::vector<Case> cases = {
        {"arrays as deep as the bound", R"({"cmd":"a","args":)" + arrays(kDepth - 1) + "}", true},
        {"objects as deep as the bound", R"({"args":)" + objects(kDepth - 1) + R"(,"cmd":"a"})", true},
        {"arrays one level deeper", R"({"cmd":"a","args":)" + arrays(kDepth) + "}", false},
        {"objects one level deeper", R"({"args":)" + objects(kDepth) + R"(,"cmd":"a"})", false},
        {"a bare array one level deeper", arrays(kDepth + 1), false},
        {"deeply nested arrays and no command", arrays(kArrays), false},
        {"deeply nested objects and no command", objects(kObjects), false},
        {"deeply nested arrays as a handled command's args", R"({"cmd":"a","args":)" + arrays(kArrays - 10) + "}", false},
        {"deeply nested arrays in place of a number", R"({"cmd":"port","args":{"port":)" + arrays(kArrays - 20) + "}}", false},
        {"arrays opened and never closed", std::string(kArrays, '['), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingIPC ipc;
        std::size_t handled = 0;
        ipc.addCallback("a", [&](const QD::SecretJson& args) {
            handled += args.is_structured() ? 1 : 0;
            return true;
        });
        ipc.addCallback("port", [](const QD::SecretJson& args) {
            return QD::checkedNumber<std::uint16_t>(args.at("port"), "port") != 0;
        });
        LogCapture log;
        ipc.queueReceivedData(c.line + "\n");
        EXPECT_EQ(handled, c.handled ? 1u : 0u);
        if (c.handled) {
            EXPECT_TRUE(log.messages("Warning").empty());
        } else {
            EXPECT_EQ(log.messages("Warning"),
                      std::vector<std::string>{"FrontendIPC: Dropping a line of " + std::to_string(c.line.size()) +
                                               " bytes nested deeper than " + std::to_string(kDepth) + " levels"});
        }
        // The channel goes on.
        ipc.queueReceivedData(R"({"cmd":"a","args":{}})" "\n");
        EXPECT_EQ(handled, c.handled ? 2u : 1u);
    }
}

TEST(FrontendIPCLines, LinesWithMoreValuesThanTheirLengthAllowsAreDroppedWithOneWarning) {
    // A line of n bytes may hold kMinValues values, and one more for every kBytesPerValue bytes.
    const auto allowed = [](std::size_t length) {
        return QD::FrontendIPC::kMinValues + length / QD::FrontendIPC::kBytesPerValue;
    };
    // {"cmd":"a","args":[0,0,...,0]} with `zeros` zeros: zeros + 3 values.
    const auto zeros = [](std::size_t count) {
        std::string line = R"({"cmd":"a","args":[)";
        for (std::size_t i = 0; i < count; ++i) {
            line += i == 0 ? "0" : ",0";
        }
        return line + "]}";
    };
    // The most zeros a line may hold, found by trying: every zero adds two bytes.
    std::size_t most = 0;
    while (most + 1 + 3 <= allowed(zeros(most + 1).size())) {
        ++most;
    }
    ASSERT_GT(most, QD::FrontendIPC::kMinValues);
    for (const std::size_t count : {most, most + 1}) {
        SCOPED_TRACE(count);
        RecordingIPC ipc;
        Calls calls;
        ipc.addCallback("a", calls.handler(true));
        LogCapture log;
        const std::string line = zeros(count);
        ipc.queueReceivedData(line + "\n");
        if (count == most) {
            ASSERT_EQ(calls.args.size(), 1u);
            EXPECT_EQ(calls.args[0].size(), count);
            EXPECT_TRUE(log.messages("Warning").empty());
        } else {
            EXPECT_TRUE(calls.args.empty());
            EXPECT_EQ(log.messages("Warning"),
                      std::vector<std::string>{"FrontendIPC: Dropping a line of " + std::to_string(line.size()) +
                                               " bytes with more than " + std::to_string(allowed(line.size())) +
                                               " values"});
        }
    }
}

TEST(FrontendIPCLines, TheLargestLinesOfACorrectAppAreWithinTheBounds) {
    // What the app sends, and the largest objects of the protocol, which the extension sends: a
    // status with many peers and a list of many credentials. Each is the "args" of a command.
    json peers = json::array();
    json orchestrators = json::array();
    for (int i = 0; i < 2000; ++i) {
        peers.push_back({{"id", fmt::format("{:016x}", i)}, {"name", ""}, {"transport_address", "<Null>"},
                         {"state", "Connected"}});
    }
    for (int i = 0; i < 50; ++i) {
        orchestrators.push_back({{"id", fmt::format("{:016x}", i)}, {"name", "o"}, {"transport_address", "10.0.0.1:1"},
                                 {"state", "Relaying"}, {"public_key", std::string(128, 'a')}, {"idle_time", 3}});
    }
    json networks = json::array();
    for (int i = 0; i < 3000; ++i) {
        networks.push_back({{"network_id", fmt::format("{:016x}", i)}, {"node_id", fmt::format("{:016x}", i)}, {"name", ""}});
    }
    const std::vector<json> argsOfLines = {
        {{"hostname", "proxy.example.com"}, {"port", 3128}, {"user", "u"}, {"password", "p"}},
        {{"network_name", "Office"}, {"network_id", "0123456789abcdef"}, {"node_id", "fedcba9876543210"},
         {"registration_token", std::string(200, 't')}},
        {{"network_id", "0123456789abcdef"}, {"node_id", "fedcba9876543210"}, {"extension", std::string(288, 'e')},
         {"name", "Office"}},
        json::object(),
        {{"network_id", "0123456789abcdef"}, {"node_id", "fedcba9876543210"}, {"public_key", std::string(128, 'b')},
         {"peers", peers}, {"orchestrator_peers", orchestrators}, {"orchestrator_id", nullptr},
         {"endpoint_address", true}, {"orchestrator_access", false}},
        {{"networks", networks}},
    };
    for (const json& args : argsOfLines) {
        const std::string line = json{{"cmd", "a"}, {"args", args}}.dump();
        SCOPED_TRACE(line.substr(0, 80));
        ASSERT_LE(line.size(), QD::FrontendIPC::kMaxLineLength);
        RecordingIPC ipc;
        Calls calls;
        ipc.addCallback("a", calls.handler(true));
        LogCapture log;
        ipc.queueReceivedData(line + "\n");
        ASSERT_EQ(calls.args.size(), 1u);
        EXPECT_EQ(calls.args[0], args);
        EXPECT_TRUE(log.messages("Warning").empty());
    }
}

TEST(FrontendIPCLines, OverlongLineIsDroppedUpToItsLineFeed) {
    RecordingIPC ipc;
    Calls calls;
    ipc.addCallback("a", calls.handler(true));
    LogCapture log;
    const std::string chunk(64 * 1024, 'x');
    for (std::size_t sent = 0; sent <= QD::FrontendIPC::kMaxLineLength; sent += chunk.size()) {
        ipc.queueReceivedData(chunk);
    }
    EXPECT_EQ(log.count("Warning", "FrontendIPC: Dropping a line longer than"), 1u);
    ipc.queueReceivedData("still the same line\n" R"({"cmd":"a","args":{"n":1}})" "\n");
    ASSERT_EQ(calls.args.size(), 1u);
    EXPECT_EQ(calls.args[0], json({{"n", 1}}));
    EXPECT_EQ(log.count("Warning", kParseWarning), 0u);
}

TEST(FrontendIPCHandlers, OneShotRunsOnceKeptStaysFirstRegistrationWins) {
    RecordingIPC ipc;
    Calls once;
    Calls kept;
    Calls late;
    ipc.addCallback("once", once.handler(false));
    ipc.addCallback("kept", kept.handler(true));
    ipc.addCallback("kept", late.handler(true));
    LogCapture log;
    for (int i = 0; i < 2; ++i) {
        ipc.handleMessage(R"({"cmd":"once","args":{}})");
        ipc.handleMessage(R"({"cmd":"kept","args":{}})");
    }
    EXPECT_EQ(once.args.size(), 1u);
    EXPECT_EQ(kept.args.size(), 2u);
    EXPECT_TRUE(late.args.empty());
    EXPECT_EQ(log.messages("Warning"), std::vector<std::string>{std::string(kUnhandled) + "once"});
}

TEST(FrontendIPCHandlers, UnhandledCommandWithoutArgsGivesOnlyTheUnhandledWarning) {
    RecordingIPC ipc;
    LogCapture log;
    ipc.handleMessage(R"({"cmd":"nobody"})");
    EXPECT_EQ(log.messages("Warning"), std::vector<std::string>{std::string(kUnhandled) + "nobody"});
}

TEST(FrontendIPCHandlers, JsonErrorInsideHandlerWarnsAndKeepsIt) {
    RecordingIPC ipc;
    int calls = 0;
    ipc.addCallback("auth", [&](const QD::SecretJson& args) {
        ++calls;
        (void)args.at("method").get<std::string>();
        return false;
    });
    LogCapture log;
    ipc.handleMessage(R"({"cmd":"auth","args":{}})");
    ipc.handleMessage(R"({"cmd":"auth","args":{"method":3}})");
    EXPECT_EQ(calls, 2);
    const auto warnings = log.messages("Warning");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find("key 'method' not found"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[1].find("type must be string"), std::string::npos) << warnings[1];
    // Still registered: a good line is handled and then the one-shot handler goes.
    ipc.handleMessage(R"({"cmd":"auth","args":{"method":"app"}})");
    EXPECT_EQ(calls, 3);
    EXPECT_FALSE(ipc.hasCallback("auth"));
}

TEST(FrontendIPCHandlers, OtherExceptionsLeaveTheChannel) {
    RecordingIPC ipc;
    ipc.addCallback("boom", [](const QD::SecretJson&) -> bool { throw std::runtime_error("boom"); });
    ipc.addCallback("critical", [](const QD::SecretJson&) -> bool {
        QD_LOG(QD::Log::Critical, "handler failed");
        return true;
    });
    LogCapture log;
    EXPECT_THROW(ipc.handleMessage(R"({"cmd":"boom","args":{}})"), std::runtime_error);
    try {
        ipc.queueReceivedData(R"({"cmd":"critical","args":{}})" "\n");
        ADD_FAILURE() << "no critical error";
    } catch (const QD::Log::CriticalError& e) {
        EXPECT_EQ(e.message, "handler failed");
    }
    EXPECT_TRUE(log.messages("Warning").empty());
}

TEST(FrontendIPCHandlers, HandlerMayChangeTheTableWhileItRuns) {
    RecordingIPC ipc;
    Calls replacement;
    // A one-shot handler that empties the table and registers a successor under its own name:
    // the successor stays, although the finished handler is removed after its call.
    ipc.addCallback("step", [&](const QD::SecretJson&) {
        ipc.clearCallbacks();
        ipc.addCallback("step", replacement.handler(true));
        return false;
    });
    ipc.handleMessage(R"({"cmd":"step","args":{}})");
    EXPECT_TRUE(ipc.hasCallback("step"));
    ipc.handleMessage(R"({"cmd":"step","args":{"n":2}})");
    ASSERT_EQ(replacement.args.size(), 1u);

    // A handler that registers under its own name while it is still present is dropped.
    RecordingIPC other;
    Calls dropped;
    other.addCallback("x", [&](const QD::SecretJson&) {
        other.addCallback("x", dropped.handler(true));
        return false;
    });
    other.handleMessage(R"({"cmd":"x","args":{}})");
    EXPECT_FALSE(other.hasCallback("x"));
}

TEST(FrontendIPCSend, CompactLineWithEscapedLineFeeds) {
    RecordingIPC ipc;
    ipc.sendCommand("auth_status", {{"message", "two\nlines"}});
    ipc.sendCommand("auth_get_sso_tenant", nullptr);
    ipc.sendCommand("select_auth_method", json::object());
    ASSERT_EQ(ipc.sent.size(), 3u);
    EXPECT_EQ(ipc.sent[0], R"({"args":{"message":"two\nlines"},"cmd":"auth_status"})");
    EXPECT_EQ(ipc.sent[1], R"({"args":null,"cmd":"auth_get_sso_tenant"})");
    EXPECT_EQ(ipc.sent[2], R"({"args":{},"cmd":"select_auth_method"})");
}

// The socket channel against a listener that plays the app.
class MacOSFrontendIPCTest : public ::testing::Test {
protected:
    void SetUp() override {
        ipc.connect(app.port());
        ASSERT_TRUE(app.accept());
    }
    bool pump(const std::function<bool()>& done) { return runUntil(loop, done, 10s); }
    // Runs the loop on this thread until it ends; a watchdog ends it after 10 s.
    void runBounded() {
        auto watchdog = loop.addTimer(10000, [this] {
            timedOut = true;
            loop.exit();
            return false;
        });
        loop.run();
    }

    QD::SystemClock clock;
    QD::EventLoop loop{clock};
    QD::MacOSFrontendIPC ipc{&loop};
    FakeApp app;
    LogCapture log;
    bool timedOut = false;
};

TEST_F(MacOSFrontendIPCTest, LinesSplitAndJoinedAcrossReads) {
    Calls calls;
    ipc.addCallback("a", calls.handler(true));

    // A line in two writes is handled once, after its line feed.
    ASSERT_TRUE(app.write(R"({"cmd":"a","ar)"));
    runUntil(loop, [] { return false; }, 100ms);
    EXPECT_TRUE(calls.args.empty());
    ASSERT_TRUE(app.write(R"(gs":{"n":1}})" "\n"));
    ASSERT_TRUE(pump([&] { return calls.args.size() == 1; }));

    // Two lines and half a third in one write.
    ASSERT_TRUE(app.write(R"({"cmd":"a","args":{"n":2}})" "\n" R"({"cmd":"a","args":{"n":3}})" "\n" R"({"cmd":"a",)"));
    ASSERT_TRUE(pump([&] { return calls.args.size() == 3; }));
    ASSERT_TRUE(app.write(R"("args":{"n":4}})" "\n"));
    ASSERT_TRUE(pump([&] { return calls.args.size() == 4; }));
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(calls.args[i], json({{"n", i + 1}}));
    }

    // A line of 20000 bytes comes in several reads of at most 4096 bytes.
    const std::string text(20000, 'y');
    ASSERT_TRUE(app.sendCommand("a", {{"text", text}}));
    ASSERT_TRUE(pump([&] { return calls.args.size() == 5; }));
    EXPECT_EQ(calls.args[4]["text"], text);
    EXPECT_TRUE(log.messages("Warning").empty());
}

TEST_F(MacOSFrontendIPCTest, WarningsForBadJsonAndUnknownCommands) {
    Calls once;
    ipc.addCallback("once", once.handler(false));
    ASSERT_TRUE(app.write("{oops\n"));
    ASSERT_TRUE(app.sendCommand("once", json::object()));
    ASSERT_TRUE(app.sendCommand("once", json::object()));
    ASSERT_TRUE(pump([&] { return log.contains("Warning", kUnhandled); }));
    EXPECT_EQ(once.args.size(), 1u);
    const auto warnings = log.messages("Warning");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].rfind(kParseWarning, 0), 0u);
    EXPECT_EQ(warnings[1], std::string(kUnhandled) + "once");
}

TEST_F(MacOSFrontendIPCTest, HandlerExceptionEndsTheLoop) {
    ipc.addCallback("boom", [](const QD::SecretJson&) -> bool { throw std::logic_error("broken handler"); });
    ASSERT_TRUE(app.sendCommand("boom", json::object()));
    EXPECT_THROW(runBounded(), std::logic_error);
    EXPECT_FALSE(timedOut);
    EXPECT_FALSE(loop.running());
}

TEST_F(MacOSFrontendIPCTest, AppClosingEndsTheLoopAndLaterSendsOnlyLog) {
    app.closeConnection();
    runBounded();
    EXPECT_FALSE(timedOut);
    // The descriptor stays open until close(); after close a send logs one Debug line.
    ipc.close();
    EXPECT_FALSE(ipc.connected());
    ipc.sendCommand("status", json::object());
    EXPECT_EQ(log.messages("Debug"), std::vector<std::string>{"Error: Bad file descriptor"});
}

TEST_F(MacOSFrontendIPCTest, LinesFromSeveralThreadsNeverMix) {
    constexpr int kThreads = 4;
    constexpr int kLines = 300;
    // All of it fits the channel's queue, so that a slow reader here never counts as an app
    // that has stopped reading.
    const std::string filler(1000, 'z');
    static_assert(kThreads * kLines * 1100 < QD::MacOSFrontendIPC::kMaxQueuedBytes);
    // The loop writes what the socket did not take at once.
    std::thread loopThread([this] { loop.run(); });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                ipc.sendCommand("status", {{"thread", t}, {"line", i}, {"text", filler + "\n"}});
            }
        });
    }
    std::vector<int> next(kThreads, 0);
    int lines = 0;
    for (; lines < kThreads * kLines; ++lines) {
        auto line = app.readLine();
        ASSERT_TRUE(line) << "after " << lines << " lines";
        const json message = json::parse(*line);
        const int t = message["args"]["thread"];
        EXPECT_EQ(message["args"]["line"], next[t]++);
        EXPECT_EQ(message["args"]["text"], filler + "\n");
    }
    for (auto& thread : threads) {
        thread.join();
    }
    auto exitJob = loop.postEvent([this] { loop.exit(); });
    loopThread.join();
    EXPECT_EQ(lines, kThreads * kLines);
    EXPECT_TRUE(log.messages("Error").empty());
}

TEST_F(MacOSFrontendIPCTest, ReconnectStartsWithAnEmptyBuffer) {
    Calls calls;
    ipc.addCallback("a", calls.handler(true));
    ASSERT_TRUE(app.write(R"({"cmd":"a","args":{"n":)"));
    runUntil(loop, [] { return false; }, 100ms);

    ipc.connect(app.port());
    ASSERT_TRUE(app.accept());
    ASSERT_TRUE(app.sendCommand("a", {{"n", 2}}));
    ASSERT_TRUE(pump([&] { return !calls.args.empty(); }));
    EXPECT_EQ(calls.args, std::vector<json>{json({{"n", 2}})});
    EXPECT_TRUE(log.messages("Warning").empty());
}

TEST(MacOSFrontendIPCConnect, RefusedPortsAreCritical) {
    QD::SystemClock clock;
    QD::EventLoop loop{clock};
    QD::MacOSFrontendIPC ipc{&loop};
    FakeApp app;
    const std::uint16_t port = app.port();
    app.stopListening();
    LogCapture log;
    for (std::uint16_t target : {port, std::uint16_t{0}}) {
        try {
            ipc.connect(target);
            ADD_FAILURE() << "connected to port " << target;
        } catch (const QD::Log::CriticalError& e) {
            EXPECT_EQ(e.message, "Failed to connect IPC socket: Connection refused");
        }
        EXPECT_FALSE(ipc.connected());
    }
    EXPECT_EQ(log.count("Critical", "Failed to connect IPC socket: Connection refused"), 2u);
}

// ---- Writing without waiting for the app ----

// Sends `count` lines of `size` bytes from another thread; false when that thread is still stuck
// in a send after 10 s (it is then freed by closing the app's end).
bool sendsReturn(QD::MacOSFrontendIPC& ipc, FakeApp& app, int count, std::size_t size) {
    const std::string text(size, 'q');
    std::promise<void> done;
    auto finished = done.get_future();
    std::thread sender([&] {
        for (int i = 0; i < count; ++i) {
            ipc.sendCommand("status", {{"n", i}, {"text", text}});
        }
        done.set_value();
    });
    const bool returned = finished.wait_for(10s) == std::future_status::ready;
    if (!returned) {
        app.closeConnection();
    }
    sender.join();
    return returned;
}

TEST_F(MacOSFrontendIPCTest, AnAppThatStopsReadingIsTreatedAsGoneInsteadOfBlockingTheSender) {
    // 12 MiB to an app that reads nothing: more than the system's buffers and the queue hold.
    ASSERT_TRUE(sendsReturn(ipc, app, 200, 64 * 1024));
    EXPECT_EQ(log.count("Error", "FrontendIPC: The app has left"), 1u);
    // The node thread's loop is asked to end, as when the app closes its end.
    EXPECT_TRUE(loop.exiting());
    EXPECT_EQ(ipc.queuedBytes(), 0u);
    // Later lines are dropped without a word; the descriptor stays open until close().
    ipc.sendCommand("status", json::object());
    EXPECT_EQ(log.count("Error", "FrontendIPC:"), 1u);
    EXPECT_TRUE(ipc.connected());
    runBounded();
    EXPECT_FALSE(timedOut);
}

TEST_F(MacOSFrontendIPCTest, QueuedLinesLeaveWholeAndInOrderOnceTheAppReads) {
    // Lines go out until the system holds no more; a few more then wait in the queue.
    const std::string text(16 * 1024, 'w');
    int sent = 0;
    int extra = 0;
    while (extra < 20) {
        ASSERT_LT(sent, 10000) << "the socket never filled up";
        ipc.sendCommand("status", {{"n", sent++}, {"text", text}});
        if (ipc.queuedBytes() != 0) {
            ++extra;
        }
    }
    ASSERT_GT(ipc.queuedBytes(), 0u);
    ASSERT_LT(ipc.queuedBytes(), QD::MacOSFrontendIPC::kMaxQueuedBytes);
    // The loop writes the rest as the app reads.
    std::thread loopThread([this] { loop.run(); });
    for (int i = 0; i < sent; ++i) {
        const auto line = app.readLine();
        ASSERT_TRUE(line) << "line " << i;
        const json message = json::parse(*line);
        EXPECT_EQ(message["args"]["n"], i);
        EXPECT_EQ(message["args"]["text"], text);
    }
    auto exitJob = loop.postEvent([this] { loop.exit(); });
    loopThread.join();
    EXPECT_EQ(ipc.queuedBytes(), 0u);
    EXPECT_TRUE(log.messages("Error").empty());
}

// ---- Floods of bad input ----

// A channel whose warnings go by a clock of the test's.
class ClockedIPC : public RecordingIPC {
public:
    QD::LogLimiter::TimePoint time{std::chrono::seconds(1000)};

protected:
    QD::LogLimiter::TimePoint now() const override { return time; }
};

std::string garbage(std::size_t size) {
    std::mt19937 random(20);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(random());
    }
    return bytes;
}

std::size_t lineFeeds(const std::string& bytes) {
    return static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
}

TEST(FrontendIPCLines, RepeatedWarningsAreLimitedAndTheDroppedOnesCounted) {
    struct Flood {
        const char* name;
        std::string bytes;
        const char* warning;
    };
    std::string unknown;
    for (int i = 0; i < 2000; ++i) {
        unknown += R"({"cmd":"nobody","args":{}})" "\n";
    }
    const std::vector<Flood> floods = {
        {"empty lines", std::string(100000, '\n'), kParseWarning},
        {"random bytes", garbage(1024 * 1024), kParseWarning},
        {"unknown commands", unknown, kUnhandled},
    };
    constexpr std::size_t kBurst = QD::FrontendIPC::kWarningBurst;
    for (const Flood& flood : floods) {
        SCOPED_TRACE(flood.name);
        ClockedIPC ipc;
        LogCapture log;
        for (std::size_t offset = 0; offset < flood.bytes.size(); offset += 4096) {
            ipc.queueReceivedData(std::string_view(flood.bytes).substr(offset, 4096));
        }
        const std::size_t lines = lineFeeds(flood.bytes);
        ASSERT_GT(lines, 2 * kBurst);
        // Only the first few of each kind reach the log, whatever the size of the flood.
        EXPECT_EQ(log.count("Warning", flood.warning), kBurst);
        EXPECT_EQ(log.lines().size(), kBurst);

        // After the period the next one goes through, after a line that counts the others.
        ipc.time += QD::FrontendIPC::kWarningPeriod;
        log.clear();
        ipc.queueReceivedData(std::string_view(flood.bytes).substr(0, flood.bytes.find('\n') + 1));
        const auto warnings = log.messages("Warning");
        ASSERT_EQ(warnings.size(), 2u);
        EXPECT_EQ(warnings[0], "FrontendIPC: " + std::to_string(lines - kBurst) +
                                   " more warnings like the next one were left out of the log");
        EXPECT_EQ(warnings[1].rfind(flood.warning, 0), 0u) << warnings[1];
    }
}

// `lines` lines of bad input, each followed by a command "tick" every `tickEvery` lines: either
// empty lines or lines of random bytes.
std::string floodWithTicks(bool empty, std::size_t lines, std::size_t tickEvery) {
    std::mt19937 random(7);
    std::string bytes;
    for (std::size_t i = 1; i <= lines; ++i) {
        if (!empty) {
            const std::size_t length = random() % 500;
            for (std::size_t j = 0; j < length; ++j) {
                const char c = static_cast<char>(random());
                bytes.push_back(c == '\n' ? 'n' : c);
            }
        }
        bytes.push_back('\n');
        if (i % tickEvery == 0) {
            bytes += R"({"cmd":"tick","args":{}})" "\n";
        }
    }
    return bytes;
}

TEST(MacOSFrontendIPCFlood, FloodsAreHandledInBatchesWithTheLoopsOtherWorkBetween) {
    struct Flood {
        const char* name;
        std::string bytes;
        std::size_t linesPerTick;
    };
    constexpr std::size_t kEvery = 16;
    std::string commands;
    for (int i = 0; i < 5000; ++i) {
        commands += R"({"cmd":"tick","args":{}})" "\n";
    }
    const std::vector<Flood> floods = {
        {"empty lines", floodWithTicks(true, 64 * 1024, kEvery - 1), kEvery},
        {"random bytes", floodWithTicks(false, 2000, kEvery - 1), kEvery},
        {"commands", commands, 1},
    };
    for (const Flood& flood : floods) {
        SCOPED_TRACE(flood.name);
        const std::string& bytes = flood.bytes;
        std::size_t expectedTicks = 0;
        for (std::size_t at = bytes.find("tick"); at != std::string::npos; at = bytes.find("tick", at + 1)) {
            ++expectedTicks;
        }
        // The loop's clock stands still: every warning falls into one period.
        QD::Test::ManualClock clock;
        QD::EventLoop loop{clock};
        QD::MacOSFrontendIPC ipc{&loop};
        FakeApp app;
        ipc.connect(app.port());
        ASSERT_TRUE(app.accept());
        LogCapture log;

        // Other work of the loop: a timer that is due at every pass.
        std::size_t ticks = 0;
        std::size_t mostTicksInAPass = 0;
        std::size_t ticksAtLastPass = 0;
        auto other = loop.addTimer(0, 0, [&] {
            mostTicksInAPass = std::max(mostTicksInAPass, ticks - ticksAtLastPass);
            ticksAtLastPass = ticks;
            return true;
        });
        ipc.addCallback("tick", [&](const QD::SecretJson&) {
            ++ticks;
            return true;
        });
        bool answered = false;
        ipc.addCallback("status_request", [&](const QD::SecretJson&) {
            ipc.sendCommand("status", {{"ticks", ticks}});
            answered = true;
            return true;
        });

        std::thread writer([&] { app.write(bytes + R"({"cmd":"status_request","args":{}})" "\n"); });
        const bool done = runUntil(loop, [&] { return answered; }, 60s);
        writer.join();
        ASSERT_TRUE(done);
        const auto reply = app.readMessage();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->at("args").at("ticks"), expectedTicks);

        // Never more than one batch of lines between two turns of the other work.
        EXPECT_LE(mostTicksInAPass, QD::MacOSFrontendIPC::kLinesPerBatch / flood.linesPerTick + 1);
        // The log grows by a few lines, not by a line per bad line.
        EXPECT_LE(log.lines().size(), QD::FrontendIPC::kWarningBurst);
    }
}

}  // namespace
