#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/tunnelsettings.h"

namespace QD::Platform {

// Applies tunnel network settings to a Linux interface through route netlink. Each call replaces
// what the previous one applied: the link is brought up with the settings' MTU, each IPv4 address
// gets its mask (the tunnel's own address is a /32), each IPv6 address its prefix length without
// duplicate address detection, and each included route becomes a route through the interface
// without gateway (the gateway the settings name is the tunnel's own address, which Linux refuses
// as a gateway). DNS and proxy settings are left to the caller.
class TunnelConfigurator {
public:
    struct Prefix {
        int family = 0;  // AF_INET or AF_INET6
        std::array<std::uint8_t, 16> address{};
        unsigned length = 0;

        auto operator<=>(const Prefix&) const = default;
        std::string toString() const;
    };

    // Opens a route netlink socket in the calling thread's network namespace, which must be the
    // interface's. Throws std::system_error.
    explicit TunnelConfigurator(int ifindex);
    TunnelConfigurator(const TunnelConfigurator&) = delete;
    TunnelConfigurator& operator=(const TunnelConfigurator&) = delete;
    ~TunnelConfigurator();

    // Throws std::invalid_argument for text that is no address or mask, std::system_error when the
    // kernel refuses a change (what was applied before that change stays).
    void apply(const std::optional<TunnelNetworkSettings>& settings);

    // What `settings` asks for: interface addresses with their prefix lengths, and routes.
    static std::vector<Prefix> addressesOf(const TunnelNetworkSettings& settings);
    static std::vector<Prefix> routesOf(const TunnelNetworkSettings& settings);

private:
    void setLink(std::optional<unsigned> mtu);
    void changeAddress(const Prefix& prefix, bool add);
    void changeRoute(const Prefix& prefix, bool add);
    // Sends one request and waits for the kernel's answer; returns 0 or an errno value.
    int request(void* message, std::uint32_t length);

    int fd_ = -1;
    const int ifindex_;
    std::uint32_t sequence_ = 0;
    std::vector<Prefix> addresses_;
    std::vector<Prefix> routes_;
};

}  // namespace QD::Platform
