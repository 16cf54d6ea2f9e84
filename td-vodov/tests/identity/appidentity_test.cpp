// The mobile-app identity against a scripted authentication server (python3-websockets with TLS
// under a CA made for the test) and, for the proxy leg, a scripted CONNECT proxy.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qd/crypto.h"
#include "qd/eventloop.h"
#include "qd/packetbuffer.h"
#include "qd/sslcontext.h"
#include "qd/textutils.h"
#include "testkit/recordingfrontend.h"
#include "scriptedprocess.h"
#include "testcerts.h"
#include "testkit/logcapture.h"
#include "manualclock.h"
#include "testloop.h"
#include "tindrel/identity/appidentity.h"
#include "tindrel/engine/protocol.h"
#include "tindrel/engine/signingextension.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using QD::AppIdentity;
using QD::Crypto::Secp256R1::KeyPair;
using QD::Crypto::Secp256R1::Signature;
using QD::Protocol::NodeId;
using QD::Testkit::RecordingFrontend;
using QD::Test::runUntil;

constexpr char kNetworkId[] = "0123456789abcdef";
constexpr char kNodeId[] = "fedcba9876543210";
// The identity's clock: 1,700,000,123.456789 s.
constexpr std::int64_t kNowMicros = 1'700'000'123'456'789;
constexpr char kBiometric[] = "Please authenticate with your biometric in the Tindrel app";
constexpr char kStarting[] = "Starting authentication session...";

std::string upper(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

json error(const std::string& message) { return {{"recoverable", false}, {"message", message}}; }

std::string message(const std::string& cmd, json args) { return json{{"cmd", cmd}, {"args", args}}.dump(); }

class AppIdentityTest : public ::testing::Test {
protected:
    void SetUp() override {
        loop_.asyncDNS().addHost("auth.test", QD::IPv4Address("127.0.0.1"));
        trusting_->addRootCertificate(ca_.certificatePem());
        clearProxy();
    }
    void TearDown() override { clearProxy(); }

    static void clearProxy() {
        AppIdentity::sProxyHost.reset();
        AppIdentity::sProxyPort = 0;
        AppIdentity::sProxyUser.reset();
        AppIdentity::sProxyPassword.reset();
    }

    AppIdentity::Options options() {
        AppIdentity::Options options;
        options.auth_server_host = "auth.test";
        options.auth_server_port = server_.port();
        options.tls = trusting_;
        options.system_time_micros = [this] { return now_micros_.load(); };
        return options;
    }

    // The server's next line; empty when none comes in time.
    std::string serverLine() {
        std::optional<std::string> line;
        runUntil(loop_, [&] { return (line = server_.nextLine(0ms)).has_value(); });
        return line.value_or("");
    }

    // The next line of the server that is not the end of an earlier connection.
    std::string openedLine() {
        std::string line = serverLine();
        while (line.rfind("closed ", 0) == 0) {
            line = serverLine();
        }
        return line;
    }

    // The next line of the server, which must be a text message on connection `n`; its text.
    std::string received(int n) {
        const std::string line = serverLine();
        const std::string prefix = "recv " + std::to_string(n) + " text ";
        if (line.rfind(prefix, 0) != 0) {
            ADD_FAILURE() << "expected a message on connection " << n << ", got: " << line;
            return "";
        }
        return json::parse(line.substr(prefix.size())).get<std::string>();
    }

    // Runs the loop until the identity has sent the command `cmd` `count` times; the last args.
    json waitCommand(const std::string& cmd, std::size_t count = 1) {
        const bool seen = runUntil(loop_, [&] { return frontend_.count(cmd) >= count; });
        if (!seen) {
            ADD_FAILURE() << "no " << cmd << " (" << count << ")";
            return nullptr;
        }
        return frontend_.argsOf(cmd)[count - 1];
    }

    // A sign-on session on connection `n`, up to the session id.
    void openSignOn(int n = 1) {
        identity_->loadCredentials([this] { ++done_; });
        EXPECT_EQ(frontend_.argsOf("auth_status").back(), json({{"message", kStarting}}));
        EXPECT_EQ(openedLine(), "open " + std::to_string(n) + " /new");
        server_.send(n, "session-" + std::to_string(n));
        EXPECT_EQ(waitCommand("app_session"), json({{"session_id", "session-" + std::to_string(n)}}));
    }

    // The app picks stored credentials; returns the signing data the mobile app received.
    std::string signOnWithStored(int n = 1) {
        frontend_.receive("auth_sign_session", {{"network_id", kNetworkId}, {"node_id", kNodeId}});
        const json request = json::parse(received(n));
        EXPECT_EQ(request["cmd"], "load_credentials");
        return request["args"]["signing_data"].get<std::string>();
    }

    // What the mobile app signs with `key`, as 128 hex digits.
    static std::string mobileSignature(const KeyPair& key, const std::string& signingData) {
        const std::vector<std::uint8_t> bytes = QD::hexDecode(signingData).value();
        const auto digest = QD::Crypto::SHA256::hash(bytes.data(), bytes.size());
        return QD::Crypto::Secp256R1::sign(key.private_key, digest.data(), digest.size()).toString();
    }

    // The extension block as the node appends it to a handshake, checked as a peer checks it.
    QD::CheckedSigningExtension checkExtension(const QD::Crypto::Secp256R1::PublicKey& registered) {
        std::vector<std::uint8_t> block = {identity_->extension()};
        block.insert(block.end(), identity_->extensionData(),
                     identity_->extensionData() + identity_->extensionSize());
        QD::PacketBuffer buffer(block.data(), block.size(), [](std::uint8_t*) {});
        return QD::checkSigningExtension(buffer, registered, 0, kNowMicros);
    }

    QD::Testkit::LogCapture log_;
    QD::Test::ManualClock clock_;
    QD::EventLoop loop_{clock_};
    QD::Test::CertificateAuthority ca_{"Auth Test Root"};
    std::shared_ptr<QD::SSLContext> trusting_ = std::make_shared<QD::SSLContext>(false);
    QD::Test::TestAuthServer server_{ca_.issue("auth.test", {"auth.test"})};
    RecordingFrontend frontend_;
    std::atomic<std::int64_t> now_micros_{kNowMicros};
    std::unique_ptr<AppIdentity> identity_ = std::make_unique<AppIdentity>(loop_, frontend_, options());
    // The mobile app's key for this node's credentials, which the network holds.
    KeyPair mobile_ = QD::Crypto::Secp256R1::generateKeyPair();
    int done_ = 0;
};

// ---- Sign-on ----

TEST_F(AppIdentityTest, SignsOnWithStoredCredentials) {
    openSignOn();
    EXPECT_TRUE(log_.contains("Info", "Connected to auth server"));

    // The network list goes to the app unread.
    const json networks = {{"networks", {{{"network_id", kNetworkId}, {"node_id", kNodeId}, {"name", "Home"}}}}};
    server_.send(1, message("network_list", networks));
    EXPECT_EQ(waitCommand("auth_network_list"), networks);

    // Upper-case ids from the app reach the mobile app in lower case.
    frontend_.receive("auth_sign_session", {{"network_id", upper(kNetworkId)}, {"node_id", upper(kNodeId)}});
    const std::string expectedData =
        identity_->signingKey().public_key.toString() + "7bf1536500000000";  // 1,700,000,123 LE
    EXPECT_EQ(received(1), std::string(R"({"args":{"network_id":"0123456789abcdef","node_id":"fedcba9876543210",)") +
                               R"("signing_data":")" + expectedData + R"("},"cmd":"load_credentials"})");
    EXPECT_EQ(identity_->signingData(), expectedData);
    EXPECT_EQ(frontend_.argsOf("auth_status").back(), json({{"message", kBiometric}}));
    EXPECT_EQ(done_, 0);

    // Upper-case hex from the mobile app is read like lower case.
    server_.send(1, message("authentication_result", {{"signature", upper(mobileSignature(mobile_, expectedData))}}));
    EXPECT_EQ(waitCommand("auth_done"), json::object());
    EXPECT_EQ(received(1), "{\n\"cmd\": \"success\"\n}");
    EXPECT_EQ(serverLine().rfind("closed 1 ", 0), 0u) << "the node drops the session once it is done";
    EXPECT_EQ(done_, 1);
    EXPECT_EQ(frontend_.count("auth_error"), 0u) << "the end of the session is not reported";

    EXPECT_EQ(identity_->networkId(), NodeId(kNetworkId));
    EXPECT_EQ(identity_->id(), NodeId(kNodeId));
    EXPECT_TRUE(identity_->isRegistered());
    EXPECT_EQ(identity_->extension(), 2);
    EXPECT_EQ(identity_->extensionSize(), 136u);
    const auto checked = checkExtension(mobile_.public_key);
    EXPECT_EQ(checked.key, identity_->signingKey().public_key);
    EXPECT_EQ(checked.timestamp_us, 1'700'000'123'000'000);

    // The session is over: the remaining sign-on command is refused without touching the ids.
    frontend_.receive("auth_new_credentials", {{"network_name", "N"}, {"network_id", "1111111111111111"},
                                               {"node_id", "2222222222222222"}, {"registration_token", "t"}});
    EXPECT_EQ(frontend_.argsOf("auth_error"), std::vector<json>({error("Sign-on has already finished")}));
    EXPECT_EQ(identity_->id(), NodeId(kNodeId));
    frontend_.receive("auth_rename_credentials", {{"network_id", kNetworkId}, {"node_id", kNodeId}, {"name", "x"}});
    EXPECT_EQ(frontend_.argsOf("auth_error").back(), error("Authentication session is not open"));
}

TEST_F(AppIdentityTest, RequestsWithinOneSecondCarryTheSameTime) {
    openSignOn();
    const std::string first = signOnWithStored();
    now_micros_ = kNowMicros + 543'210;  // 1,700,000,123.999999 s: still the same second
    frontend_.receive("auth_new_credentials", {{"network_name", "Office"}, {"network_id", kNetworkId},
                                               {"node_id", kNodeId}, {"registration_token", ""}});
    const json request = json::parse(received(1));
    EXPECT_EQ(request["cmd"], "new_credentials");
    EXPECT_EQ(request["args"]["signing_data"], first);
}

TEST_F(AppIdentityTest, CreatesCredentialsThatRegisterOnce) {
    openSignOn();
    frontend_.receive("auth_new_credentials", {{"network_name", "Office"}, {"network_id", upper(kNetworkId)},
                                               {"node_id", kNodeId}, {"registration_token", "invite-token"}});
    const std::string text = received(1);
    const json request = json::parse(text);
    EXPECT_EQ(request["cmd"], "new_credentials");
    EXPECT_EQ(request["args"], json({{"name", "Office"}, {"network_id", kNetworkId}, {"node_id", kNodeId},
                                     {"signing_data", identity_->signingData()}}));
    EXPECT_EQ(text.find("invite-token"), std::string::npos) << "the token stays with the node";
    EXPECT_FALSE(identity_->isRegistered());

    // The new credentials' key must vouch for the extension: a signature by another key is refused
    // and the session waits for a proper answer.
    const KeyPair other = QD::Crypto::Secp256R1::generateKeyPair();
    server_.send(1, message("authentication_result", {{"public_key", mobile_.public_key.toString()},
                                                      {"signature", mobileSignature(other, identity_->signingData())}}));
    EXPECT_EQ(waitCommand("auth_error"),
              error("Failed to parse message from app: the signature does not match the new public key"));
    EXPECT_EQ(frontend_.count("auth_registering_credentials"), 0u);
    EXPECT_TRUE(identity_->registrationPublicKey().isZero());

    server_.send(1, message("authentication_result", {{"public_key", mobile_.public_key.toString()},
                                                      {"signature", mobileSignature(mobile_, identity_->signingData())}}));
    EXPECT_EQ(waitCommand("auth_registering_credentials"), json({{"network_id", kNetworkId}}));
    EXPECT_EQ(received(1), "{\n\"cmd\": \"success\"\n}");
    EXPECT_TRUE(runUntil(loop_, [&] { return done_ == 1; }));
    EXPECT_EQ(frontend_.count("auth_done"), 0u);
    EXPECT_FALSE(identity_->isRegistered());
    EXPECT_EQ(identity_->registrationToken(), "invite-token");
    EXPECT_EQ(identity_->registrationPublicKey(), mobile_.public_key);
    EXPECT_EQ(checkExtension(mobile_.public_key).key, identity_->signingKey().public_key);

    // A packet thread and the event-loop thread report the registration at once: one "auth_done",
    // and the token is wiped on the loop thread.
    std::thread packetThread([&] { identity_->setRegistered(); });
    identity_->setRegistered();
    packetThread.join();
    EXPECT_TRUE(identity_->isRegistered());
    EXPECT_EQ(waitCommand("auth_done"), json::object());
    QD::Test::runFor(loop_, 50ms);
    EXPECT_EQ(frontend_.count("auth_done"), 1u);
    EXPECT_TRUE(identity_->registrationToken().empty());
    identity_->setRegistered();
    QD::Test::runFor(loop_, 20ms);
    EXPECT_EQ(frontend_.count("auth_done"), 1u);
}

TEST_F(AppIdentityTest, NewCredentialsWithoutATokenCountAsRegistered) {
    openSignOn();
    frontend_.receive("auth_new_credentials", {{"network_name", "Office"}, {"network_id", kNetworkId},
                                               {"node_id", kNodeId}, {"registration_token", ""}});
    const std::string data = json::parse(received(1))["args"]["signing_data"].get<std::string>();
    EXPECT_TRUE(identity_->isRegistered());
    // "public_key" is not read: not even a malformed one fails the result.
    server_.send(1, message("authentication_result", {{"public_key", "not a key"}, {"signature", mobileSignature(mobile_, data)}}));
    EXPECT_EQ(waitCommand("auth_done"), json::object());
    EXPECT_TRUE(runUntil(loop_, [&] { return done_ == 1; }));
    EXPECT_EQ(frontend_.count("auth_registering_credentials"), 0u);
    EXPECT_TRUE(identity_->registrationPublicKey().isZero());
}

TEST_F(AppIdentityTest, ALaterRequestReplacesAnEarlierOneAndKeepsTheToken) {
    openSignOn();
    frontend_.receive("auth_new_credentials", {{"network_name", "Office"}, {"network_id", "1111111111111111"},
                                               {"node_id", "2222222222222222"}, {"registration_token", "tok"}});
    (void)received(1);
    const std::string data = signOnWithStored();
    EXPECT_EQ(identity_->id(), NodeId(kNodeId));
    EXPECT_EQ(identity_->networkId(), NodeId(kNetworkId));
    // Still unregistered: the result must carry the new key.
    server_.send(1, message("authentication_result", {{"signature", mobileSignature(mobile_, data)}}));
    EXPECT_EQ(waitCommand("auth_error").at("message").get<std::string>().rfind("Failed to parse message from app: ", 0), 0u);
    server_.send(1, message("authentication_result", {{"public_key", mobile_.public_key.toString()},
                                                      {"signature", mobileSignature(mobile_, data)}}));
    EXPECT_EQ(waitCommand("auth_registering_credentials"), json({{"network_id", kNetworkId}}));
    EXPECT_EQ(identity_->registrationToken(), "tok");
}

TEST_F(AppIdentityTest, MessagesThatCannotBeHandledAreReportedAndTheSessionStaysOpen) {
    openSignOn();
    const std::string data = signOnWithStored();
    const std::string good = mobileSignature(mobile_, data);
    struct Case {
        const char* what;
        std::string text;
    };
    const Case cases[] = {
        {"not JSON", "{not json"},
        {"not an object", "[1,2,3]"},
        {"no cmd", R"({"args":{}})"},
        {"cmd not a string", R"({"cmd":5,"args":{}})"},
        {"no args", R"({"cmd":"authentication_result"})"},
        {"args not an object", R"({"cmd":"authentication_result","args":"x"})"},
        {"no signature", message("authentication_result", json::object())},
        {"signature not a string", message("authentication_result", {{"signature", 5}})},
        {"signature too short", message("authentication_result", {{"signature", good.substr(1)}})},
        {"signature too long", message("authentication_result", {{"signature", good + "00"}})},
        {"signature not hex", message("authentication_result", {{"signature", "zz" + good.substr(2)}})},
    };
    std::size_t errors = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server_.send(1, c.text);
        const json reported = waitCommand("auth_error", ++errors);
        EXPECT_EQ(reported["recoverable"], false);
        EXPECT_EQ(reported["message"].get<std::string>().rfind("Failed to parse message from app: ", 0), 0u)
            << reported;
    }
    // Nothing was reported as success on the way, and the session still completes.
    EXPECT_EQ(frontend_.count("auth_done"), 0u);
    EXPECT_EQ(done_, 0);
    server_.send(1, message("authentication_result", {{"signature", good}}));
    EXPECT_EQ(waitCommand("auth_done"), json::object());
    EXPECT_TRUE(runUntil(loop_, [&] { return done_ == 1; }));
}

TEST_F(AppIdentityTest, AResultWithoutARequestIsIgnored) {
    openSignOn();
    server_.send(1, message("authentication_result", {{"signature", std::string(128, 'a')}}));
    server_.send(1, message("something_new", {{"x", "S3CRET-ARGUMENT"}}));
    EXPECT_TRUE(runUntil(loop_, [&] { return log_.contains("Info", "Got unknown message"); }));
    // The name of the message, never what it carries.
    EXPECT_TRUE(log_.contains("Info", "Got unknown message from the authentication server: something_new"));
    for (const auto& line : log_.lines()) {
        EXPECT_EQ(line.message.find("S3CRET-ARGUMENT"), std::string::npos) << line.message;
    }
    EXPECT_TRUE(log_.contains("Warning", "Ignoring an authentication result without a request"));
    EXPECT_EQ(frontend_.count("auth_done"), 0u);
    EXPECT_EQ(frontend_.count("auth_error"), 0u);
    EXPECT_EQ(done_, 0);
}

TEST_F(AppIdentityTest, RenamesAndRemovesCredentialsAndForwardsTheAnswers) {
    openSignOn();
    // Binary messages are handled like text.
    server_.sendBinary(1, message("network_list", "no list at all"));
    EXPECT_EQ(waitCommand("auth_network_list"), "no list at all");

    for (int round = 1; round <= 2; ++round) {
        frontend_.receive("auth_rename_credentials",
                          {{"network_id", upper(kNetworkId)}, {"node_id", kNodeId}, {"name", "Büro"}});
        EXPECT_EQ(received(1), R"({"args":{"name":"Büro","network_id":"0123456789abcdef","node_id":"fedcba9876543210"},"cmd":"rename_credentials"})");
        frontend_.receive("auth_remove_credentials", {{"network_id", kNetworkId}, {"node_id", upper(kNodeId)}});
        EXPECT_EQ(received(1), R"({"args":{"network_id":"0123456789abcdef","node_id":"fedcba9876543210"},"cmd":"remove_credentials"})");
    }
    const json renamed = {{"network_id", kNetworkId}, {"node_id", kNodeId}, {"name", "Büro"}, {"extra", true}};
    server_.send(1, message("credentials_renamed", renamed));
    EXPECT_EQ(waitCommand("credentials_renamed"), renamed);
    const json removed = {{"network_id", kNetworkId}, {"node_id", kNodeId}};
    server_.send(1, message("credentials_removed", removed));
    EXPECT_EQ(waitCommand("credentials_removed"), removed);
    EXPECT_EQ(frontend_.count("auth_status"), 1u) << "no status for rename and remove";

    // Ids that are not ids are refused, and the handlers stay.
    frontend_.receive("auth_rename_credentials", {{"network_id", "xyz"}, {"node_id", kNodeId}, {"name", "x"}});
    frontend_.receive("auth_sign_session", {{"network_id", kNetworkId}, {"node_id", "123"}});
    EXPECT_EQ(frontend_.argsOf("auth_error"),
              std::vector<json>({error("Invalid network or node id"), error("Invalid network or node id")}));
    // A registration token that would not fit the registration message is refused.
    frontend_.receive("auth_new_credentials", {{"network_name", "N"}, {"network_id", kNetworkId},
                                               {"node_id", kNodeId}, {"registration_token", std::string(64, 't')}});
    EXPECT_EQ(frontend_.argsOf("auth_error").back(), error("Invalid registration token"));
    (void)signOnWithStored();
}

TEST_F(AppIdentityTest, AServerThatClosesCancelsTheSignOn) {
    openSignOn();
    server_.close(1);
    EXPECT_EQ(waitCommand("auth_error"), error("Authentication cancelled"));
    // Commands of the closed session are refused, not sent.
    frontend_.receive("auth_sign_session", {{"network_id", kNetworkId}, {"node_id", kNodeId}});
    frontend_.receive("auth_remove_credentials", {{"network_id", kNetworkId}, {"node_id", kNodeId}});
    EXPECT_EQ(frontend_.argsOf("auth_error"),
              std::vector<json>({error("Authentication cancelled"), error("Authentication session is not open"),
                                 error("Authentication session is not open")}));
    EXPECT_EQ(done_, 0);
}

TEST_F(AppIdentityTest, PassesAnySessionIdOnUnchecked) {
    struct Case {
        const char* what;
        std::string id;
        std::string shown;
    };
    const Case cases[] = {
        {"anything printable", "TD \"any\" {thing}", "TD \"any\" {thing}"},
        {"empty", "", ""},
        {"long", std::string(4096, 's'), std::string(4096, 's')},
        // The control channel replaces what is not UTF-8.
        {"not UTF-8", "id\xff", "id\xef\xbf\xbd"},
        {"JSON of a command", message("network_list", json::object()), message("network_list", json::object())},
    };
    int connection = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        frontend_.clear();
        identity_->loadCredentials([this] { ++done_; });
        ++connection;
        EXPECT_EQ(openedLine(), "open " + std::to_string(connection) + " /new");
        server_.sendBinary(connection, c.id);
        EXPECT_EQ(waitCommand("app_session"), json({{"session_id", c.shown}}));
        EXPECT_EQ(frontend_.count("auth_network_list"), 0u) << "the first message is only the id";
        // The second message already goes to the sign-on handler.
        server_.send(connection, message("network_list", {{"networks", json::array()}}));
        EXPECT_EQ(waitCommand("auth_network_list"), json({{"networks", json::array()}}));
        EXPECT_EQ(frontend_.count("auth_error"), 0u);
    }
}

TEST_F(AppIdentityTest, ReportsAServerThatCannotBeReached) {
    // A certificate for another name fails the TLS check.
    QD::Test::TestAuthServer impostor(ca_.issue("other.test", {"other.test"}));
    AppIdentity::Options opts = options();
    opts.auth_server_port = impostor.port();
    AppIdentity identity(loop_, frontend_, opts);
    identity.loadCredentials([this] { ++done_; });
    const std::string text = waitCommand("auth_error")["message"].get<std::string>();
    EXPECT_EQ(text.rfind("Failed to connect to auth server: ", 0), 0u) << text;
    EXPECT_EQ(frontend_.count("app_session"), 0u);
    EXPECT_EQ(done_, 0);
}

// ---- Token signing ----

TEST_F(AppIdentityTest, HasTheMobileAppSignTokens) {
    openSignOn();
    const std::string data = signOnWithStored();
    server_.send(1, message("authentication_result", {{"signature", mobileSignature(mobile_, data)}}));
    EXPECT_TRUE(runUntil(loop_, [&] { return done_ == 1; }));
    (void)received(1);
    (void)serverLine();
    const std::vector<std::uint8_t> extension(identity_->extensionData(), identity_->extensionData() + 136);
    frontend_.clear();

    std::vector<json> results;
    identity_->signToken("abc", [&](json result) { results.push_back(std::move(result)); });
    EXPECT_EQ(frontend_.argsOf("auth_status"), std::vector<json>({{{"message", kStarting}}}));
    EXPECT_EQ(serverLine(), "open 2 /new");
    server_.send(2, "token-session");
    EXPECT_EQ(waitCommand("app_session"), json({{"session_id", "token-session"}}));

    // Every network list is answered with the token; the list itself is not passed on.
    const std::string expected = R"({"args":{"network_id":"0123456789abcdef","node_id":"fedcba9876543210",)"
                                 R"("signing_data":"616263"},"cmd":"load_credentials"})";
    for (std::size_t round = 1; round <= 2; ++round) {
        server_.send(2, message("network_list", {{"networks", json::array()}}));
        EXPECT_EQ(received(2), expected);
        EXPECT_EQ(waitCommand("auth_status", round + 1), json({{"message", kBiometric}}));
    }
    EXPECT_EQ(frontend_.count("auth_network_list"), 0u);
    // Other messages are ignored, also the ones sign-on would forward.
    server_.send(2, message("credentials_renamed", {{"name", "x"}}));
    // Whatever the signature is, it reaches the caller unchanged.
    server_.send(2, message("authentication_result", {{"signature", {{"any", "form"}, {"n", 42}}}}));
    EXPECT_EQ(waitCommand("auth_done"), json::object());
    EXPECT_EQ(received(2), "{\n\"cmd\": \"success\"\n}");
    EXPECT_EQ(serverLine().rfind("closed 2 ", 0), 0u);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], json({{"type", "app"}, {"signature", {{"any", "form"}, {"n", 42}}}}));
    EXPECT_EQ(frontend_.count("credentials_renamed"), 0u);
    EXPECT_EQ(frontend_.count("auth_error"), 0u);

    // Token signing changes neither extension nor registration.
    EXPECT_EQ(std::vector<std::uint8_t>(identity_->extensionData(), identity_->extensionData() + 136), extension);
    EXPECT_TRUE(identity_->isRegistered());
    EXPECT_EQ(done_, 1);
}

TEST_F(AppIdentityTest, TokenSessionFailuresLeaveTheSessionOpen) {
    int calls = 0;
    bool failResult = true;
    identity_->signToken("", [&](json result) {
        ++calls;
        if (failResult) {
            throw std::runtime_error("caller refused " + result["signature"].dump());
        }
    });
    EXPECT_EQ(serverLine(), "open 1 /new");
    server_.send(1, "id");
    waitCommand("app_session");
    server_.send(1, message("network_list", nullptr));
    EXPECT_EQ(json::parse(received(1))["args"]["signing_data"], "") << "an empty token";
    server_.send(1, message("authentication_result", json::object()));
    EXPECT_EQ(waitCommand("auth_error")["message"].get<std::string>().rfind("Failed to parse message from app: ", 0), 0u);
    server_.send(1, message("authentication_result", {{"signature", 7}}));
    EXPECT_EQ(waitCommand("auth_error", 2), error("Failed to parse message from app: caller refused 7"));
    EXPECT_EQ(frontend_.count("auth_done"), 0u);
    failResult = false;
    server_.send(1, message("authentication_result", {{"signature", "s"}}));
    EXPECT_EQ(waitCommand("auth_done"), json::object());
    EXPECT_EQ(calls, 2);
}

TEST_F(AppIdentityTest, ATokenSignatureBeforeTheRequestIsIgnored) {
    std::vector<json> results;
    identity_->signToken("abc", [&](json result) { results.push_back(std::move(result)); });
    EXPECT_EQ(serverLine(), "open 1 /new");
    server_.send(1, "id");
    waitCommand("app_session");
    // No "load_credentials" has gone out yet: nothing was asked to be signed.
    server_.send(1, message("authentication_result", {{"signature", "forged"}}));
    EXPECT_TRUE(runUntil(loop_, [&] { return log_.contains("Warning", "Ignoring a token signature without a request"); }));
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(frontend_.count("auth_done"), 0u);
    EXPECT_EQ(frontend_.count("auth_error"), 0u);

    // The session goes on: once the token has been sent, the signature counts.
    server_.send(1, message("network_list", nullptr));
    EXPECT_EQ(json::parse(received(1))["args"]["signing_data"], "616263");
    server_.send(1, message("authentication_result", {{"signature", "real"}}));
    EXPECT_EQ(waitCommand("auth_done"), json::object());
    EXPECT_EQ(results, std::vector<json>{json({{"type", "app"}, {"signature", "real"}})});
}

TEST_F(AppIdentityTest, ANewTokenSessionReplacesTheOpenOne) {
    std::vector<json> first;
    std::vector<json> second;
    identity_->signToken("one", [&](json r) { first.push_back(r); });
    EXPECT_EQ(serverLine(), "open 1 /new");
    server_.send(1, "id-1");
    waitCommand("app_session");
    identity_->signToken("two", [&](json r) { second.push_back(r); });
    // The first session goes as the second one starts.
    std::vector<std::string> lines = {serverLine(), serverLine()};
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines[0].rfind("closed 1 ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "open 2 /new");
    server_.send(2, "id-2");
    waitCommand("app_session", 2);
    server_.send(2, message("network_list", nullptr));
    EXPECT_EQ(json::parse(received(2))["args"]["signing_data"], "74776f");
    server_.send(2, message("authentication_result", {{"signature", "two"}}));
    waitCommand("auth_done");
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(second.size(), 1u);
    EXPECT_EQ(frontend_.count("auth_error"), 0u) << "a replaced session is not reported as cancelled";
}

// ---- Through an HTTP proxy ----

class AppIdentityProxyTest : public AppIdentityTest {
protected:
    void useProxy(QD::Test::TestConnectProxy& proxy, std::optional<std::string> user = std::nullopt,
                  std::optional<std::string> password = std::nullopt) {
        AppIdentity::sProxyHost = "127.0.0.1";
        AppIdentity::sProxyPort = proxy.port();
        AppIdentity::sProxyUser = std::move(user);
        AppIdentity::sProxyPassword = std::move(password);
    }

    // The head the proxy received.
    std::string proxyRequest(QD::Test::TestConnectProxy& proxy) {
        std::optional<std::string> line;
        runUntil(loop_, [&] { return (line = proxy.nextLine(0ms)).has_value(); });
        if (!line || line->rfind("request ", 0) != 0) {
            ADD_FAILURE() << "no request at the proxy";
            return "";
        }
        return json::parse(line->substr(8)).get<std::string>();
    }

    std::string connectLine() const {
        return "CONNECT auth.test:" + std::to_string(server_.port()) + " HTTP/1.1\r\n";
    }
};

TEST_F(AppIdentityProxyTest, TunnelsWithBasicCredentials) {
    QD::Test::TestConnectProxy proxy("tunnel", server_.port());
    useProxy(proxy, "proxy-user", "pa:ss");
    openSignOn();
    const std::string head = proxyRequest(proxy);
    EXPECT_EQ(head.rfind(connectLine(), 0), 0u) << head;
    EXPECT_NE(head.find("\r\nProxy-Connection: Keep-Alive\r\n"), std::string::npos);
    // base64 of "proxy-user:pa:ss"
    EXPECT_NE(head.find("\r\nProxy-Authorization: Basic cHJveHktdXNlcjpwYTpzcw==\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Host:"), std::string::npos);
    for (const auto& line : log_.lines()) {
        EXPECT_EQ(line.message.find("pa:ss"), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find("cHJveHktdXNlcjpwYTpzcw"), std::string::npos) << line.message;
    }

    // The session runs through the tunnel.
    const std::string data = signOnWithStored();
    server_.send(1, message("authentication_result", {{"signature", mobileSignature(mobile_, data)}}));
    EXPECT_TRUE(runUntil(loop_, [&] { return done_ == 1; }));
}

TEST_F(AppIdentityProxyTest, SendsNoCredentialsWithoutBothParts) {
    QD::Test::TestConnectProxy proxy("tunnel", server_.port());
    for (const auto& [user, password] : std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
             {"user", std::nullopt}, {std::nullopt, "password"}, {std::nullopt, std::nullopt}}) {
        useProxy(proxy, user, password);
        AppIdentity identity(loop_, frontend_, options());
        identity.loadCredentials([] {});
        const std::string head = proxyRequest(proxy);
        EXPECT_EQ(head, connectLine() + "Proxy-Connection: Keep-Alive\r\n\r\n");
    }
}

TEST_F(AppIdentityProxyTest, ReadsRepliesThatComeInPiecesOrWithMore) {
    int connection = 0;
    QD::Test::TestConnectProxy proxy(std::vector<std::string>{"bytewise", "extra"}, server_.port());
    useProxy(proxy);
    for (const char* mode : {"bytewise", "extra"}) {
        SCOPED_TRACE(mode);
        frontend_.clear();
        identity_->loadCredentials([] {});
        EXPECT_EQ(openedLine(), "open " + std::to_string(++connection) + " /new");
        server_.send(connection, "through-" + std::string(mode));
        EXPECT_EQ(waitCommand("app_session"), json({{"session_id", "through-" + std::string(mode)}}));
    }
}

TEST_F(AppIdentityProxyTest, ReportsEveryWayTheProxyLegFails) {
    struct Case {
        std::string mode;
        std::string message;  // the expected "auth_error" text
    };
    const Case cases[] = {
        {"status 407 Proxy Authentication Required", "Proxy connection failed: Proxy Authentication Required"},
        {"status 502 Bad Gateway", "Proxy connection failed: Bad Gateway"},
        {"close", "Connection to proxy server unexpectedly closed"},
        {"garbage", "Invalid reply from proxy server: Invalid start line"},
        {"flood", "Invalid reply from proxy server: Proxy reply head too long"},
    };
    std::vector<std::string> modes;
    for (const Case& c : cases) {
        modes.push_back(c.mode);
    }
    // One connection to the proxy for each case, in order.
    QD::Test::TestConnectProxy proxy(modes, server_.port());
    useProxy(proxy, "u", "p");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        frontend_.clear();
        AppIdentity identity(loop_, frontend_, options());
        identity.loadCredentials([this] { ++done_; });
        EXPECT_EQ(waitCommand("auth_error"), error(c.message));
        // A second report would come from the same failure in the passes right after the first:
        // 30 ms of passes show it, and load can only hide it, never fail a single report.
        QD::Test::runFor(loop_, 30ms);
        EXPECT_EQ(frontend_.count("auth_error"), 1u);
        EXPECT_EQ(frontend_.count("app_session"), 0u);
    }
    EXPECT_EQ(server_.nextLine(0ms), std::nullopt) << "no connection reached the server";
    EXPECT_EQ(done_, 0);
}

TEST_F(AppIdentityProxyTest, ReportsAProxyThatCannotBeReached) {
    // A port that was free a moment ago.
    std::uint16_t port = 0;
    {
        QD::Test::TestConnectProxy gone("close", server_.port());
        port = gone.port();
    }
    AppIdentity::sProxyHost = "127.0.0.1";
    AppIdentity::sProxyPort = port;
    identity_->loadCredentials([] {});
    const std::string text = waitCommand("auth_error")["message"].get<std::string>();
    EXPECT_EQ(text.rfind("Failed to connect to proxy server: ", 0), 0u) << text;
}

TEST_F(AppIdentityProxyTest, GivesUpOnAProxyThatDoesNotAnswer) {
    QD::Test::TestConnectProxy proxy("silent", server_.port());
    useProxy(proxy);
    identity_->loadCredentials([] {});
    (void)proxyRequest(proxy);
    clock_.advance(AppIdentity::kProxyReplyTimeout - 1ms);
    QD::Test::runFor(loop_, 30ms);
    EXPECT_EQ(frontend_.count("auth_error"), 0u);
    clock_.advance(1ms);
    EXPECT_EQ(waitCommand("auth_error"), error("Proxy server did not answer"));
}

}  // namespace
