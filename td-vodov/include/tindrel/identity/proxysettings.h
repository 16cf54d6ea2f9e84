#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "qd/secretallocator.h"
#include "tindrel/engine/secretjson.h"

namespace QD {

// The HTTP proxy through which the mobile-app identity reaches the authentication server, as the
// app's last "proxy_settings" command named it. Process-wide: the values stay across node
// threads. Written and read on the node thread only.
struct ProxySettings {
    static inline std::optional<std::string> sProxyHost;
    static inline std::uint16_t sProxyPort = 0;
    static inline std::optional<std::string> sProxyUser;
    // Kept in memory that is overwritten when it goes; a short password lives inside the string
    // object, which is overwritten when the password is replaced or cleared.
    static inline std::optional<SecretString> sProxyPassword;

    // Stores "hostname" and "port", and "user" with "password" when "user" is present; without
    // "user" both are cleared, so that credentials are only used with the proxy that came with
    // them. A missing or mistyped member throws the JSON library's error; what was stored
    // before it stays.
    // A password that is replaced or cleared is overwritten first.
    static void store(const SecretJson& args);
    static void clear();

private:
    static void forgetPassword() noexcept;
};

}  // namespace QD
