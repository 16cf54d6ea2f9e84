// Lines from the app as the node thread's own handlers read them before sign-on: the
// authentication method, the proxy settings and the request for an orchestrator session. Each
// input runs node_main on a loop of its own until the input has been read in reads of the size
// that the first byte picks; the identities stand in for the real ones and wait for the test, so
// no node is built. Whatever the lines, node_main returns, and every line it sends is one JSON
// object.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "checkingfrontend.h"
#include "manualclock.h"
#include "qd/eventloop.h"
#include "qd/log.h"
#include "testkit/fakeidentity.h"
#include "testkit/testnode.h"
#include "tindrel/host/desktop_main.h"
#include "tindrel/identity/proxysettings.h"

namespace {

using QD::Fuzz::CheckingFrontend;

const bool kQuietLog = [] {
    QD::Log::log_threshold.store(QD::Log::Critical);
    return true;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    QD::Test::ManualClock clock;
    QD::EventLoop loop{clock};
    CheckingFrontend ipc;
    QD::NodeMainOptions options;
    options.loop = &loop;
    options.ipc = &ipc;
    options.identityFactory = [](std::string_view method) -> std::unique_ptr<QD::Identity> {
        if (method != "app" && method != "fido" && method != "sso") {
            return nullptr;
        }
        auto identity = std::make_unique<QD::Testkit::FakeIdentity>(QD::Testkit::nodeId(0x11),
                                                                     QD::Testkit::testNetworkId(), 2);
        identity->deferLoad();
        return identity;
    };
    options.discovery = [](const QD::Protocol::NodeId&, QD::OrchestratorsFound) -> std::shared_ptr<void> {
        __builtin_trap();
    };

    const std::size_t chunk = 1 + data[0] % 64;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    auto job = loop.postEvent([&] {
        ipc.receiveInReads(input, chunk);
        loop.exit();
    });
    if (QD::node_main(nullptr, options) != 0) {
        __builtin_trap();
    }
    // Credentials go together, and only with a proxy host.
    if (QD::ProxySettings::sProxyUser.has_value() != QD::ProxySettings::sProxyPassword.has_value() ||
        (QD::ProxySettings::sProxyUser && !QD::ProxySettings::sProxyHost)) {
        __builtin_trap();
    }
    return 0;
}
