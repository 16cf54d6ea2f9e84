/*
 * Plain value types that nest into one TunnelNetworkSettings: routes sit inside the per-family
 * settings, which stand beside the DNS and proxy settings as optional parts. Nothing is parsed or
 * checked here, so malformed text, or address and mask lists of unequal length, can be stored and
 * surface no earlier than where the settings are used. Equality is defaulted throughout and goes
 * member by member.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace QD::Platform {

// The network settings of a packet tunnel, as the provider hands them to the system. Addresses
// and masks are text. An absent list stays distinct from an empty one.

struct IPv4Route {
    std::string destinationAddress;
    std::string subnetMask;
    std::optional<std::string> gatewayAddress;

    bool operator==(const IPv4Route&) const = default;
};

struct IPv4Settings {
    std::vector<std::string> addresses;
    std::vector<std::string> subnetMasks;
    std::optional<std::vector<IPv4Route>> includedRoutes;

    bool operator==(const IPv4Settings&) const = default;
};

struct IPv6Route {
    std::string destinationAddress;
    unsigned networkPrefixLength = 0;
    std::optional<std::string> gatewayAddress;

    bool operator==(const IPv6Route&) const = default;
};

struct IPv6Settings {
    std::vector<std::string> addresses;
    std::vector<unsigned> networkPrefixLengths;
    std::optional<std::vector<IPv6Route>> includedRoutes;

    bool operator==(const IPv6Settings&) const = default;
};

struct DNSSettings {
    std::vector<std::string> servers;
    std::optional<std::string> domainName;
    std::optional<std::vector<std::string>> matchDomains;
    bool matchDomainsNoSearch = false;

    bool operator==(const DNSSettings&) const = default;
};

struct ProxySettings {
    bool autoProxyConfigurationEnabled = false;
    std::optional<std::string> proxyAutoConfigurationURL;
    std::optional<std::vector<std::string>> matchDomains;

    bool operator==(const ProxySettings&) const = default;
};

struct TunnelNetworkSettings {
    std::string tunnelRemoteAddress;
    std::optional<unsigned> mtu;
    std::optional<unsigned> tunnelOverheadBytes;
    std::optional<IPv4Settings> ipv4Settings;
    std::optional<IPv6Settings> ipv6Settings;
    std::optional<DNSSettings> dnsSettings;
    std::optional<ProxySettings> proxySettings;

    // Compares deeply and in list order: the same routes in another order make two settings
    // unequal, and so does an unset mtu against an mtu of 0.
    bool operator==(const TunnelNetworkSettings&) const = default;
};

}  // namespace QD::Platform
