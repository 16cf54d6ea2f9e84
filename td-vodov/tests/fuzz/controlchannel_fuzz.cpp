// Bytes from the app on the control channel: cut into lines in reads of varying size, parsed,
// and handed to handlers that read their arguments the way the node's handlers do.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tindrel/engine/frontendipc.h"
#include "tindrel/identity/proxysettings.h"

namespace {

class FuzzIPC : public QD::FrontendIPC {
public:
    void send(std::string_view line) override {
        if (line.find('\n') != std::string_view::npos) {
            __builtin_trap();
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    FuzzIPC ipc;
    ipc.addCallback("proxy_settings", [&](const QD::SecretJson& args) {
        QD::ProxySettings::store(args);
        // Credentials are stored only together, and only with a proxy host.
        if (QD::ProxySettings::sProxyUser.has_value() != QD::ProxySettings::sProxyPassword.has_value() ||
            (QD::ProxySettings::sProxyUser && !QD::ProxySettings::sProxyHost)) {
            __builtin_trap();
        }
        return true;
    });
    ipc.addCallback("auth_method", [&](const QD::SecretJson& args) {
        ipc.sendCommand("echo", args);
        return false;
    });
    ipc.addCallback("again", [&](const QD::SecretJson& args) {
        ipc.addCallback(args.value("name", std::string("again")), [](const QD::SecretJson&) { return true; });
        return args.is_object() && args.size() % 2 == 0;
    });

    // The first byte picks the read size, as the socket would deliver the stream.
    const std::size_t chunk = 1 + data[0] % 64;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    while (!rest.empty()) {
        const std::size_t n = rest.size() < chunk ? rest.size() : chunk;
        ipc.queueReceivedData(rest.substr(0, n));
        rest.remove_prefix(n);
    }
    return 0;
}
