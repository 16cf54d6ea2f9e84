/*
 * Drives SSOIdentity through a whole sign-on, with a recording front end in place of the app and a
 * locally made key pair in place of the sign-on service. A run starts with loadCredentials, goes
 * on when sso_tenant brings a tenant, and ends when sso_authorized brings ids and an extension
 * that fit the node's session key. The tests read the commands sent back, the captured log and the
 * identity's own fields after each step. Bad input has to leave the run where it was, so several
 * tests follow a refusal with a good message and expect it to work.
 */
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qd/loglimiter.h"
#include "qd/packetbuffer.h"
#include "qd/textutils.h"
#include "testkit/recordingfrontend.h"
#include "testkit/extensions.h"
#include "testkit/logcapture.h"
#include "tindrel/engine/protocol.h"
#include "tindrel/engine/signingextension.h"
#include "tindrel/identity/ssoidentity.h"

namespace {

using nlohmann::json;
using QD::SSOIdentity;
using QD::Protocol::NodeId;
using QD::Testkit::RecordingFrontend;

// Both ids are 16 hex digits and differ from each other, so a mix-up of the two shows in the
// comparisons.
constexpr char kNetworkId[] = "0123456789abcdef";
constexpr char kNodeId[] = "fedcba9876543210";

// Takes its argument by value, so the caller's string keeps its case.
std::string upper(std::string text) {
    for (char& c : text) {
        // The inner cast is needed because toupper is undefined for a negative char other than
        // EOF.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// Each test starts with the tenant contoso already accepted, three commands recorded and no
// redirect received.
class SSOIdentityTest : public ::testing::Test {
protected:
    // Signs on up to the wait for the redirect.
    void SetUp() override {
        // The callback counts instead of setting a flag, so a second completion would show as 2.
        // It has to be handed over before the tenant arrives, since the tenant continues the run
        // that this call starts.
        identity_.loadCredentials([this] { ++done_; });
        frontend_.receive("sso_tenant", {{"tenant", "contoso"}});
    }

    // What the sign-on service would issue for this node's session key.
    std::vector<std::uint8_t> issuedExtension(std::uint64_t timestamp = QD::Testkit::unixSeconds()) {
        // The two keys are not a matching pair: the node's session public key is what gets
        // certified, and the issuer's private key signs it.
        return QD::Testkit::makeSSOExtension({identity_.signingKey().public_key, issuer_.private_key},
                                             timestamp);
    }

    // Builds a new extension with the current time on each call. A test that compares bytes has to
    // keep one result of issuedExtension and put it in, as two calls can differ.
    json redirect() {
        return {{"network_id", kNetworkId}, {"node_id", kNodeId}, {"extension", QD::hexEncode(issuedExtension())},
                {"name", "Contoso"}};
    }

    // Declaration order matters from here: identity_ is constructed with frontend_, so frontend_
    // has to exist before it and be destroyed after it.
    QD::Testkit::LogCapture log_;
    RecordingFrontend frontend_;
    SSOIdentity identity_{frontend_, "signin.test"};
    // The key that the network holds for this node and that the sign-on service signs with.
    QD::Crypto::Secp256R1::KeyPair issuer_ = QD::Crypto::Secp256R1::generateKeyPair();
    int done_ = 0;
};

TEST_F(SSOIdentityTest, AsksForTheTenantAndOpensItsSignInPage) {
    const auto commands = frontend_.messages();
    // Stops the test on a mismatch, as the lines below index the three entries. The exact count
    // also rules out further commands.
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[0]["cmd"], "auth_get_sso_tenant");
    EXPECT_TRUE(commands[0]["args"].is_null());
    EXPECT_EQ(commands[1]["cmd"], "open_url");
    EXPECT_EQ(commands[1]["args"], json({{"url", "https://contoso.signin.test/api/client-signin?public_key=" +
                                                  identity_.signingKey().public_key.toString()}}));
    EXPECT_EQ(commands[2]["cmd"], "auth_status");
    EXPECT_EQ(commands[2]["args"], json({{"message", "Waiting for authorization.."}}));

    // The tenant is asked for once.
    frontend_.receive("sso_tenant", {{"tenant", "other"}});
    EXPECT_EQ(frontend_.count("open_url"), 1u);
    EXPECT_TRUE(log_.contains("Warning", "FrontendIPC: Received unhandled command: sso_tenant"));
    EXPECT_EQ(done_, 0);
}

TEST(SSOIdentityTenant, OnlyHostNamesBecomePartOfTheAddress) {
    for (const char* good : {"contoso", "Contoso-1", "eu.contoso", "a", "x1.y2.z3"}) {
        EXPECT_TRUE(SSOIdentity::isValidTenant(good)) << good;
    }
    // A DNS label holds at most 63 characters, so 64 is the first length that is too long.
    const std::string longLabel(64, 'a');
    // Each label has the permitted 63 characters, but the whole comes to 4 * 63 + 3 dots = 255,
    // over the 253 that a written host name may have. Total length is thus the one reason to
    // refuse it.
    const std::string longName = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                 std::string(63, 'c') + "." + std::string(63, 'd');
    for (const std::string& bad :
         {std::string(), std::string("evil.example#"), std::string("evil.example/x?"), std::string("a..b"),
          std::string(".a"), std::string("a."), std::string("-a"), std::string("a-"), std::string("a b"),
          std::string("user@evil.example"), std::string("evil.example:444"), std::string("a_b"), longLabel,
          longName, std::string("caf\xc3\xa9")}) {
        EXPECT_FALSE(SSOIdentity::isValidTenant(bad)) << bad;
    }
}

TEST(SSOIdentityTenantCommand, RefusesATenantThatIsNoHostNameAndWaitsForAnother) {
    RecordingFrontend frontend;
    SSOIdentity identity(frontend, "signin.test");
    identity.loadCredentials([] {});
    frontend.receive("sso_tenant", {{"tenant", "evil.example/#"}});
    EXPECT_EQ(frontend.count("open_url"), 0u);
    EXPECT_EQ(frontend.argsOf("auth_error"),
              std::vector<json>({{{"recoverable", false}, {"message", "Invalid single sign-on tenant"}}}));
    // A mistyped tenant is the channel's parse error; the handler stays for both.
    frontend.receive("sso_tenant", {{"tenant", 7}});
    EXPECT_EQ(frontend.count("open_url"), 0u);
    frontend.receive("sso_tenant", {{"tenant", "good"}});
    ASSERT_EQ(frontend.count("open_url"), 1u);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // the address begins with this text.
    EXPECT_EQ(frontend.argsOf("open_url")[0]["url"].get<std::string>().rfind("https://good.signin.test/", 0), 0u);
}

TEST_F(SSOIdentityTest, TakesTheRedirectAndItsExtensionPassesThePeersCheck) {
    json args = redirect();
    const std::vector<std::uint8_t> issued = issuedExtension();
    // Upper-case digits read the same.
    args["extension"] = upper(QD::hexEncode(issued));
    frontend_.receive("sso_authorized", args);

    EXPECT_EQ(done_, 1);
    EXPECT_EQ(frontend_.names().back(), "auth_done");
    EXPECT_EQ(frontend_.argsOf("auth_done")[0], json::object());
    EXPECT_EQ(identity_.networkId(), NodeId(kNetworkId));
    EXPECT_EQ(identity_.id(), NodeId(kNodeId));
    EXPECT_EQ(identity_.extension(), 3);
    // Guards the next line, which reads 144 bytes through a raw pointer.
    ASSERT_EQ(identity_.extensionSize(), 144u);
    EXPECT_EQ(std::vector<std::uint8_t>(identity_.extensionData(), identity_.extensionData() + 144), issued);
    // The accepted redirect alone makes the identity registered, with no token or registration
    // key. The later setRegistered call therefore must not announce auth_done again.
    EXPECT_TRUE(identity_.isRegistered());
    EXPECT_TRUE(identity_.registrationToken().empty());
    EXPECT_TRUE(identity_.registrationPublicKey().isZero());
    identity_.setRegistered();
    EXPECT_EQ(frontend_.count("auth_done"), 1u);

    // The block a handshake carries: type byte 3 and the bytes; the peer gets the session key.
    std::vector<std::uint8_t> block = {identity_.extension()};
    block.insert(block.end(), identity_.extensionData(), identity_.extensionData() + identity_.extensionSize());
    // The buffer works on the vector's memory, so its release function does nothing and the block
    // has to outlive it.
    QD::PacketBuffer buffer(block.data(), block.size(), [](std::uint8_t*) {});
    // Checks with the issuer's public key, the counterpart of the private key that signed, and
    // hands back the key that the extension certifies.
    const auto checked = QD::checkSigningExtension(buffer, issuer_.public_key, 0, QD::systemTimeMicros());
    EXPECT_EQ(checked.key, identity_.signingKey().public_key);

    // The redirect is taken once.
    frontend_.receive("sso_authorized", redirect());
    EXPECT_EQ(done_, 1);
    EXPECT_TRUE(log_.contains("Warning", "FrontendIPC: Received unhandled command: sso_authorized"));
}

TEST(SSOIdentityTenantCommand, AFloodOfRefusedTenantsLeavesAFewLinesThatQuoteNone) {
    RecordingFrontend frontend;
    SSOIdentity identity(frontend, "signin.test");
    identity.loadCredentials([] {});
    // Starts capturing only after the sign-on has begun, so the limit on the number of lines below
    // counts the flood alone.
    QD::Testkit::LogCapture log;
    constexpr std::size_t kTenants = 20'000;
    std::string lines;
    for (std::size_t i = 0; i < kTenants; ++i) {
        // Makes one JSON message per line, such as
        // {"args":{"tenant":"evil.example/#0"},"cmd":"sso_tenant"} for i = 0. The number makes
        // each tenant different, so the limit cannot depend on repeated values.
        lines += R"({"args":{"tenant":"evil.example/#)" + std::to_string(i) + R"("},"cmd":"sso_tenant"})" "\n";
    }
    const auto start = std::chrono::steady_clock::now();
    frontend.queueReceivedData(lines);
    // A slow machine may take more than one period of the limit: a burst for each, and the count
    // of the dropped lines with each but the first.
    const std::size_t periods =
        1 + static_cast<std::size_t>((std::chrono::steady_clock::now() - start) / QD::LogLimiter::kDefaultPeriod);
    // Each one is still refused to the app, which asked.
    EXPECT_EQ(frontend.count("auth_error"), kTenants);
    // The first burst has to get through in full, so a limiter that swallowed everything would
    // fail here.
    EXPECT_GE(log.count("Warning", "Refusing single sign-on tenant that is not a host name"),
              QD::LogLimiter::kDefaultBurst);
    EXPECT_LE(log.lines().size(), periods * (QD::LogLimiter::kDefaultBurst + 1));
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.message.find("evil.example"), std::string::npos) << line.message;
    }
    frontend.receive("sso_tenant", {{"tenant", "good"}});
    EXPECT_EQ(frontend.count("open_url"), 1u);
}

// Any web page can have the browser open the app's redirect address: a redirect that cannot sign
// this node on is refused to the app as recoverable, nothing of it is kept, and the sign-on goes on
// waiting, so that the redirect of the sign-in page that the node opened still signs it on.
TEST_F(SSOIdentityTest, RefusesRedirectsThatCannotSignThisNodeOnAndWaitsForTheRightOne) {
    // Pairs a label for the failure trace with an edit that spoils an otherwise acceptable
    // redirect.
    struct Case {
        const char* what;
        std::function<void(json&)> change;
    };
    // Gives a well-formed extension of the right size that certifies a different key. The identity
    // is not handed the issuer's public key in these tests, so the certified key is what tells
    // this redirect from its own.
    const auto otherKeyExtension = [] {
        const auto other = QD::Crypto::Secp256R1::generateKeyPair();
        return QD::hexEncode(QD::Testkit::makeSSOExtension({other.public_key, other.private_key}, 1'700'000'000));
    };
    // The intact extension is 144 bytes, or 288 digits: 287 leaves half a byte, 286 makes 143
    // bytes and two more digits make 145. The malformed node id still has 16 characters, so its
    // content and not its length is at fault.
    const Case cases[] = {
        {"another session's key", [&](json& a) { a["extension"] = otherKeyExtension(); }},
        {"no network id", [](json& a) { a.erase("network_id"); }},
        {"no node id", [](json& a) { a.erase("node_id"); }},
        {"no extension", [](json& a) { a.erase("extension"); }},
        {"odd length", [](json& a) { a["extension"] = a["extension"].get<std::string>().substr(0, 287); }},
        {"not hex", [](json& a) { a["extension"] = "zz" + a["extension"].get<std::string>().substr(2); }},
        {"143 bytes", [](json& a) { a["extension"] = a["extension"].get<std::string>().substr(0, 286); }},
        {"145 bytes", [](json& a) { a["extension"] = a["extension"].get<std::string>() + "00"; }},
        {"empty extension", [](json& a) { a["extension"] = ""; }},
        {"short network id", [](json& a) { a["network_id"] = "0123456789abcde"; }},
        {"node id not hex", [](json& a) { a["node_id"] = "<evil\n789abcdef>"; }},
        {"node id a number", [](json& a) { a["node_id"] = 12; }},
        {"extension an object", [](json& a) { a["extension"] = json::object(); }},
    };
    const json refusal = {{"recoverable", true}, {"message", std::string(SSOIdentity::kStrayAuthorizationMessage)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case gets its own log, front end and identity, so counts start at zero. Of the
        // fixture's members, only the issuer key is used here.
        QD::Testkit::LogCapture log;
        RecordingFrontend frontend;
        SSOIdentity identity(frontend, "signin.test");
        int done = 0;
        identity.loadCredentials([&] { ++done; });
        frontend.receive("sso_tenant", {{"tenant", "contoso"}});
        // Kept as a copy to show later that a refusal leaves the session key alone. A new key
        // would make the extension already issued for the old one useless.
        const auto sessionKey = identity.signingKey().public_key;
        const json genuine = {{"network_id", kNetworkId},
                              {"node_id", kNodeId},
                              {"extension", QD::hexEncode(QD::Testkit::makeSSOExtension(
                                                {sessionKey, issuer_.private_key}, 1'700'000'000))}};
        json stray = genuine;
        // A valid id unlike the genuine one, so a value kept from the stray redirect would be
        // noticed. It is set before the edit, which may remove or replace it.
        stray["network_id"] = "1111111111111111";
        c.change(stray);

        // Twice: the handler is still there for the second.
        for (int i = 1; i <= 2; ++i) {
            frontend.receive("sso_authorized", stray);
            // Expects i equal refusals after round i, whatever the fault was, so the app sees the
            // same message for each case.
            EXPECT_EQ(frontend.argsOf("auth_error"), std::vector<json>(i, refusal));
        }
        EXPECT_EQ(done, 0);
        EXPECT_EQ(frontend.count("auth_done"), 0u);
        EXPECT_TRUE(identity.networkId().isZero());
        EXPECT_TRUE(identity.id().isZero());
        EXPECT_EQ(identity.extensionSize(), 0u);
        EXPECT_EQ(identity.signingKey().public_key, sessionKey);
        EXPECT_TRUE(log.contains("Warning", "Refusing single sign-on authorization"));
        // A warning from the channel would mean that the handler was gone or that the channel
        // itself rejected the message. Mistyped fields, too, are refused by the identity.
        EXPECT_FALSE(log.contains("Warning", "FrontendIPC"));
        for (const auto& line : log.lines()) {
            EXPECT_EQ(line.message.find("evil"), std::string::npos) << line.message;
        }

        frontend.receive("sso_authorized", genuine);
        EXPECT_EQ(done, 1);
        EXPECT_EQ(frontend.names().back(), "auth_done");
        // Still the two refusals from the loop: accepting the genuine redirect adds no error.
        EXPECT_EQ(frontend.count("auth_error"), 2u);
        EXPECT_EQ(identity.networkId(), NodeId(kNetworkId));
        EXPECT_EQ(identity.id(), NodeId(kNodeId));
        EXPECT_EQ(identity.extensionSize(), 144u);
    }
}

TEST_F(SSOIdentityTest, SignsTokensWithTheSessionKeyBeforeReturning) {
    for (const std::string token : {"abc", ""}) {
        // Stays empty until the callback runs, so the check right after the call proves that the
        // answer came before signToken returned.
        std::optional<json> result;
        identity_.signToken(token, [&](json value) { result = std::move(value); });
        ASSERT_TRUE(result);
        EXPECT_EQ(result->size(), 2u);
        EXPECT_EQ((*result)["type"], "app");
        // Refers to the string inside result, which has to stay unchanged while text is in use.
        const auto& text = (*result)["signature"].get_ref<const std::string&>();
        // A P-256 signature is two 32-byte numbers, so 64 bytes or 128 hex digits.
        ASSERT_EQ(text.size(), 128u);
        // Parsing the text and printing it again must give the same characters, which upper-case
        // digits would not.
        EXPECT_EQ(text, QD::Crypto::Secp256R1::Signature(text).toString()) << "not lower-case hex";
        // The signature covers the SHA-256 of the token's raw bytes, and an empty token is hashed
        // and signed like any other.
        const auto digest = QD::Crypto::SHA256::hash(token.data(), token.size());
        EXPECT_TRUE(QD::Crypto::Secp256R1::verify(QD::Crypto::Secp256R1::Signature(text),
                                                  identity_.signingKey().public_key, digest.data(),
                                                  digest.size()));
        // The same signature must fail under the issuer's key, which shows that the check above
        // depends on the session key.
        EXPECT_FALSE(QD::Crypto::Secp256R1::verify(QD::Crypto::Secp256R1::Signature(text), issuer_.public_key,
                                                   digest.data(), digest.size()));
    }
}

TEST(SSOIdentityAuthorization, AnExtensionThatIsNotHexIsRefusedForThatReason) {
    const auto session = QD::Crypto::Secp256R1::generateKeyPair();
    // Covers odd lengths, wrong digits, and the space, signs and 0x prefix that C number parsers
    // accept. All are far short of 144 bytes, so the expected message also shows that bad hex is
    // reported ahead of a wrong size.
    for (const char* bad : {"0", "abc", "zz", "0g", " 1", "+1", "-1", "0x"}) {
        const json args = {{"network_id", kNetworkId}, {"node_id", kNodeId}, {"extension", bad}};
        try {
            SSOIdentity::parseAuthorization(args, session.public_key);
            // Records a failure without throwing, so the remaining inputs are still tried.
            ADD_FAILURE() << "accepted " << bad;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "Unable to parse hex string") << bad;
        }
    }
}

}  // namespace
