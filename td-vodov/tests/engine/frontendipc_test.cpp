#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qd/eventloop.h"
#include "qd/log.h"
#include "qd/systemclock.h"
#include "testkit/fakeapp.h"
#include "testkit/logcapture.h"
#include "testkit/testnode.h"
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
        return [this, keep](const json& a) {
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
    ipc.addCallback("auth", [&](const json& args) {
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
    ipc.addCallback("boom", [](const json&) -> bool { throw std::runtime_error("boom"); });
    ipc.addCallback("critical", [](const json&) -> bool {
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
    ipc.addCallback("step", [&](const json&) {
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
    other.addCallback("x", [&](const json&) {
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
    ipc.addCallback("boom", [](const json&) -> bool { throw std::logic_error("broken handler"); });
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
    const std::string filler(3000, 'z');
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
    EXPECT_EQ(lines, kThreads * kLines);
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

}  // namespace
