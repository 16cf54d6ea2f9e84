// Bytes from the app on the control channel: cut into lines in reads of varying size, parsed,
// and handed to handlers that read their arguments the way the node's handlers do. The bytes are
// also parsed whole, with the channel's bounds, and compared with the JSON library's own parse.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tindrel/engine/frontendipc.h"
#include "tindrel/engine/secretjson.h"
#include "tindrel/identity/proxysettings.h"

namespace {

using nlohmann::json;

// Reads a text with the library's own parser, as the bounded parse counts: values, and how deep
// arrays and objects nest, up to the end of the text or its first error.
class Counter : public nlohmann::json_sax<json> {
public:
    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override { return enter(); }
    bool key(string_t&) override { return true; }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override { return enter(); }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
        error_id = error.id;
        if (const auto* syntax = dynamic_cast<const json::parse_error*>(&error)) {
            error_byte = syntax->byte;
        }
        return false;
    }

    std::size_t values = 0;
    std::size_t deepest = 0;
    int error_id = 0;
    std::size_t error_byte = 0;

private:
    bool value() {
        ++values;
        return true;
    }
    bool enter() {
        deepest = std::max(deepest, ++depth_);
        return value();
    }
    std::size_t depth_ = 0;
};

// The bounded parse gives what the library gives, unless the text goes past its bounds before it
// ends or fails: then it is refused.
void checkBoundedParse(std::string_view text) {
    const QD::SecretJsonBounds bounds{QD::FrontendIPC::kMaxDepth,
                                      QD::FrontendIPC::kMinValues + text.size() / QD::FrontendIPC::kBytesPerValue};
    Counter counter;
    (void)json::sax_parse(text, &counter);
    const bool beyond = counter.deepest > bounds.depth || counter.values > bounds.values;
    try {
        const QD::SecretJson parsed = QD::parseSecretJson(text, bounds);
        if (beyond || counter.error_id != 0 || std::string_view(parsed.dump()) != json::parse(text).dump()) {
            __builtin_trap();
        }
    } catch (const QD::SecretJsonBoundsError&) {
        if (!beyond) {
            __builtin_trap();
        }
    } catch (const json::exception& e) {
        const auto* syntax = dynamic_cast<const json::parse_error*>(&e);
        if (beyond || e.id != counter.error_id || (syntax != nullptr && syntax->byte != counter.error_byte)) {
            __builtin_trap();
        }
    }
}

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

    checkBoundedParse(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));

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
