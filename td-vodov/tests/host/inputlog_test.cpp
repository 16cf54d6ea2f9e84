// What the log file holds after outside input that is broken, hostile or huge: one line per
// message, no PIN, password or other secret that the input carried, no line that the input forged,
// no raw control bytes, nothing longer than the log's bound.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "manualclock.h"
#include "qd/eventloop.h"
#include "qd/log.h"
#include "testkit/recordingfrontend.h"
#include "tindrel/identity/appidentity.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Feeds bad messages to a recording frontend and an identity object, then judges them by the text
// that reaches the log file. The fixture points the process-wide log at a new temporary directory
// and registers two callbacks that read string fields. newLines() parses what was added since its
// last call, with seen_ as the offset it has reached, so each case in the table sees its own
// lines. At the end the offset goes back to zero and the file is read once more as a whole.
constexpr const char* kParse = "FrontendIPC: Failed to parse incoming line: ";
// Ends just before the byte number, which the inexact cases do not spell out: they accept this
// start followed by digits.
constexpr const char* kSyntax = "[json.exception.parse_error.101] syntax error at byte ";

struct Line {
    std::string priority;
    std::string message;
};

class InputLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/td-inputlog-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        QD::Log::init("td-vodov", QD::Log::Debug, false, dir_.string());
        // Reading the field as a string is what raises type_error.302 when a case sends an array;
        // with a callback that ignored its arguments that case would log nothing.
        ipc_.addCallback("fido_pin", [](const QD::SecretJson& args) {
            (void)args.at("pin").get<std::string>();
            return true;
        });
        ipc_.addCallback("proxy_settings", [](const QD::SecretJson& args) {
            (void)args.at("password").get<std::string>();
            return true;
        });
    }
    void TearDown() override {
        {
            // The stream is closed under the log's own mutex, and the block releases the mutex
            // before the directory is removed.
            std::lock_guard lock(QD::Log::log_mutex);
            QD::Log::log_stream.close();
        }
        fs::remove_all(dir_);
    }

    std::string fileText() const {
        std::ifstream in(dir_ / "td-vodov.log", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // The lines written since the last call.
    std::vector<Line> newLines() {
        const std::string text = fileText();
        std::vector<Line> out;
        // Starts at the old end of the file, which is a line start because every earlier call
        // demanded a closing line feed.
        std::size_t start = seen_;
        while (start < text.size()) {
            const std::size_t end = text.find('\n', start);
            if (end == std::string::npos) {
                ADD_FAILURE() << "an unfinished line";
                break;
            }
            const std::string line = text.substr(start, end - start);
            const std::size_t open = line.find(": <");
            const std::size_t close = line.find(">: ", open);
            // A time stamp such as "2026-12-14 20:47:42.000000" has 10 + 1 + 15 = 26 characters,
            // so the first ": <" must stand at 26. For priority Warning, close is then 26 + 3 + 7
            // = 36, and the cut below takes 36 - 26 - 3 = 7 characters.
            if (open != 26 || close == std::string::npos) {
                ADD_FAILURE() << "not a line of the log: " << line;
            } else {
                out.push_back({line.substr(open + 3, close - open - 3), line.substr(close + 3)});
            }
            start = end + 1;
        }
        seen_ = text.size();
        return out;
    }

    fs::path dir_;
    std::size_t seen_ = 0;
    QD::Testkit::RecordingFrontend ipc_;
};

TEST_F(InputLogTest, BrokenHostileAndHugeInputLeavesOneSafeLineEach) {
    QD::Test::ManualClock clock;
    QD::EventLoop loop{clock};
    QD::AppIdentity identity(loop, ipc_, QD::AppIdentity::Options{});
    // Copies the text into the returned function, which runs long after this call. The line feed
    // added here ends the message; the "\n" inside the raw string of the forged case is still a
    // JSON escape at that point.
    const auto line = [this](std::string text) { return [this, text] { ipc_.queueReceivedData(text + "\n"); }; };
    // 600 * 1024 = 614400 characters; the log line may quote the first kExcerptLength of them and
    // then names the full size.
    const std::string huge(600 * 1024, 'h');
    const std::string unknown = "FrontendIPC: Received unhandled command: ";

    struct Case {
        const char* name;
        std::function<void()> feed;
        std::string priority;
        std::string expected;  // the whole message, or its start when `exact` is false
        bool exact;
        std::string secret;  // must appear nowhere in the file
    };
    const std::vector<Case> cases = {
        {"PIN in a broken line", line(R"({"args":{"pin":"S3CRET-PIN-4711)"), "Warning",
         std::string(kParse) + kSyntax, false, "S3CRET-PIN-4711"},
        {"PIN before a control character", line("{\"args\":{\"pin\":\"S3CRET-PIN-4712\x01\"},\"cmd\":\"fido_pin\"}"),
         "Warning", std::string(kParse) + kSyntax, false, "S3CRET-PIN-4712"},
        {"PIN of the wrong type", line(R"({"args":{"pin":["S3CRET-PIN-4713"]},"cmd":"fido_pin"})"), "Warning",
         std::string(kParse) + "[json.exception.type_error.302] type must be string, but is array (command fido_pin)",
         true, "S3CRET-PIN-4713"},
        {"password in a broken line", line(R"({"args":{"hostname":"proxy.example","password":"pa55-W0RD-S3CRET)"),
         "Warning", std::string(kParse) + kSyntax, false, "pa55-W0RD-S3CRET"},
        {"password and a bad byte", line("{\"args\":{\"password\":\"pa55-W0RD-S3CRET-2\xff\"},\"cmd\":\"proxy_settings\"}"),
         "Warning", std::string(kParse) + kSyntax, false, "pa55-W0RD-S3CRET-2"},
        {"forged line break", line(R"({"args":{},"cmd":"x\n2026-12-14 20:47:42.000000: <Critical>: forged"})"),
         "Warning", unknown + "x\\n2026-12-14 20:47:42.000000: <Critical>: forged", true, ""},
        {"control characters", line(R"({"args":{},"cmd":"\u001b[2J\u0000\r"})"), "Warning",
         unknown + "\\x1b[2J\\x00\\r", true, ""},
        {"huge message", line(json{{"cmd", huge}, {"args", json::object()}}.dump()), "Warning",
         unknown + std::string(QD::Log::kExcerptLength, 'h') + "... (" + std::to_string(huge.size()) + " bytes)",
         true, ""},
        {"unknown message of the authentication server",
         [&identity] {
             const std::string text = R"({"args":{"secret":"AUTH-S3CRET-77"},"cmd":"mystery"})";
             identity.recvMessage(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
         },
         "Info", "Got unknown message from the authentication server: mystery", true, "AUTH-S3CRET-77"},
    };

    newLines();  // "Logging started"
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.feed();
        const std::vector<Line> lines = newLines();
        // Stops the test when a case logs nothing, since lines[0] is read next.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].priority, c.priority);
        if (c.exact) {
            EXPECT_EQ(lines[0].message, c.expected);
        } else {
            EXPECT_EQ(lines[0].message.rfind(c.expected, 0), 0u) << lines[0].message;
            // Behind the fixed start come digits alone, so any parser detail that quotes the input
            // fails here.
            EXPECT_EQ(lines[0].message.find_first_not_of("0123456789", c.expected.size()), std::string::npos)
                << lines[0].message;
        }
        if (!c.secret.empty()) {
            EXPECT_EQ(fileText().find(c.secret), std::string::npos);
        }
    }
    EXPECT_TRUE(ipc_.take().empty());

    // The file as a whole: printable ASCII (or UTF-8) lines only, none of them Critical.
    const std::string text = fileText();
    for (const char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and fail the
        // comparison with 0x20.
        const auto byte = static_cast<unsigned char>(c);
        ASSERT_TRUE(c == '\n' || (byte >= 0x20 && byte != 0x7f)) << "raw byte " << int(byte);
    }
    seen_ = 0;
    const std::vector<Line> all = newLines();
    // The start-up line and one line for each of the nine cases make ten.
    EXPECT_EQ(all.size(), 1 + cases.size());
    for (const Line& l : all) {
        EXPECT_NE(l.priority, "Critical") << l.message;
    }
}

}  // namespace
