// Lines from the app on the control channel as the identities' handlers read them: the security
// key's PIN, the network list's sign-on, new, rename and remove requests, and the single-sign-on
// tenant and result. The first byte picks the identity (bit 0: security key or single sign-on)
// and the size of the reads (the rest); each input meets a fresh identity that has just asked the
// app for its PIN or tenant, with a stand-in key holding the PIN "1234" and one network. Every
// line sent back is one JSON object.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "checkingfrontend.h"
#include "qd/log.h"
#include "testkit/fakeauthenticator.h"
#include "testkit/fakefidodevices.h"
#include "tindrel/identity/fidoidentity.h"
#include "tindrel/identity/ssoidentity.h"

namespace {

using QD::Fuzz::CheckingFrontend;

const bool kQuietLog = [] {
    QD::Log::log_threshold.store(QD::Log::Critical);
    return true;
}();

QD::Testkit::FakeAuthenticator::Options keyOptions() {
    QD::Testkit::FakeAuthenticator::Options options;
    options.pin = "1234";
    // Wrong PINs never block the key, so that every input meets the same key.
    options.consecutive_pin_failure_limit = 0;
    options.pin_retries = 1 << 30;
    return options;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t chunk = 1 + (data[0] >> 1) % 64;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    CheckingFrontend ipc;
    try {
        if ((data[0] & 1) == 0) {
            // A key of its own for every input: credentials made by one input do not pile up.
            QD::Testkit::FakeAuthenticator key(keyOptions());
            QD::Testkit::FakeFIDODevices devices;
            devices.attach(key);
            QD::FIDOIdentity identity(ipc, devices);
            identity.loadCredentials([] {});
            ipc.receiveInReads(input, chunk);
            ipc.clearCallbacks();
        } else {
            QD::SSOIdentity identity(ipc, "signin.invalid");
            identity.loadCredentials([] {});
            ipc.receiveInReads(input, chunk);
            ipc.clearCallbacks();
        }
    } catch (const QD::Log::CriticalError&) {
        ipc.clearCallbacks();
    }
    return 0;
}
