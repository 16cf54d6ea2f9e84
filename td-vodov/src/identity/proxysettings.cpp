#include "tindrel/identity/proxysettings.h"

#include "tindrel/engine/checkednumber.h"
#include "qd/octetarray.h"

namespace QD {

void ProxySettings::store(const SecretJson& args) {
    // Everything is read and checked before anything is stored, so that a bad command leaves
    // the previous proxy whole.
    auto host = args.at("hostname").get<std::string>();
    const auto port = checkedNumber<std::uint16_t>(args.at("port"), "proxy port");
    std::optional<std::string> user;
    std::optional<std::string> password;
    if (args.contains("user")) {
        user = args.at("user").get<std::string>();
        password = args.at("password").get<std::string>();
    }
    sProxyHost = std::move(host);
    sProxyPort = port;
    sProxyUser = std::move(user);
    // The replaced password is overwritten before its memory goes back.
    if (sProxyPassword) {
        detail::secureZero(sProxyPassword->data(), sProxyPassword->capacity());
    }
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
