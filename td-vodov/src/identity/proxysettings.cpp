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
    // The password is copied once, from the message straight into its place: no string between
    // them holds it.
    const SecretString* password = nullptr;
    if (args.contains("user")) {
        user = args.at("user").get<std::string>();
        password = &args.at("password").get_ref<const SecretString&>();
    }
    sProxyHost = std::move(host);
    sProxyPort = port;
    sProxyUser = std::move(user);
    if (password == nullptr) {
        forgetPassword();
    } else if (sProxyPassword) {
        // The new password goes into the string that held the old one, overwritten first; a
        // block it outgrows is overwritten as it is given back.
        detail::secureZero(sProxyPassword->data(), sProxyPassword->capacity());
        sProxyPassword->assign(*password);
    } else {
        sProxyPassword.emplace(*password);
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
