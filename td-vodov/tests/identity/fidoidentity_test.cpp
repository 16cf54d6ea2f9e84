/*
 * Exercises an identity whose sign-on credential lives on a FIDO security key, with a fake key, a
 * fake device list and a recording frontend in place of hardware and an app. The dialogue has a
 * fixed order: loadCredentials asks for a PIN, the "fido_pin" callback lists the networks on the
 * key, and after that the sign, create, rename and remove commands have handlers. A received
 * command runs to its end inside receive, so messages, counters and exceptions can be checked
 * right after the call. Taking messages empties the record, so each comparison covers what was
 * sent since the previous take. Derived fixtures carry the dialogue further in SetUp, so their
 * tests start after a sign-on or after a listing.
 */
#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qd/packetbuffer.h"
#include "qd/textutils.h"
#include "testkit/fakeauthenticator.h"
#include "testkit/fakefidodevices.h"
#include "testkit/logcapture.h"
#include "testkit/recordingfrontend.h"
#include "tindrel/identity/fidoidentity.h"
#include "tindrel/engine/handshakeerror.h"
#include "tindrel/identity/identityfactory.h"
#include "tindrel/engine/protocol.h"
#include "tindrel/engine/signingextension.h"

namespace {

using nlohmann::json;
using QD::FIDOIdentity;
using QD::Protocol::NodeId;
using QD::Testkit::FakeAuthenticator;
using QD::Testkit::FakeFIDODevices;
using QD::Testkit::LogCapture;
using QD::Testkit::RecordingFrontend;
using Bytes = std::vector<std::uint8_t>;
using Commands = std::vector<std::string>;

// The fake key is set up with this PIN and enterPin sends it by default, so a PIN failure arises
// where a test sends another PIN, leaves the key without one or forces a status.
constexpr const char* kPin = "1234";
// Ids are 16 lower-case hex digits, the form in which the identity sends them back, so they can be
// compared with replies as they stand.
constexpr const char* kNetwork = "0011223344556677";
constexpr const char* kOtherNetwork = "8899aabbccddeeff";
constexpr const char* kNode = "0102030405060708";
constexpr const char* kOtherNode = "1112131415161718";
// The two prompts are compared word for word. Which of them was sent tells whether the key was
// asked to sign or to make a credential.
constexpr const char* kSignOnPrompt =
    "Please interact with your authentication key to sign on to the network";
constexpr const char* kCreatePrompt =
    "Please interact with your authentication key to create new credentials";

// The relying party id that ties a credential to a network, such as "tindrel-0011223344556677".
// The listing picks its own credentials out by this prefix, hyphen included.
std::string rp(const char* network) { return std::string("tindrel-") + network; }
// A credential's user id is the parsed node id's bytes, not its hex text. Credentials added in any
// other form would not match the node ids in requests.
Bytes idBytes(const char* id) {
    const NodeId parsed(id);
    return Bytes(parsed.begin(), parsed.end());
}

// The recoverable flag is part of every comparison, so an error with the right text but marked as
// recoverable would still fail a test.
json error(const std::string& text) {
    return json{{"cmd", "auth_error"}, {"args", {{"recoverable", false}, {"message", text}}}};
}
// Without arguments the expected message carries an empty object, which does not compare equal to
// a null "args".
json command(const char* name, json args = json::object()) { return json{{"cmd", name}, {"args", args}}; }

// Sets the PIN alone. Tests that need other versions or retry limits change the returned copy
// before they build a key from it.
FakeAuthenticator::Options keyOptions() {
    FakeAuthenticator::Options options;
    options.pin = kPin;
    return options;
}

// The identity with a stand-in key holding the PIN "1234" and a recording control channel. The
// key notes what the app had been told when the key started waiting for a touch.
class FIDOIdentityTest : public ::testing::Test {
protected:
    // Attaches the key but starts no dialogue, so a test can still add credentials or exchange the
    // key before the PIN is asked for.
    explicit FIDOIdentityTest(FakeAuthenticator::Options options = keyOptions()) : key(std::move(options)) {
        devices.attach(key);
        // Runs in the middle of a request, while the key waits. It reads the messages without
        // taking them, so the test's later take still sees them all. A null entry would mean a
        // touch that was not announced.
        key.on_touch = [this] {
            const auto sent = frontend.messages();
            prompts_at_touch.push_back(sent.empty() ? json() : sent.back());
        };
    }

    // Checks that the PIN prompt is the first and only message. The counter tells a finished
    // sign-on (1) from a failed one (0) and from a callback that ran twice.
    void startSignOn() {
        identity.loadCredentials([this] { ++completions; });
        EXPECT_EQ(frontend.take(), std::vector<json>{command("fido_get_pin")});
    }

    // The listing happens inside this call, so whatever the identity throws while it talks to the
    // key comes out here.
    void enterPin(const std::string& pin = kPin) { frontend.receive("fido_pin", {{"pin", pin}}); }

    // Listing with the right PIN; returns the "networks" value.
    json listNetworks() {
        startSignOn();
        enterPin();
        const auto sent = frontend.take();
        // EXPECT is used because an ASSERT cannot return from a function that has a value. If
        // nothing was sent, at(0) throws and ends the test instead of reading past the end.
        EXPECT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent.at(0).at("cmd"), "auth_network_list");
        return sent.at(0).at("args").at("networks");
    }

    // Needs a listing first, since the handler does not exist before it. The messages are left for
    // the caller to take.
    void signOn(const char* network = kNetwork, const char* node = kNode) {
        frontend.receive("auth_sign_session", {{"network_id", network}, {"node_id", node}});
    }

    // The identity's extension as a peer checks it, against `registeredKey`.
    QD::CheckedSigningExtension checkExtension(const QD::Crypto::Secp256R1::PublicKey& registeredKey) {
        // A peer sees the type byte followed by the payload, while the identity keeps the two
        // apart. They are joined here to 1 + 173 = 174 bytes.
        Bytes block{identity.extension()};
        block.insert(block.end(), identity.extensionData(), identity.extensionData() + identity.extensionSize());
        // The buffer works on the vector's memory. The vector frees it, so the release callback
        // does nothing, and the buffer must not outlive the block.
        QD::PacketBuffer buffer(block.data(), block.size(), [](std::uint8_t*) {});
        return QD::checkSigningExtension(buffer, registeredKey, 0, QD::systemTimeMicros());
    }

    // Reads the fields in place, without a copy. This works only as long as the struct has exactly
    // the layout of the extension's bytes.
    const QD::Protocol::FIDOSignatureExtension& extension() const {
        return *reinterpret_cast<const QD::Protocol::FIDOSignatureExtension*>(identity.extensionData());
    }

    // The order of these members matters: the identity is constructed from the frontend and the
    // devices, so they must come before it and are destroyed after it.
    FakeAuthenticator key;
    FakeFIDODevices devices;
    RecordingFrontend frontend;
    FIDOIdentity identity{frontend, devices};
    int completions = 0;
    std::vector<json> prompts_at_touch;
};

// Follows the successful path from listing through sign-on, then checks the extension the way a
// peer would, against the public key of the credential.
TEST_F(FIDOIdentityTest, SignsOnWithAnExistingCredentialAndItsExtensionVerifies) {
    LogCapture log;
    // Copies: the key's list moves its credentials as it grows.
    const FakeAuthenticator::Credential office = key.addCredential(rp(kNetwork), idBytes(kNode), "Office");
    key.addCredential("example.com", idBytes(kNode), "Elsewhere");
    key.addCredential(rp(kNetwork), Bytes(16, 0x33), "Sixteen-byte user id");
    key.addCredential(rp(kOtherNetwork), idBytes(kOtherNode), std::nullopt);
    const auto officeKey = office.key.public_key;

    // Two of the four credentials are networks. "example.com" has a foreign relying party, and a
    // user id of sixteen bytes is not an eight-byte node id. A credential without a display name
    // is listed as unknown, with its network id in brackets.
    const json expected = json::array({
        {{"network_id", "0011223344556677"}, {"node_id", "0102030405060708"}, {"name", "Office"}},
        {{"network_id", "8899aabbccddeeff"}, {"node_id", "1112131415161718"}, {"name", "Unknown (8899aabbccddeeff)"}},
    });
    EXPECT_EQ(listNetworks(), expected);
    // The number logged is that of relying parties: the four credentials lie under three of them,
    // "example.com" included.
    EXPECT_TRUE(log.contains("Info", "Got 3 credentials"));
    EXPECT_TRUE(log.contains("Info", "Got network: tindrel-0011223344556677"));
    // The PIN handler is gone once the listing has succeeded, and the four commands that work on
    // the list have taken its place.
    EXPECT_FALSE(frontend.hasCallback("fido_pin"));
    for (const char* name : {"auth_sign_session", "auth_new_credentials", "auth_rename_credentials",
                             "auth_remove_credentials"}) {
        EXPECT_TRUE(frontend.hasCallback(name)) << name;
    }
    // Stops the test here if the size is wrong, because the next line indexes the list.
    ASSERT_EQ(identity.credentials().size(), 2u);
    EXPECT_EQ(identity.credentials()[0].credential_id, office.id);

    // The clock is read on both sides of the sign-on. Comparing with a single reading would fail
    // now and then, when a second ends during the call.
    const std::uint64_t before = QD::fidoUnixSeconds();
    signOn();
    const std::uint64_t after = QD::fidoUnixSeconds();
    EXPECT_EQ(frontend.take(), (std::vector<json>{command("auth_status", {{"message", kSignOnPrompt}}),
                                                  command("auth_done")}));
    // One touch was needed, and the prompt was already the latest message when the key began to
    // wait.
    EXPECT_EQ(prompts_at_touch, std::vector<json>{command("auth_status", {{"message", kSignOnPrompt}})});
    EXPECT_EQ(completions, 1);
    // Signing on uses up its handler, while removal stays available to the running node.
    EXPECT_FALSE(frontend.hasCallback("auth_sign_session"));
    EXPECT_TRUE(frontend.hasCallback("auth_remove_credentials"));

    EXPECT_EQ(identity.id(), NodeId(kNode));
    EXPECT_EQ(identity.networkId(), NodeId(kNetwork));
    EXPECT_EQ(identity.extension(), 1);
    EXPECT_EQ(identity.extensionSize(), 173u);
    EXPECT_GE(extension().timestamp.get(), before);
    EXPECT_LE(extension().timestamp.get(), after);
    const auto checked = checkExtension(officeKey);
    // The credential's key verifies the extension, but what the check returns is the identity's
    // own signing key. That is the key a peer goes on with, so it must be the one the identity
    // really holds.
    EXPECT_EQ(checked.key, identity.signingKey().public_key);
    // The key's own authenticator data, for this relying party, with the user verified by PIN.
    const auto rpHash = QD::Crypto::SHA256::hash(rp(kNetwork).data(), rp(kNetwork).size());
    // Authenticator data begins with the 32-byte SHA-256 hash of the relying party id, which binds
    // the signature to this network.
    EXPECT_EQ(std::memcmp(extension().authenticator_data, rpHash.data(), 32), 0);
    // Byte 32 holds the flags. Bit 0 (0x01) stands for the touch and bit 2 (0x04) for the verified
    // user, and both must be set, hence the mask 0x05.
    EXPECT_EQ(extension().authenticator_data[32] & 0x05, 0x05);
    // Another key does not verify it.
    EXPECT_THROW(checkExtension(QD::Crypto::Secp256R1::generateKeyPair().public_key), QD::HandshakeError);

    // An existing credential has nothing to register, so the node counts as registered at once and
    // has neither a token nor a public key to hand out.
    EXPECT_TRUE(identity.isRegistered());
    EXPECT_EQ(identity.registrationToken(), "");
    EXPECT_TRUE(identity.registrationPublicKey().isZero());
}

TEST_F(FIDOIdentityTest, EmptyKeysAndKeysOfOthersListNoNetworksButAllowNewOnes) {
    {
        LogCapture log;
        // A listing without networks is sent as null, not as an empty array.
        EXPECT_EQ(listNetworks(), json(nullptr));
        EXPECT_TRUE(log.contains("Info", "Got 0 credentials"));
        for (const char* name : {"auth_sign_session", "auth_new_credentials", "auth_rename_credentials",
                                 "auth_remove_credentials"}) {
            EXPECT_TRUE(frontend.hasCallback(name)) << name;
        }
    }

    FakeAuthenticator others(keyOptions());
    others.addCredential("example.com", idBytes(kNode), "A");
    others.addCredential("login.example.org", idBytes(kNode), "B");
    // Near misses of the prefix: one lacks the hyphen and the next differs in case alone, so the
    // match has to be exact.
    others.addCredential("tindrel", idBytes(kNode), "No hyphen");
    others.addCredential("TINDREL-0011223344556677", idBytes(kNode), "Upper case");
    FakeFIDODevices devices2;
    devices2.attach(others);
    RecordingFrontend frontend2;
    FIDOIdentity identity2(frontend2, devices2);
    LogCapture log;
    identity2.loadCredentials([] {});
    frontend2.receive("fido_pin", {{"pin", kPin}});
    const auto sent = frontend2.take();
    // The PIN prompt was not taken before, so it is still the first message and the list is the
    // last.
    EXPECT_EQ(sent.back(), command("auth_network_list", {{"networks", nullptr}}));
    EXPECT_TRUE(log.contains("Info", "Got 4 credentials"));
    EXPECT_FALSE(log.contains("Info", "Got network"));
    EXPECT_TRUE(identity2.credentials().empty());
}

// The second key holds a matching credential, yet the list is null. The count of opens shows that
// it was not even looked at, so the order of attaching decides.
TEST_F(FIDOIdentityTest, OnlyTheFirstKeyIsAsked) {
    FakeAuthenticator second(keyOptions());
    second.addCredential(rp(kNetwork), idBytes(kNode), "Office");
    devices.attach(second);
    EXPECT_EQ(listNetworks(), json(nullptr));
    EXPECT_EQ(second.opens(), 0);
}

// Without a key the node ends with a Critical error, which the node thread sends to the app as
// "critical" with the text, so that the app can tell the user to plug one in.
TEST_F(FIDOIdentityTest, MissingKeyEndsTheNodeWithCritical) {
    // The prompt still appears without a key, because a key is looked for only once the PIN has
    // arrived.
    devices.detachAll();
    startSignOn();
    try {
        enterPin();
        FAIL() << "no exception";
    } catch (const QD::Log::CriticalError& e) {
        EXPECT_EQ(e.message, "No authentication keys found");
    }
}

TEST_F(FIDOIdentityTest, KeyWithoutCredentialManagementIsRefused) {
    FakeAuthenticator::Options options = keyOptions();
    // This list of versions gives the identity no credential management to use. The refusal is
    // thrown out of the PIN callback, after the user has already answered the prompt.
    options.versions = {"U2F_V2", "FIDO_2_0"};
    FakeAuthenticator old(options);
    devices.detachAll();
    devices.attach(old);
    startSignOn();
    try {
        enterPin();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Authentication key does not support credential management");
    }
}

TEST_F(FIDOIdentityTest, WrongPinsAskAgainUntilTheKeyRefuses) {
    // The key's lock after three wrong PINs in a row comes at a power cycle's distance here.
    FakeAuthenticator::Options options = keyOptions();
    // With a limit of 0 the fake key takes four wrong PINs in a row without that lock. The four
    // retries can then run out: three wrong PINs lead to a new prompt each and the fourth blocks
    // the key.
    options.consecutive_pin_failure_limit = 0;
    options.pin_retries = 4;
    FakeAuthenticator patient(options);
    devices.detachAll();
    devices.attach(patient);
    startSignOn();
    for (int i = 0; i < 3; ++i) {
        enterPin("0000");
        // The new prompt goes out before the error, and the handler is registered again for the
        // next try.
        EXPECT_EQ(frontend.take(), (std::vector<json>{command("fido_get_pin"), error("Invalid PIN code entered")}));
        EXPECT_TRUE(frontend.hasCallback("fido_pin"));
    }
    enterPin("0000");  // the last retry
    EXPECT_EQ(frontend.take(),
              std::vector<json>{error("Your PIN code has been blocked by your authentication key")});
    // Once the PIN is blocked, neither the PIN handler nor the sign-on handler is there, so the
    // dialogue cannot go on.
    EXPECT_FALSE(frontend.hasCallback("fido_pin"));
    EXPECT_FALSE(frontend.hasCallback("auth_sign_session"));
    EXPECT_EQ(completions, 0);
}

// Unlike a wrong PIN with retries left, these failures bring no second prompt. The last two texts
// show the key's status in decimal: 0x33 is 51 and 0x34 is 52.
TEST_F(FIDOIdentityTest, ListingFailuresEndTheDialogue) {
    struct Case {
        const char* name;
        std::optional<std::string> pin;  // the key's PIN
        // Wrong PINs in a row until the key locks itself. With 1, the first wrong PIN already does
        // it.
        int lockAfter;
        std::optional<std::uint8_t> forced;
        const char* expected;
    } cases[] = {
        {"no PIN set", std::nullopt, 3, std::nullopt, "Please configure a PIN code for your authentication key"},
        {"PIN auth invalid", kPin, 3, FakeAuthenticator::kPinAuthInvalid, "Unable to list credentials: 51"},
        {"locked after three in a row", kPin, 1, std::nullopt, "Unable to list credentials: 52"},
    };
    for (const Case& c : cases) {
        FakeAuthenticator::Options options;
        options.pin = c.pin;
        options.consecutive_pin_failure_limit = c.lockAfter;
        FakeAuthenticator k(options);
        if (c.forced) {
            // Refuses every credential management request, whatever its subcommand. The PIN check
            // is a different command and passes, so the failure falls on the listing itself.
            k.fail = [&](const FakeAuthenticator::Request& r) -> std::optional<std::uint8_t> {
                if (r.command == FakeAuthenticator::kCredentialManagementPreview) {
                    return c.forced;
                }
                return std::nullopt;
            };
        }
        FakeFIDODevices d;
        d.attach(k);
        RecordingFrontend f;
        FIDOIdentity id(f, d);
        // The completion callback fails the test, because no case here gets as far as a sign-on.
        id.loadCredentials([] { FAIL(); });
        // A wrong PIN unless the key has none or refuses the listing itself.
        f.receive("fido_pin", {{"pin", c.pin && !c.forced ? "0000" : kPin}});
        const auto sent = f.messages();
        EXPECT_EQ(sent.back(), error(c.expected)) << c.name;
        // Nothing was taken since loadCredentials, so the two messages are the first prompt and
        // the error. A third would be another prompt.
        EXPECT_EQ(sent.size(), 2u) << c.name << ": no new PIN prompt";
        EXPECT_FALSE(f.hasCallback("fido_pin")) << c.name;
    }
}

// Each case gets through the listing and then fails at another point of the sign-on. The status
// 0x27 of a refused touch appears in the text as decimal 39.
TEST_F(FIDOIdentityTest, FailedSignOnsReportAndLeaveTheNodeUnbuilt) {
    struct Case {
        const char* name;
        const char* network;
        std::optional<std::uint8_t> assertionStatus;  // forced answer to getAssertion
        std::optional<std::uint8_t> pinStatus;        // forced answer to the second PIN check
        const char* expected;
    } cases[] = {
        {"network not on the key", kOtherNetwork, std::nullopt, std::nullopt, "No valid credentials found"},
        {"credentials of other users", kNetwork, std::nullopt, std::nullopt,
         "Failed to get assertion from authentication key"},
        {"PIN rejected", kNetwork, std::nullopt, FakeAuthenticator::kPinInvalid, "Invalid PIN code entered"},
        {"PIN blocked", kNetwork, std::nullopt, FakeAuthenticator::kPinBlocked,
         "Your PIN code has been blocked by your authentication key"},
        {"touch refused", kNetwork, FakeAuthenticator::kOperationDenied, std::nullopt, "Unknown FIDO error: 39"},
    };
    for (const Case& c : cases) {
        FakeAuthenticator k(keyOptions());
        k.addCredential(rp(kNetwork), idBytes(kOtherNode), "Someone else");
        // In this one case the network is on the key, but only with another node's credential.
        // That gives a different error from a network the key does not know at all.
        if (std::string(c.name) != "credentials of other users") {
            k.addCredential(rp(kNetwork), idBytes(kNode), "Office");
        }
        int pinChecks = 0;
        k.fail = [&](const FakeAuthenticator::Request& r) -> std::optional<std::uint8_t> {
            if (r.command == FakeAuthenticator::kGetAssertion) {
                return c.assertionStatus;
            }
            // Counts the requests for a PIN token. The first two pass, which covers the listing;
            // from the third on the case's status is returned, so the failure hits the sign-on. A
            // case without a status lets these pass as well.
            if (r.command == FakeAuthenticator::kClientPin && r.subcommand == 5 && ++pinChecks > 2) {
                return c.pinStatus;
            }
            return std::nullopt;
        };
        FakeFIDODevices d;
        d.attach(k);
        RecordingFrontend f;
        FIDOIdentity id(f, d);
        int done = 0;
        id.loadCredentials([&] { ++done; });
        f.receive("fido_pin", {{"pin", kPin}});
        f.take();
        f.receive("auth_sign_session", {{"network_id", c.network}, {"node_id", kNode}});
        // The touch prompt goes out before the outcome is known, even where the attempt fails
        // without a touch, as with a rejected PIN.
        EXPECT_EQ(f.take(), (std::vector<json>{command("auth_status", {{"message", kSignOnPrompt}}),
                                               error(c.expected)}))
            << c.name;
        EXPECT_EQ(done, 0) << c.name;
        // A failed attempt uses up the sign-on handler too, while making new credentials remains
        // possible.
        EXPECT_FALSE(f.hasCallback("auth_sign_session")) << c.name;
        EXPECT_TRUE(f.hasCallback("auth_new_credentials")) << c.name;
        // The attempted ids stay.
        EXPECT_EQ(id.networkId(), NodeId(c.network)) << c.name;
    }
}

TEST_F(FIDOIdentityTest, AuthenticatorDataWithExtensionDataEndsTheNode) {
    key.addCredential(rp(kNetwork), idBytes(kNode), "Office");
    // 0xa0 is an empty CBOR map. With it the data is 38 bytes long instead of the 37 that the
    // extension takes.
    key.edit_assertion_auth_data = [](Bytes& data) { data.push_back(0xa0); };  // after the counter
    listNetworks();
    try {
        signOn();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid authenticator data received from token");
    }
    EXPECT_EQ(completions, 0);
}

TEST_F(FIDOIdentityTest, SignatureThatDoesNotFitIsNotUsed) {
    key.addCredential(rp(kNetwork), idBytes(kNode), "Office");
    // r of 33 significant bytes.
    key.edit_assertion_signature = [](Bytes& der) {
        // A well-formed DER signature with r too large for 32 bytes. The sequence length 0x26 is
        // 38: 2 + 33 for r and 2 + 1 for s, which is 1. As r starts with 0x7f, there is no leading
        // zero byte that could be dropped to make it fit.
        der = {0x30, 0x26, 0x02, 0x21, 0x7f};
        der.insert(der.end(), 32, 0x11);
        der.insert(der.end(), {0x02, 0x01, 0x01});
    };
    listNetworks();
    const Bytes before(identity.extensionData(), identity.extensionData() + identity.extensionSize());
    signOn();
    EXPECT_EQ(frontend.take(), (std::vector<json>{command("auth_status", {{"message", kSignOnPrompt}}),
                                                  error("Invalid signature received from authentication key")}));
    EXPECT_EQ(completions, 0);
    // From byte 72 on there are 173 - 72 = 101 bytes, as many as 37 of authenticator data and 64
    // of signature. They must be unchanged after a rejected signature; the bytes before them are
    // not compared.
    EXPECT_EQ(Bytes(identity.extensionData() + 72, identity.extensionData() + 173), Bytes(before.begin() + 72, before.end()));
}

TEST_F(FIDOIdentityTest, MalformedRequestsOfTheAppKeepOrEndAsTheChannelDecides) {
    key.addCredential(rp(kNetwork), idBytes(kNode), "Office");
    startSignOn();
    frontend.receive("fido_pin", {{"pin", 1234}});  // not a string: logged and dropped
    EXPECT_TRUE(frontend.hasCallback("fido_pin"));
    EXPECT_TRUE(frontend.take().empty());
    enterPin();
    frontend.take();
    // Lacks the node id. The take further down covers this request as well and finds a single
    // error, so this one is dropped without an answer and keeps its handler.
    frontend.receive("auth_sign_session", {{"network_id", kNetwork}});
    EXPECT_TRUE(frontend.hasCallback("auth_sign_session"));
    // A malformed id is answered; the request can be made again.
    frontend.receive("auth_sign_session", {{"network_id", "00112233"}, {"node_id", kNode}});
    EXPECT_EQ(frontend.take(), std::vector<json>{error("Invalid network or node id")});
    EXPECT_TRUE(frontend.hasCallback("auth_sign_session"));
    // Neither request got as far as asking the key for a signature.
    EXPECT_EQ(key.countRequests(FakeAuthenticator::kGetAssertion), 0u);
}

// The prefix matches but the rest is not an id. Such an entry costs a warning and its own place in
// the list, and the entry after it is still read.
TEST_F(FIDOIdentityTest, RelyingPartyOfOursWithAnIdThatNamesNoNetworkIsSkipped) {
    key.addCredential("tindrel-not-a-network", idBytes(kNode), "Odd");
    key.addCredential(rp(kNetwork), idBytes(kNode), "Office");
    LogCapture log;
    const json networks = listNetworks();
    ASSERT_EQ(networks.size(), 1u);
    EXPECT_EQ(networks[0].at("network_id"), kNetwork);
    EXPECT_TRUE(log.contains("Warning", "Skipping network with invalid id: tindrel-not-a-network"));
    EXPECT_EQ(identity.credentials().size(), 1u);
}

TEST_F(FIDOIdentityTest, CredentialsOfOneNetworkThatCannotBeReadAreLeftOut) {
    key.addCredential(rp(kOtherNetwork), idBytes(kOtherNode), "Home");
    key.addCredential(rp(kNetwork), idBytes(kNode), "Office");
    const std::vector<std::uint8_t> otherHash = [] {
        const auto h = QD::Crypto::SHA256::hash(rp(kOtherNetwork).data(), rp(kOtherNetwork).size());
        return Bytes(h.begin(), h.end());
    }();
    int enumerations = 0;
    key.fail = [&](const FakeAuthenticator::Request& r) -> std::optional<std::uint8_t> {
        // Subcommand 4 starts reading the credentials of one relying party. The counter goes up
        // for these requests alone and the refusal comes once, so it hits the network that was
        // added first.
        if (r.command == FakeAuthenticator::kCredentialManagementPreview && r.subcommand == 4 &&
            ++enumerations == 1) {
            return 0x2f;  // the first network's credentials
        }
        return std::nullopt;
    };
    LogCapture log;
    const json networks = listNetworks();
    // A network that cannot be read is left out with a warning, and the listing goes on with the
    // next one instead of ending in an error.
    ASSERT_EQ(networks.size(), 1u);
    EXPECT_EQ(networks[0].at("name"), "Office");
    EXPECT_TRUE(log.contains("Warning", "Failed to get credentials for network: tindrel-8899aabbccddeeff"));
}

// Signed on with an existing credential of the network.
class FIDOSignedOnTest : public FIDOIdentityTest {
protected:
    void SetUp() override {
        key.addCredential(rp(kNetwork), idBytes(kOtherNode), "Another node");
        // The public key is copied at once, because a reference into the key's list may not
        // survive another addition.
        credential_key = key.addCredential(rp(kNetwork), idBytes(kNode), "Office").key.public_key;
        listNetworks();
        signOn();
        // A failed sign-on ends the test here, as nothing after it would mean anything.
        ASSERT_EQ(completions, 1);
        frontend.take();
        prompts_at_touch.clear();
    }

    // Token signatures are verified with this key, not with the identity's own signing key.
    QD::Crypto::Secp256R1::PublicKey credential_key;
};

TEST_F(FIDOSignedOnTest, TokensAreSignedByTheKeyEachAfterItsOwnPin) {
    const Bytes extensionBefore(identity.extensionData(), identity.extensionData() + identity.extensionSize());
    for (const std::string token : {"first token", "second token"}) {
        std::optional<json> result;
        identity.signToken(token, [&](json r) { result = std::move(r); });
        // The PIN from the listing is not used for tokens: each one brings its own prompt, PIN and
        // touch.
        EXPECT_EQ(frontend.take(), std::vector<json>{command("fido_get_pin")});
        enterPin();
        EXPECT_EQ(frontend.take(), (std::vector<json>{command("auth_status", {{"message", kSignOnPrompt}}),
                                                      command("auth_done")}));
        ASSERT_TRUE(result) << token;
        EXPECT_EQ(result->at("type"), "fido");
        const std::string authData = result->at("authenticator_data");
        const std::string signatureText = result->at("signature");
        // Both values are hex text: 74 digits are 37 bytes of authenticator data, and 128 digits
        // are the 64 bytes of r and s at 32 bytes each.
        ASSERT_EQ(authData.size(), 74u);
        ASSERT_EQ(signatureText.size(), 128u);

        std::optional<Bytes> authBytes = QD::hexDecode(authData);
        ASSERT_TRUE(authBytes) << authData;
        Bytes signedBytes = std::move(*authBytes);
        const auto tokenHash = QD::Crypto::SHA256::hash(token.data(), token.size());
        // The key signs the authenticator data followed by the SHA-256 hash of the token, not the
        // token itself. These 37 + 32 = 69 bytes are hashed once more, and the signature is
        // checked against that digest.
        signedBytes.insert(signedBytes.end(), tokenHash.begin(), tokenHash.end());
        const auto digest = QD::Crypto::SHA256::hash(signedBytes.data(), signedBytes.size());
        EXPECT_TRUE(QD::Crypto::Secp256R1::verify(QD::Crypto::Secp256R1::Signature(signatureText), credential_key,
                                                  digest.data(), digest.size()))
            << token;
    }
    EXPECT_EQ(prompts_at_touch.size(), 2u);
    // Signing a token goes through the same key but must leave the session's extension as it was,
    // since the running node still uses it. Nor does it run the sign-on callback again, as the
    // count below shows.
    EXPECT_EQ(Bytes(identity.extensionData(), identity.extensionData() + identity.extensionSize()),
              extensionBefore);
    EXPECT_EQ(identity.id(), NodeId(kNode));
    EXPECT_EQ(completions, 1);
}

TEST_F(FIDOSignedOnTest, FailedTokenSigningStillEndsWithAuthDone) {
    key.fail = [](const FakeAuthenticator::Request& r) -> std::optional<std::uint8_t> {
        return r.command == FakeAuthenticator::kGetAssertion ? std::optional<std::uint8_t>(FakeAuthenticator::kNoCredentials)
                                                             : std::nullopt;
    };
    bool called = false;
    identity.signToken("token", [&](json) { called = true; });
    enterPin();
    // auth_done is no sign of success here: the app gets it after the error too. The token's
    // callback is not called, so whoever waits for a result has to cope with hearing nothing.
    EXPECT_EQ(frontend.take(), (std::vector<json>{command("fido_get_pin"),
                                                  command("auth_status", {{"message", kSignOnPrompt}}),
                                                  error("No valid credentials found"), command("auth_done")}));
    EXPECT_FALSE(called);
    EXPECT_FALSE(frontend.hasCallback("fido_pin"));
}

TEST_F(FIDOSignedOnTest, SecondTokenRequestBeforeThePinIsNeverAnswered) {
    int first = 0;
    int second = 0;
    identity.signToken("first", [&](json) { ++first; });
    // Both requests send a prompt, but one PIN answers only the first. The handler is then gone,
    // and the second callback does not run even though its prompt was shown.
    identity.signToken("second", [&](json) { ++second; });
    EXPECT_EQ(frontend.take(), (std::vector<json>{command("fido_get_pin"), command("fido_get_pin")}));
    enterPin();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
    EXPECT_FALSE(frontend.hasCallback("fido_pin"));
    EXPECT_EQ(key.countRequests(FakeAuthenticator::kGetAssertion), 2u);  // sign-on and one token
}

TEST_F(FIDOSignedOnTest, NewCredentialsAreRefusedOnceSignedOnWhileRemovalStillWorks) {
    const std::size_t requests = key.requests().size();
    LogCapture log;
    // The request is complete and well formed, so the refusal comes from the identity being signed
    // on and not from the arguments.
    frontend.receive("auth_new_credentials", {{"network_name", "New"},
                                              {"network_id", kOtherNetwork},
                                              {"node_id", kOtherNode},
                                              {"registration_token", "token"}});
    EXPECT_TRUE(frontend.take().empty());
    EXPECT_TRUE(log.contains("Warning", "FIDOIdentity: Ignoring new credentials after sign-on"));
    EXPECT_EQ(key.requests().size(), requests) << "the key is not asked";
    // The ignored request still uses up its handler, so a repeat would find none.
    EXPECT_FALSE(frontend.hasCallback("auth_new_credentials"));
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(identity.networkId(), NodeId(kNetwork));
    EXPECT_EQ(identity.id(), NodeId(kNode));
    EXPECT_TRUE(identity.isRegistered());
    EXPECT_NE(key.findCredential(rp(kNetwork), idBytes(kOtherNode)), nullptr);

    // The kept handlers go on with the PIN of the listing.
    frontend.receive("auth_rename_credentials", {{"network_id", kNetwork}, {"node_id", kNode}, {"name", "x"}});
    // Removes the other node's credential while this node runs. The running node's own credential
    // and id must come through unharmed.
    frontend.receive("auth_remove_credentials", {{"network_id", kNetwork}, {"node_id", kOtherNode}});
    EXPECT_EQ(frontend.take(), (std::vector<json>{error("Operation not supported on FIDO keys"),
                                                  command("credentials_removed",
                                                          {{"network_id", kNetwork}, {"node_id", kOtherNode}})}));
    EXPECT_EQ(key.findCredential(rp(kNetwork), idBytes(kOtherNode)), nullptr);
    EXPECT_NE(key.findCredential(rp(kNetwork), idBytes(kNode)), nullptr);
    EXPECT_EQ(identity.id(), NodeId(kNode));
}

// Starts after a listing that found one other network, at the point where the app may ask for new
// credentials.
class FIDONewCredentialsTest : public FIDOIdentityTest {
protected:
    void SetUp() override {
        key.addCredential(rp(kOtherNetwork), idBytes(kNode), "Home");
        listNetworks();
    }

    // Takes a C string, so a token with a zero byte in it cannot be sent this way. An empty token
    // means that no registration follows.
    void create(const char* token = "invitation-token") {
        frontend.receive("auth_new_credentials", {{"network_name", "Office"},
                                                  {"network_id", kNetwork},
                                                  {"node_id", kNode},
                                                  {"registration_token", token}});
    }
};

TEST_F(FIDONewCredentialsTest, MakesTheCredentialSignsOnAndWaitsForRegistration) {
    create();
    // Making the credential and signing on with it are two steps with a prompt each. The last
    // message announces the registration, where a sign-on with an existing credential sends
    // auth_done.
    EXPECT_EQ(frontend.take(), (std::vector<json>{command("auth_status", {{"message", kCreatePrompt}}),
                                                  command("auth_status", {{"message", kSignOnPrompt}}),
                                                  command("auth_registering_credentials", {{"network_id", kNetwork}})}));
    // One touch each, each announced before the key waits.
    EXPECT_EQ(prompts_at_touch, (std::vector<json>{command("auth_status", {{"message", kCreatePrompt}}),
                                                   command("auth_status", {{"message", kSignOnPrompt}})}));
    EXPECT_EQ(key.opens(), 3);  // listing, making, signing
    // The callback runs as soon as the sign-on is done, while the registration is still open,
    // since the node has to run to get registered.
    EXPECT_EQ(completions, 1);
    EXPECT_FALSE(frontend.hasCallback("auth_new_credentials"));

    const FakeAuthenticator::Credential* made = key.findCredential(rp(kNetwork), idBytes(kNode));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->rp_name, "Quendal Tindrel");
    // On the key, the node id serves as the user name and the network's name as the display name.
    // The latter is what a later listing shows.
    EXPECT_EQ(made->user_name, kNode);
    EXPECT_EQ(made->display_name, "Office");
    // The public key offered for registration is that of the new credential, and the extension
    // already verifies against it.
    EXPECT_EQ(identity.registrationPublicKey(), made->key.public_key);
    EXPECT_EQ(identity.id(), NodeId(kNode));
    EXPECT_EQ(identity.networkId(), NodeId(kNetwork));
    EXPECT_EQ(checkExtension(identity.registrationPublicKey()).key, identity.signingKey().public_key);

    EXPECT_FALSE(identity.isRegistered());
    EXPECT_EQ(identity.registrationToken(), "invitation-token");
    identity.setRegistered();
    // The second call must change nothing, so exactly one auth_done is expected. The token is
    // dropped with the registration.
    identity.setRegistered();
    EXPECT_EQ(frontend.take(), std::vector<json>{command("auth_done")});
    EXPECT_TRUE(identity.isRegistered());
    EXPECT_EQ(identity.registrationToken(), "");

    // A credential made in this run is not in the list, so it cannot be removed in this run.
    EXPECT_EQ(identity.credentials().size(), 1u);
    const std::size_t requests = key.requests().size();
    frontend.receive("auth_remove_credentials", {{"network_id", kNetwork}, {"node_id", kNode}});
    EXPECT_TRUE(frontend.take().empty());
    EXPECT_NE(key.findCredential(rp(kNetwork), idBytes(kNode)), nullptr);

    // The sign-on handler is still registered, but the running node's ids stay.
    frontend.receive("auth_sign_session", {{"network_id", kOtherNetwork}, {"node_id", kNode}});
    EXPECT_TRUE(frontend.take().empty());
    EXPECT_EQ(key.requests().size(), requests);
    EXPECT_EQ(identity.networkId(), NodeId(kNetwork));
    EXPECT_EQ(completions, 1);
}

TEST_F(FIDONewCredentialsTest, KeyGoneWhileMakingEndsTheNodeAndRegistersNothing) {
    // The listing has already worked with this key. The failure shows that the key is looked up
    // again for each operation, and no prompt goes out when there is none.
    devices.detachAll();
    EXPECT_THROW(create(), QD::Log::CriticalError);
    EXPECT_EQ(frontend.take(), std::vector<json>{});
    EXPECT_EQ(completions, 0);
    // Counts as registered because the token was dropped. No registration may remain open after a
    // failed attempt.
    EXPECT_TRUE(identity.isRegistered());
    EXPECT_EQ(identity.registrationToken(), "");
    // The ids of the request stay.
    EXPECT_EQ(identity.networkId(), NodeId(kNetwork));
}

TEST_F(FIDONewCredentialsTest, WithoutATokenThereIsNoRegistrationToWaitFor) {
    create("");
    const auto sent = frontend.take();
    ASSERT_FALSE(sent.empty());
    // With nothing to register, the same path ends in auth_done instead of announcing a
    // registration.
    EXPECT_EQ(sent.back(), command("auth_done"));
    EXPECT_TRUE(identity.isRegistered());
    EXPECT_EQ(completions, 1);
}

TEST_F(FIDONewCredentialsTest, FailuresClearTheTokenSoThatALaterSignOnRegistersNothing) {
    struct Case {
        const char* name;
        std::uint8_t command;
        const char* expected;
        // Whether the new credential is on the key afterwards. If only the signing fails it has
        // already been made and is not taken back.
        bool credentialStays;
    } cases[] = {
        {"making refused", FakeAuthenticator::kMakeCredential, "Failed to make cred 39", false},
        {"signing refused", FakeAuthenticator::kGetAssertion, "Unknown FIDO error: 39", true},
    };
    for (const Case& c : cases) {
        FakeAuthenticator k(keyOptions());
        k.addCredential(rp(kOtherNetwork), idBytes(kOtherNode), "Home");
        k.fail = [&](const FakeAuthenticator::Request& r) -> std::optional<std::uint8_t> {
            return r.command == c.command ? std::optional<std::uint8_t>(FakeAuthenticator::kOperationDenied)
                                          : std::nullopt;
        };
        FakeFIDODevices d;
        d.attach(k);
        RecordingFrontend f;
        FIDOIdentity id(f, d);
        int done = 0;
        id.loadCredentials([&] { ++done; });
        f.receive("fido_pin", {{"pin", kPin}});
        f.take();
        f.receive("auth_new_credentials", {{"network_name", "Office"},
                                           {"network_id", kNetwork},
                                           {"node_id", kNode},
                                           {"registration_token", "invitation-token"}});
        const auto sent = f.take();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back(), error(c.expected)) << c.name;
        EXPECT_EQ(done, 0) << c.name;
        EXPECT_FALSE(f.hasCallback("auth_new_credentials")) << c.name;
        EXPECT_EQ(k.findCredential(rp(kNetwork), idBytes(kNode)) != nullptr, c.credentialStays) << c.name;
        // No registration is left open in either case, and no public key is handed out, not even
        // for the credential that stayed on the key.
        EXPECT_TRUE(id.isRegistered()) << c.name;
        EXPECT_TRUE(id.registrationPublicKey().isZero()) << c.name;

        // Signing on to an existing network afterwards starts a registered node.
        k.fail = nullptr;
        // If the token of the failed attempt had been kept, this sign-on would wait for a
        // registration that belongs to another network. The sign-on handler is still there, as a
        // failed creation does not use it up.
        f.receive("auth_sign_session", {{"network_id", kOtherNetwork}, {"node_id", kOtherNode}});
        EXPECT_EQ(done, 1) << c.name;
        EXPECT_TRUE(id.isRegistered()) << c.name;
        EXPECT_EQ(id.registrationToken(), "") << c.name;
    }
}

TEST_F(FIDOIdentityTest, RemovesListedCredentialsOnlyAndRefusesRenaming) {
    key.addCredential(rp(kNetwork), idBytes(kNode), "Office");
    key.addCredential(rp(kOtherNetwork), idBytes(kOtherNode), "Home");
    listNetworks();

    // Network and node are both on the key, but not in the same credential. Only the pair counts.
    frontend.receive("auth_remove_credentials", {{"network_id", "0011223344556677"}, {"node_id", "1112131415161718"}});
    EXPECT_TRUE(frontend.take().empty()) << "a pair the listing did not find gets no answer";

    const std::size_t deletions = key.requests().size();
    frontend.receive("auth_remove_credentials", {{"network_id", "0011223344556677"}, {"node_id", "0102030405060708"}});
    EXPECT_EQ(frontend.take(), (std::vector<json>{command("credentials_removed",
                                                          {{"network_id", kNetwork}, {"node_id", kNode}})}));
    EXPECT_EQ(key.findCredential(rp(kNetwork), idBytes(kNode)), nullptr);
    EXPECT_NE(key.findCredential(rp(kOtherNetwork), idBytes(kOtherNode)), nullptr);
    EXPECT_GT(key.requests().size(), deletions);

    // The stale entry stays: a second removal tries again and fails.
    frontend.receive("auth_remove_credentials", {{"network_id", kNetwork}, {"node_id", kNode}});
    // Removing a credential does not take it out of the identity's list. The entry is found again,
    // the key is asked once more and has nothing to delete, which yields an error where an
    // unlisted pair gets silence.
    EXPECT_EQ(frontend.take(), std::vector<json>{error("Failed to remove credential")});
    EXPECT_TRUE(frontend.hasCallback("auth_remove_credentials"));

    // Upper-case ids are answered in lower case.
    frontend.receive("auth_remove_credentials", {{"network_id", "8899AABBCCDDEEFF"}, {"node_id", "1112131415161718"}});
    EXPECT_EQ(frontend.take(), (std::vector<json>{command("credentials_removed",
                                                          {{"network_id", kOtherNetwork}, {"node_id", kOtherNode}})}));

    // The refusal does not look at the arguments: an empty object, null and a request without ids
    // all get the same answer, and the handler stays.
    for (const json& args : {json::object(), json(nullptr), json{{"name", "New name"}}}) {
        frontend.receive("auth_rename_credentials", args);
        EXPECT_EQ(frontend.take(), std::vector<json>{error("Operation not supported on FIDO keys")});
    }
    EXPECT_TRUE(frontend.hasCallback("auth_rename_credentials"));
    EXPECT_EQ(key.findCredential(rp(kOtherNetwork), idBytes(kOtherNode)), nullptr);
}

TEST_F(FIDOIdentityTest, MalformedIdsAreAnsweredAndTheNodeGoesOn) {
    key.addCredential(rp(kNetwork), idBytes(kNode), "Office");
    listNetworks();
    const std::size_t requests = key.requests().size();
    for (const char* cmd : {"auth_sign_session", "auth_new_credentials", "auth_remove_credentials"}) {
        // Three ways to be no id: too short, the right 16 characters but not hex, and empty. The
        // loop copies each set because fields are added to it below.
        for (json args : {json{{"network_id", "00112233"}, {"node_id", kNode}},
                          json{{"network_id", kNetwork}, {"node_id", "not an id at all"}},
                          json{{"network_id", ""}, {"node_id", ""}}}) {
            // Creating credentials needs these fields as well. Without them the request could be
            // dropped for a missing field before its ids were looked at.
            args["network_name"] = "Office";
            args["registration_token"] = "";
            EXPECT_NO_THROW(frontend.receive(cmd, args)) << cmd << " " << args.dump();
            EXPECT_EQ(frontend.take(), std::vector<json>{error("Invalid network or node id")})
                << cmd << " " << args.dump();
            EXPECT_TRUE(frontend.hasCallback(cmd)) << cmd;
        }
    }
    // The ids are checked before the key is involved, so no bad request costs the user a touch.
    EXPECT_EQ(key.requests().size(), requests);
    EXPECT_EQ(completions, 0);
    // Well-formed requests afterwards are served as before.
    frontend.receive("auth_remove_credentials", {{"network_id", kNetwork}, {"node_id", kNode}});
    EXPECT_EQ(frontend.take(), (std::vector<json>{command("credentials_removed",
                                                          {{"network_id", kNetwork}, {"node_id", kNode}})}));
}

TEST_F(FIDONewCredentialsTest, TokensTheRegistrationCannotCarryAreRefusedOnArrival) {
    const std::size_t requests = key.requests().size();
    // The first token is one byte too long. The second is short enough but has a zero byte inside,
    // which the explicit length 6 keeps in the string.
    for (const std::string& token : {std::string(64, 't'), std::string("tok\0en", 6)}) {
        frontend.receive("auth_new_credentials", {{"network_name", "Office"},
                                                  {"network_id", kNetwork},
                                                  {"node_id", kNode},
                                                  {"registration_token", token}});
        EXPECT_EQ(frontend.take(), std::vector<json>{error("Invalid registration token")}) << token.size();
        EXPECT_TRUE(frontend.hasCallback("auth_new_credentials"));
    }
    EXPECT_EQ(key.requests().size(), requests) << "the key is not asked";
    EXPECT_EQ(completions, 0);
    EXPECT_TRUE(identity.isRegistered());

    // 63 bytes are what the registration carries.
    create(std::string(63, 't').c_str());
    const auto sent = frontend.take();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), command("auth_registering_credentials", {{"network_id", kNetwork}}));
    EXPECT_EQ(identity.registrationToken(), std::string(63, 't'));
    EXPECT_EQ(completions, 1);
}

TEST(FIDOIdentityFactoryTest, TheMethodFidoMakesASecurityKeyIdentity) {
    const std::unique_ptr<QD::Identity> identity = QD::createIdentity("fido");
    ASSERT_NE(dynamic_cast<FIDOIdentity*>(identity.get()), nullptr);
    EXPECT_EQ(identity->extension(), 1);
    EXPECT_EQ(identity->extensionSize(), 173u);
    EXPECT_TRUE(identity->id().isZero());
    EXPECT_TRUE(identity->networkId().isZero());
    EXPECT_TRUE(identity->isRegistered());
    // The signing pair has to match, since peers take the public half from the extension while the
    // node signs with the private half.
    EXPECT_EQ(QD::Crypto::Secp256R1::publicKeyFromPrivateKey(identity->signingKey().private_key),
              identity->signingKey().public_key);
    // Every identity makes its own pair; a shared one would give two nodes the same signing key.
    EXPECT_NE(QD::createIdentity("fido")->signingKey().public_key, identity->signingKey().public_key);
    // The method name is compared with its case, so "FIDO" does not lead to a security key
    // identity.
    EXPECT_EQ(dynamic_cast<FIDOIdentity*>(QD::createIdentity("FIDO").get()), nullptr);
}

TEST(FIDOIdentityRegistrationTest, SetRegisteredFromTwoThreadsReportsOnce) {
    FakeAuthenticator key(keyOptions());
    FakeFIDODevices devices;
    devices.attach(key);
    RecordingFrontend frontend;
    FIDOIdentity identity(frontend, devices);
    identity.loadCredentials([] {});
    frontend.receive("fido_pin", {{"pin", kPin}});
    frontend.receive("auth_new_credentials", {{"network_name", "Office"},
                                              {"network_id", kNetwork},
                                              {"node_id", kNode},
                                              {"registration_token", "invitation-token"}});
    // The threads need an open registration to compete for. The messages up to here are taken
    // next, so what is found at the end comes from the threads.
    ASSERT_FALSE(identity.isRegistered());
    frontend.take();

    std::atomic<bool> go{false};
    std::atomic<int> sawToken{0};
    const auto peer = [&] {
        // Both threads spin until the flag is set, so they start close together and are likely to
        // meet in setRegistered.
        while (!go.load()) {
        }
        for (int i = 0; i < 1000; ++i) {
            if (!identity.isRegistered()) {
                // The other thread may finish the registration between the check and this read,
                // and the token is then empty. Such a read is not counted and is no failure.
                sawToken += identity.registrationToken() == "invitation-token" ? 1 : 0;
                identity.setRegistered();
            }
        }
    };
    std::thread a(peer);
    std::thread b(peer);
    go = true;
    a.join();
    b.join();
    // Both threads can get past the check and call setRegistered, yet auth_done may be sent only
    // once.
    EXPECT_EQ(frontend.takeCommands(), Commands{"auth_done"});
    EXPECT_TRUE(identity.isRegistered());
    // Whichever thread registers first has read the token before its call, when nothing could have
    // cleared it yet. At least one read must therefore have seen it whole.
    EXPECT_GE(sawToken.load(), 1);
}

}  // namespace
