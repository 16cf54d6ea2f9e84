#include "tindrel/identity/proxysettings.h"

#include "qd/octetarray.h"

namespace QD {

void ProxySettings::store(const nlohmann::json& args) {
    // Everything is read and checked before anything is stored, so that a bad command leaves
    // the previous proxy whole.
    auto host = args.at("hostname").get<std::string>();
    const nlohmann::json& portValue = args.at("port");
    const auto port = portValue.get<std::int64_t>();
    if (!portValue.is_number_integer() || port < 0 || port > 65535) {
        throw nlohmann::json::out_of_range::create(406, "proxy port out of range", &portValue);
    }
    std::optional<std::string> user;
    std::optional<std::string> password;
    if (args.contains("user")) {
        user = args.at("user").get<std::string>();
        password = args.at("password").get<std::string>();
    }
    sProxyHost = std::move(host);
    sProxyPort = static_cast<std::uint16_t>(port);
    sProxyUser = std::move(user);
    forgetPassword();
    sProxyPassword = std::move(password);
    if (password) {
        // A short password stays behind in the moved-from string itself.
        detail::secureZero(password->data(), password->capacity());
    }
}

void ProxySettings::clear() {
    sProxyHost.reset();
    sProxyPort = 0;
    sProxyUser.reset();
    forgetPassword();
}

void ProxySettings::forgetPassword() noexcept {
    if (sProxyPassword) {
        detail::secureZero(sProxyPassword->data(), sProxyPassword->capacity());
        sProxyPassword.reset();
    }
}

}  // namespace QD
