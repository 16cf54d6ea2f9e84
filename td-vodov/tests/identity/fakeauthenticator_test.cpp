// The stand-in security key against libfido2 itself: what the security-key identity relies on
// works through the library's own client code, under both PIN protocols and both credential
// management announcements, and the key's answers verify with the credential's public key.
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/fakeauthenticator.h"
#include "testkit/fakefidodevices.h"
#include "tindrel/identity/fidoaccess.h"

namespace {

using QD::Testkit::FakeAuthenticator;
using QD::Testkit::FakeFIDODevices;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kPin = "1234";
constexpr const char* kRelyingParty = "tindrel-0011223344556677";

// Each parameter pairs the PIN protocols the key announces, in order, with the name of the option
// under which it announces credential management. The tests read it through options(), which also
// picks a matching version: "credMgmt" goes with FIDO_2_1, the preview option with FIDO_2_1_PRE.
// Keep the two in step when adding a combination.
class FakeAuthenticatorTest : public ::testing::TestWithParam<std::tuple<std::vector<std::uint8_t>, std::string>> {
protected:
    FakeAuthenticator::Options options() const {
        FakeAuthenticator::Options o;
        o.pin = kPin;
        o.pin_protocols = std::get<0>(GetParam());
        o.credential_management_option = std::get<1>(GetParam());
        o.versions = {"FIDO_2_0", std::get<1>(GetParam()) == "credMgmt" ? "FIDO_2_1" : "FIDO_2_1_PRE"};
        return o;
    }
};

TEST_P(FakeAuthenticatorTest, MakeListAssertAndDeleteThroughLibfido2) {
    FakeAuthenticator key(options());
    // Counts the touches over the whole test. Making the credential and asserting take one each,
    // while the listings between them must add none, so the check further down expects 2.
    int touches = 0;
    key.on_touch = [&] { ++touches; };
    FakeFIDODevices devices;
    devices.attach(key);

    const Bytes userId = {1, 2, 3, 4, 5, 6, 7, 8};
    // The same 32-byte hash serves the registration and the assertion. The signature check below
    // appends it to the authenticator data, so it has to stay unchanged until then.
    const Bytes cdh(32, 0x42);
    Bytes publicKey;
    {
        QD::FIDOCred cred = QD::newFIDOCred();
        ASSERT_EQ(fido_cred_set_type(cred.value(), COSE_ES256), FIDO_OK);
        ASSERT_EQ(fido_cred_set_clientdata_hash(cred.value(), cdh.data(), cdh.size()), FIDO_OK);
        ASSERT_EQ(fido_cred_set_rp(cred.value(), kRelyingParty, "Quendal Tindrel"), FIDO_OK);
        ASSERT_EQ(fido_cred_set_user(cred.value(), userId.data(), userId.size(), "0102030405060708",
                                     "Office", nullptr),
                  FIDO_OK);
        // The credential must be resident: the key then stores it, so it can be listed, and found
        // by an assertion that names no credential ids.
        ASSERT_EQ(fido_cred_set_rk(cred.value(), FIDO_OPT_TRUE), FIDO_OK);
        QD::FIDODevice device = QD::openFidoDevice(devices);
        ASSERT_EQ(fido_dev_make_cred(device.value(), cred.value(), kPin), FIDO_OK);
        // For ES256 libfido2 returns the bare x and y coordinates, 32 bytes each. The copy on the
        // next line reads exactly 64 bytes and relies on this check having stopped the test
        // otherwise.
        ASSERT_EQ(fido_cred_pubkey_len(cred.value()), 64u);
        publicKey.assign(fido_cred_pubkey_ptr(cred.value()), fido_cred_pubkey_ptr(cred.value()) + 64);
    }
    ASSERT_EQ(key.credentials().size(), 1u);
    EXPECT_EQ(Bytes(key.credentials()[0].key.public_key.begin(), key.credentials()[0].key.public_key.end()),
              publicKey);
    EXPECT_EQ(key.credentials()[0].display_name, "Office");
    // These two go straight into the key, without the library and without a touch. One shares the
    // relying party but has no display name, the other belongs to a different party. The key now
    // holds three credentials under two relying parties, which explains the counts of 2 below.
    key.addCredential(kRelyingParty, Bytes(16, 9), std::nullopt);
    key.addCredential("example.com", Bytes(8, 7), "Elsewhere");

    Bytes credentialId;
    {
        QD::FIDODevice device = QD::openFidoDevice(devices);
        QD::FIDOCredmanRp rps = QD::newFIDOCredmanRp();
        ASSERT_EQ(fido_credman_get_dev_rp(device.value(), rps.value(), kPin), FIDO_OK);
        ASSERT_EQ(fido_credman_rp_count(rps.value()), 2u);
        EXPECT_STREQ(fido_credman_rp_id(rps.value(), 0), kRelyingParty);
        EXPECT_STREQ(fido_credman_rp_id(rps.value(), 1), "example.com");

        QD::FIDOCredmanRk rks = QD::newFIDOCredmanRk();
        ASSERT_EQ(fido_credman_get_dev_rk(device.value(), kRelyingParty, rks.value(), kPin), FIDO_OK);
        ASSERT_EQ(fido_credman_rk_count(rks.value()), 2u);
        // This pointer belongs to rks and dies with it at the end of the block, so the credential
        // id needed for the deletion is copied out.
        const fido_cred_t* first = fido_credman_rk(rks.value(), 0);
        EXPECT_EQ(Bytes(fido_cred_user_id_ptr(first), fido_cred_user_id_ptr(first) + fido_cred_user_id_len(first)),
                  userId);
        EXPECT_STREQ(fido_cred_display_name(first), "Office");
        // A credential stored without a display name must come back as a null pointer, not as an
        // empty string.
        EXPECT_EQ(fido_cred_display_name(fido_credman_rk(rks.value(), 1)), nullptr);
        credentialId.assign(fido_cred_id_ptr(first), fido_cred_id_ptr(first) + fido_cred_id_len(first));
        EXPECT_EQ(credentialId, key.credentials()[0].id);
    }

    {
        QD::FIDOAssert assertion = QD::newFIDOAssert();
        ASSERT_EQ(fido_assert_set_clientdata_hash(assertion.value(), cdh.data(), cdh.size()), FIDO_OK);
        ASSERT_EQ(fido_assert_set_rp(assertion.value(), kRelyingParty), FIDO_OK);
        QD::FIDODevice device = QD::openFidoDevice(devices);
        ASSERT_EQ(fido_dev_get_assert(device.value(), assertion.value(), kPin), FIDO_OK);
        // No allow list was set, so both credentials of the relying party answer, after a single
        // touch. Statement 0 must come from the credential made above, because its signature is
        // checked with that public key.
        ASSERT_EQ(fido_assert_count(assertion.value()), 2u);
        // libfido2 hands out the authenticator data wrapped in CBOR, but the signature covers the
        // bare bytes. Decoding gives 37 bytes, and with the 32 of the client data hash the signed
        // message is 69 bytes long.
        const auto authData = QD::decodeFIDOAuthenticatorData(fido_assert_authdata_ptr(assertion.value(), 0),
                                                              fido_assert_authdata_len(assertion.value(), 0));
        const auto signature = QD::decodeFIDOSignature(fido_assert_sig_ptr(assertion.value(), 0),
                                                       fido_assert_sig_len(assertion.value(), 0));
        ASSERT_TRUE(signature);
        Bytes signedBytes(authData.begin(), authData.end());
        signedBytes.insert(signedBytes.end(), cdh.begin(), cdh.end());
        const auto digest = QD::Crypto::SHA256::hash(signedBytes.data(), signedBytes.size());
        EXPECT_TRUE(QD::Crypto::Secp256R1::verify(*signature, QD::Crypto::Secp256R1::PublicKey(publicKey.data()),
                                                  digest.data(), digest.size()));
        // Bytes 0 to 31 hold the hash of the relying party id, and byte 32 holds the flags: 0x01
        // for presence and 0x04 for verification, together 0x05.
        EXPECT_EQ(authData[32] & 0x05, 0x05) << "user present and verified";
    }
    EXPECT_EQ(touches, 2);

    {
        QD::FIDODevice device = QD::openFidoDevice(devices);
        EXPECT_EQ(fido_credman_del_dev_rk(device.value(), credentialId.data(), credentialId.size(), kPin), FIDO_OK);
        // Deleting the same id again must report that it is gone. One of three credentials was
        // removed, so two remain.
        EXPECT_EQ(fido_credman_del_dev_rk(device.value(), credentialId.data(), credentialId.size(), kPin),
                  FIDO_ERR_NO_CREDENTIALS);
    }
    EXPECT_EQ(key.credentials().size(), 2u);
}

// The sets cover protocol 1 alone, both with 2 listed first, and 2 alone.
INSTANTIATE_TEST_SUITE_P(PinProtocolsAndCommands, FakeAuthenticatorTest,
                         ::testing::Values(std::make_tuple(std::vector<std::uint8_t>{1}, "credentialMgmtPreview"),
                                           std::make_tuple(std::vector<std::uint8_t>{2, 1}, "credentialMgmtPreview"),
                                           std::make_tuple(std::vector<std::uint8_t>{2}, "credMgmt")));

TEST(FakeAuthenticatorPinTest, WrongPinsCountDownLockAndBlock) {
    FakeAuthenticator::Options options;
    options.pin = kPin;
    // The retries run 4, 3 after a wrong PIN, back to 4 after the right one, then 3, 2, 1 after
    // three wrong ones. The power cycle lifts the temporary block but leaves the count at 1, so
    // the next wrong PIN uses it up and even the right PIN is refused.
    options.pin_retries = 4;
    FakeAuthenticator key(options);
    FakeFIDODevices devices;
    devices.attach(key);
    // Opens the key anew for every attempt, so the counts must live in the key, and reopening
    // alone does not lift a block.
    const auto list = [&](const char* pin) {
        QD::FIDODevice device = QD::openFidoDevice(devices);
        QD::FIDOCredmanRp rps = QD::newFIDOCredmanRp();
        return fido_credman_get_dev_rp(device.value(), rps.value(), pin);
    };
    // The key holds no credentials, so this error means that the PIN was accepted.
    EXPECT_EQ(list(kPin), FIDO_ERR_NO_CREDENTIALS);
    EXPECT_EQ(list("0000"), FIDO_ERR_PIN_INVALID);
    EXPECT_EQ(list(kPin), FIDO_ERR_NO_CREDENTIALS);  // a right PIN restores the retries
    EXPECT_EQ(key.pinRetries(), 4);
    EXPECT_EQ(list("0000"), FIDO_ERR_PIN_INVALID);
    EXPECT_EQ(list("0000"), FIDO_ERR_PIN_INVALID);
    EXPECT_EQ(list("0000"), FIDO_ERR_PIN_AUTH_BLOCKED);  // third in a row
    EXPECT_EQ(list(kPin), FIDO_ERR_PIN_AUTH_BLOCKED);
    key.powerCycle();
    EXPECT_EQ(list("0000"), FIDO_ERR_PIN_BLOCKED);  // the last retry
    EXPECT_EQ(list(kPin), FIDO_ERR_PIN_BLOCKED);

    FakeAuthenticator noPin;
    FakeFIDODevices other;
    other.attach(noPin);
    QD::FIDODevice device = QD::openFidoDevice(other);
    QD::FIDOCredmanRp rps = QD::newFIDOCredmanRp();
    EXPECT_EQ(fido_credman_get_dev_rp(device.value(), rps.value(), kPin), FIDO_ERR_PIN_NOT_SET);
}

}  // namespace
