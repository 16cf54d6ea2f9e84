// The extension program in a network namespace of its own: it opens its tunnel interface, makes
// the start request, connects to the test app's port and greets it; SIGTERM stops the tunnel, and
// the app closing its end cancels it. The exit status tells the endings apart.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "childprocess.h"
#include "testkit/fakeapp.h"
#include "testnamespace.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using QD::Testing::ChildProcess;
using QD::Testing::TestNamespace;
using QD::Testkit::FakeApp;

// The program's exit statuses.
constexpr int kStopped = 0;
constexpr int kStartFailed = 1;
constexpr int kCancelled = 2;
constexpr int kUsage = 64;

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class ExtensionProgram : public ::testing::Test {
protected:
    ExtensionProgram() {
        std::string pattern = (std::filesystem::temp_directory_path() / "td-vodov-program-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        directory_ = pattern;
        // The app listens inside the namespace, where the program connects.
        app_ = ns_.inside([] { return std::make_unique<FakeApp>(); });
    }
    ~ExtensionProgram() override {
        child_.reset();
        std::filesystem::remove_all(directory_);
    }

    void run(std::vector<std::string> args) {
        std::vector<std::string> argv{"ip", "netns", "exec", ns_.name(), TD_VODOV_PROGRAM,
                                      "--log-directory", directory_.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        // Each run writes its standard error to a file of its own.
        errorFile_ = directory_ / ("stderr." + std::to_string(++runs_));
        child_ = std::make_unique<ChildProcess>(argv, errorFile_.string());
    }
    std::string port() const { return std::to_string(app_->port()); }
    // The program's exit status once it has ended by itself.
    int exitStatus() { return child_->stop(10s); }
    std::string standardError() const { return readFile(errorFile_); }

    TestNamespace ns_;
    std::filesystem::path directory_;
    std::unique_ptr<FakeApp> app_;
    std::unique_ptr<ChildProcess> child_;
    std::filesystem::path errorFile_;
    int runs_ = 0;
};

TEST_F(ExtensionProgram, GreetsTheAppOnItsTunnelAndStopsOnSIGTERM) {
    run({"--port", port()});
    ASSERT_TRUE(app_->accept());
    const auto log = app_->waitFor("log_filename");
    ASSERT_TRUE(log);
    const std::filesystem::path logFile = log->at("args").at("filename").get<std::string>();
    EXPECT_EQ(logFile.parent_path(), directory_);
    const auto select = app_->readMessage();
    ASSERT_TRUE(select);
    EXPECT_EQ(*select, (json{{"cmd", "select_auth_method"}, {"args", json::object()}}));
    // The tunnel interface exists in the program's namespace.
    const json links = ns_.ip("link show");
    bool tunnel = false;
    for (const json& link : links) {
        tunnel = tunnel || link.value("ifname", "").rfind("tindrel", 0) == 0;
    }
    EXPECT_TRUE(tunnel) << links.dump();

    child_->signal(SIGTERM);
    EXPECT_TRUE(app_->waitClosed());
    EXPECT_EQ(exitStatus(), kStopped);
    EXPECT_NE(readFile(logFile).find("Tindrel version 1.11.1"), std::string::npos);
}

TEST_F(ExtensionProgram, TheAppClosingItsEndCancelsTheTunnel) {
    run({"--port=" + port()});
    ASSERT_TRUE(app_->accept());
    ASSERT_TRUE(app_->waitFor("select_auth_method"));
    app_->closeConnection();
    EXPECT_EQ(exitStatus(), kCancelled);
    EXPECT_NE(standardError().find("Tunnel cancelled: User disconnected from app"), std::string::npos)
        << standardError();
}

TEST_F(ExtensionProgram, ACriticalErrorReachesTheAppAndCancelsTheTunnel) {
    run({"--port", port()});
    ASSERT_TRUE(app_->accept());
    ASSERT_TRUE(app_->waitFor("select_auth_method"));
    app_->sendCommand("auth_method", {{"method", "telepathy"}});
    const auto critical = app_->waitFor("critical");
    ASSERT_TRUE(critical);
    EXPECT_EQ(critical->at("args"), (json{{"message", "Unknown authentication method: telepathy"}}));
    EXPECT_TRUE(app_->waitClosed());
    EXPECT_EQ(exitStatus(), kCancelled);
}

TEST_F(ExtensionProgram, AnAppThatStopsReadingCannotHoldUpTheStop) {
    run({"--port", port()});
    ASSERT_TRUE(app_->accept());
    ASSERT_TRUE(app_->waitFor("select_auth_method"));
    // Every refused single sign-on tenant is answered with "auth_error": the app asks and asks
    // and reads none of the answers.
    app_->sendCommand("auth_method", {{"method", "sso"}});
    std::string requests;
    for (int i = 0; i < 1000; ++i) {
        requests += R"({"args":{"tenant":"-"},"cmd":"sso_tenant"})" "\n";
    }
    const std::size_t written = app_->floodWithoutReading(requests, 64 * 1024 * 1024, 2s);
    EXPECT_GT(written, 0u);

    // A stop request then ends the program at once, in order: stopped, or cancelled because the
    // app was found gone before the signal came.
    child_->signal(SIGTERM);
    const int status = child_->stop(2s);
    EXPECT_TRUE(status == kStopped || status == kCancelled) << "exit status " << status;
    if (status == kCancelled) {
        EXPECT_NE(standardError().find("Tunnel cancelled: User disconnected from app"), std::string::npos)
            << standardError();
    }
}

TEST_F(ExtensionProgram, FloodsOfBadLinesNeitherSilenceTheProgramNorFillItsLog) {
    run({"--port", port()});
    ASSERT_TRUE(app_->accept());
    const auto log = app_->waitFor("log_filename");
    ASSERT_TRUE(log);
    const std::filesystem::path logFile = log->at("args").at("filename").get<std::string>();
    ASSERT_TRUE(app_->waitFor("select_auth_method"));
    app_->sendCommand("auth_method", {{"method", "sso"}});
    ASSERT_TRUE(app_->waitFor("auth_get_sso_tenant"));
    const auto logSizeBefore = std::filesystem::file_size(logFile);

    // Between slices of each flood the app asks for something and waits for the answer.
    std::string garbage(1024 * 1024, '\0');
    std::uint32_t state = 20;
    for (char& c : garbage) {
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    const std::vector<std::pair<const char*, std::string>> floods = {
        {"empty lines", std::string(256 * 1024, '\n')},
        {"random bytes", garbage},
    };
    std::size_t flooded = 0;
    for (const auto& [name, bytes] : floods) {
        constexpr std::size_t kSlice = 64 * 1024;
        for (std::size_t offset = 0; offset < bytes.size(); offset += kSlice) {
            ASSERT_TRUE(app_->write(std::string_view(bytes).substr(offset, kSlice))) << name;
            // Ends whatever line the slice left open, then asks.
            ASSERT_TRUE(app_->write("\n" R"({"args":{"tenant":"-"},"cmd":"sso_tenant"})" "\n")) << name;
            const auto answer = app_->waitFor("auth_error", 60s);
            ASSERT_TRUE(answer) << name << " at " << offset;
            EXPECT_EQ(answer->at("args").at("message"), "Invalid single sign-on tenant");
        }
        flooded += bytes.size();
    }
    // The log took a few lines per kind of bad input, not one per bad line.
    const auto logGrowth = std::filesystem::file_size(logFile) - logSizeBefore;
    EXPECT_LT(logGrowth, flooded / 16) << logGrowth << " bytes of log";

    child_->signal(SIGTERM);
    EXPECT_EQ(exitStatus(), kStopped);
}

TEST_F(ExtensionProgram, StartFailuresEndTheProgram) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string text;
    };
    const std::uint16_t refused = [this] {
        const std::uint16_t port = app_->port();
        app_->stopListening();
        return port;
    }();
    const std::vector<Case> cases = {
        {{}, kStartFailed, "Start request failed: Please connect using the Tindrel app (code 1002)"},
        {{"--port", "tindrel"}, kStartFailed, "Start request failed: Please connect using the Tindrel app (code 1002)"},
        {{"--port", std::to_string(refused)}, kStartFailed,
         "Start request failed: Failed to connect IPC socket: Connection refused (code 1002)"},
        {{"--port"}, kUsage, "needs a value"},
        {{"4711"}, kUsage, "unexpected argument"},
    };
    for (const Case& c : cases) {
        run(c.args);
        EXPECT_EQ(exitStatus(), c.status) << testing::PrintToString(c.args);
        EXPECT_NE(standardError().find(c.text), std::string::npos) << standardError();
    }
}

}  // namespace
