#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fido.h>

#include "qd/crypto.h"
#include "testkit/cborvalue.h"

namespace QD::Testkit {

// A FIDO2 security key of our own, for tests, that libfido2 reaches through its I/O hooks
// (`io()`, installed with fido_dev_set_io_functions). It speaks CTAPHID in 64-byte reports (channel
// allocation, fragmented messages, keep-alives while it waits for a touch) and the CTAP2 commands
// this system uses: getInfo; clientPIN with PIN protocol 1 or 2 (key agreement, retries, PIN
// tokens, retry and consecutive-failure limits); makeCredential with ES256 and resident keys;
// getAssertion and getNextAssertion over the resident credentials of a relying party; credential
// management (relying parties, credentials, deletion) under the preview and the final command.
// Every key pair is made when the test runs. Requests that carry a PIN/UV auth parameter are
// checked against the PIN token, so a client that computes it wrongly is refused.
//
// The key answers at once: a read with nothing to deliver fails as a time-out would. Not
// thread-safe; libfido2 uses it on the thread of the operation.
class FakeAuthenticator {
public:
    struct Options {
        std::vector<std::string> versions = {"FIDO_2_0", "FIDO_2_1_PRE"};
        std::vector<std::uint8_t> pin_protocols = {1};
        // The getInfo option that announces credential management; empty for none.
        std::string credential_management_option = "credentialMgmtPreview";
        // False makes a key without CTAP2 (U2F only) in its CTAPHID capabilities.
        bool cbor = true;
        // The PIN that is set; none for a key without a PIN.
        std::optional<std::string> pin;
        int pin_retries = 8;
        // Wrong PINs in a row after which PIN checks are refused until a power cycle; 0 for none.
        int consecutive_pin_failure_limit = 3;
        std::size_t credential_id_size = 48;
    };

    struct Credential {
        std::string rp_id;
        std::optional<std::string> rp_name;
        std::vector<std::uint8_t> user_id;
        std::optional<std::string> user_name;
        std::optional<std::string> display_name;
        std::vector<std::uint8_t> id;
        Crypto::Secp256R1::KeyPair key;
        std::uint32_t counter = 0;
    };

    // A CTAP2 request as the key received it.
    struct Request {
        std::uint8_t command = 0;
        std::optional<std::int64_t> subcommand;  // clientPIN and credential management
        bool pin_auth = false;                   // carried a PIN/UV auth parameter
    };

    // CTAP2 status codes that tests name.
    static constexpr std::uint8_t kOk = 0x00;
    static constexpr std::uint8_t kOperationDenied = 0x27;
    static constexpr std::uint8_t kNoCredentials = 0x2e;
    static constexpr std::uint8_t kPinInvalid = 0x31;
    static constexpr std::uint8_t kPinBlocked = 0x32;
    static constexpr std::uint8_t kPinAuthInvalid = 0x33;
    static constexpr std::uint8_t kPinAuthBlocked = 0x34;
    static constexpr std::uint8_t kPinNotSet = 0x35;

    // CTAP2 command codes.
    static constexpr std::uint8_t kMakeCredential = 0x01;
    static constexpr std::uint8_t kGetAssertion = 0x02;
    static constexpr std::uint8_t kGetInfo = 0x04;
    static constexpr std::uint8_t kClientPin = 0x06;
    static constexpr std::uint8_t kGetNextAssertion = 0x08;
    static constexpr std::uint8_t kCredentialManagement = 0x0a;
    static constexpr std::uint8_t kCredentialManagementPreview = 0x41;

    FakeAuthenticator();
    explicit FakeAuthenticator(Options options);
    ~FakeAuthenticator();
    FakeAuthenticator(const FakeAuthenticator&) = delete;
    FakeAuthenticator& operator=(const FakeAuthenticator&) = delete;

    // The path under which libfido2 opens this key through `io()`.
    const std::string& path() const { return path_; }
    static const fido_dev_io_t& io();

    // A resident credential made earlier, with a fresh key pair and a random credential id.
    Credential& addCredential(std::string rpId, std::vector<std::uint8_t> userId,
                              std::optional<std::string> displayName,
                              std::optional<std::string> userName = std::nullopt);
    std::vector<Credential>& credentials() { return credentials_; }
    const Credential* findCredential(const std::string& rpId,
                                     const std::vector<std::uint8_t>& userId) const;

    // Called whenever the key waits for the user's touch, before it answers.
    std::function<void()> on_touch;
    // Answers a request with this status instead of carrying it out, when it returns one.
    std::function<std::optional<std::uint8_t>(const Request&)> fail;
    // Edits an assertion's authenticator data before it is signed and sent, and its DER signature
    // before it is sent.
    std::function<void(std::vector<std::uint8_t>&)> edit_assertion_auth_data;
    std::function<void(std::vector<std::uint8_t>&)> edit_assertion_signature;
    // Keep-alive reports before each answer that needed a touch.
    int keepalives = 1;

    const std::vector<Request>& requests() const { return requests_; }
    std::size_t countRequests(std::uint8_t command) const;
    int pinRetries() const { return pin_retries_; }
    // Times libfido2 opened the key; whether it is open now.
    int opens() const { return opens_; }
    bool isOpen() const { return sessions_ != 0; }

    // Unplugged, the key cannot be opened and an open session reads nothing.
    void setPlugged(bool plugged);
    // What a power cycle resets: the consecutive-failure lock and the key agreement key.
    void powerCycle();

private:
    struct Session;
    struct Reply {
        Reply(std::uint8_t code = kOk) : status(code) {}
        std::uint8_t status;
        std::optional<CborValue> body;
        bool touched = false;
    };

    static void* ioOpen(const char* path);
    static void ioClose(void* handle);
    static int ioRead(void* handle, unsigned char* buffer, std::size_t length, int ms);
    static int ioWrite(void* handle, const unsigned char* buffer, std::size_t length);

    void handleMessage(Session& session, std::uint32_t cid, std::uint8_t command,
                       const std::vector<std::uint8_t>& payload);
    Reply handleCbor(const std::vector<std::uint8_t>& payload);
    Reply getInfo() const;
    Reply clientPin(const CborValue& request);
    Reply makeCredential(const CborValue& request);
    Reply getAssertion(const CborValue& request);
    Reply nextAssertion();
    Reply credentialManagement(const CborValue& request);
    Credential* credentialById(const std::vector<std::uint8_t>& id);
    Reply assertionReply(Credential& credential, const std::vector<std::uint8_t>& clientDataHash,
                         bool userVerified, std::optional<std::size_t> total);

    // Checks a PIN/UV auth parameter over `message` against the current PIN token.
    std::uint8_t checkPinAuth(const std::optional<CborValue>& param,
                              const std::optional<CborValue>& protocol,
                              const std::vector<std::uint8_t>& message) const;
    void touch(Reply& reply);

    Options options_;
    std::string path_;
    bool plugged_ = true;
    int opens_ = 0;
    int sessions_ = 0;
    std::uint32_t next_cid_ = 0x0100'0000;
    std::array<std::uint8_t, 16> aaguid_{};

    std::vector<Credential> credentials_;
    std::vector<Request> requests_;

    int pin_retries_;
    int consecutive_failures_ = 0;
    Crypto::Secp256R1::KeyPair key_agreement_;
    std::vector<std::uint8_t> pin_token_;
    std::uint8_t pin_token_protocol_ = 0;

    // Enumerations in progress.
    std::deque<std::vector<std::uint8_t>> pending_assertions_;
    std::vector<std::uint8_t> pending_client_data_hash_;
    bool pending_user_verified_ = false;
    std::deque<std::string> pending_rps_;
    std::deque<std::vector<std::uint8_t>> pending_credentials_;
};

}  // namespace QD::Testkit
