/*
 * Checks, without opening a tunnel, how network settings turn into interface prefixes and what a
 * provider remembers of the calls made to it. The configurator's two functions take settings and
 * return address and route prefixes, which are compared as text; malformed input must throw. The
 * provider tests rely on completions and the cancel handler running before the call that triggers
 * them returns.
 */
#include <sys/socket.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tunnelconfigurator.h"
#include "platform/tunnelprovider.h"

namespace {

using QD::Platform::TunnelConfigurator;
using QD::Platform::TunnelNetworkSettings;

// Keeps the order of the prefixes, so the comparisons below also fix the order in which they are
// produced.
std::vector<std::string> texts(const std::vector<TunnelConfigurator::Prefix>& prefixes) {
    std::vector<std::string> out;
    for (const auto& p : prefixes) {
        out.push_back(p.toString());
    }
    return out;
}

TEST(TunnelConfigurator, SettingsBecomeInterfaceAddressesAndDeviceRoutes) {
    struct Case {
        const char* mask;
        const char* routeDestination;
        const char* routeMask;
        const char* expectedAddress;
        const char* expectedRoute;
    };
    const Case cases[] = {
        {"255.255.255.255", "10.1.0.0", "255.255.0.0", "10.1.0.7/32", "10.1.0.0/16"},
        {"255.255.255.255", "10.1.0.7", "255.255.255.255", "10.1.0.7/32", "10.1.0.7/32"},
        {"255.255.255.255", "0.0.0.0", "0.0.0.0", "10.1.0.7/32", "0.0.0.0/0"},
        {"255.255.255.0", "10.1.0.7", "255.255.240.0", "10.1.0.7/24", "10.1.0.0/20"},  // host bits cleared
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, since all rows share the same two checks.
        SCOPED_TRACE(c.expectedRoute);
        TunnelNetworkSettings settings;
        settings.ipv4Settings =
            QD::Platform::IPv4Settings{{"10.1.0.7"}, {c.mask}, {{{c.routeDestination, c.routeMask, "10.1.0.7"}}}};
        EXPECT_EQ(texts(TunnelConfigurator::addressesOf(settings)), std::vector<std::string>{c.expectedAddress});
        EXPECT_EQ(texts(TunnelConfigurator::routesOf(settings)), std::vector<std::string>{c.expectedRoute});
    }

    TunnelNetworkSettings both;
    both.ipv4Settings = QD::Platform::IPv4Settings{{"10.1.0.7"}, {"255.255.255.255"}, std::nullopt};
    both.ipv6Settings = QD::Platform::IPv6Settings{{"fc00:0001:0002:0003:0004:0005:0006:0007"}, {64}, std::nullopt};
    // IPv4 comes before IPv6, and the leading zeros of each IPv6 group are dropped: 0001 becomes
    // 1.
    EXPECT_EQ(texts(TunnelConfigurator::addressesOf(both)),
              (std::vector<std::string>{"10.1.0.7/32", "fc00:1:2:3:4:5:6:7/64"}));
    // Without route lists there are no routes; none is derived from the /64 of the address.
    EXPECT_TRUE(TunnelConfigurator::routesOf(both).empty());
}

TEST(TunnelConfigurator, MalformedTextIsRefused) {
    const std::pair<const char*, const char*> bad[] = {
        {"10.1.0.700", "255.255.255.255"}, {"10.1.0.7", "255.0.255.0"}, {"10.1.0.7", "mask"}};
    for (auto [address, mask] : bad) {
        TunnelNetworkSettings settings;
        settings.ipv4Settings = QD::Platform::IPv4Settings{{address}, {mask}, std::nullopt};
        EXPECT_THROW(TunnelConfigurator::addressesOf(settings), std::invalid_argument) << address << " " << mask;
    }
    TunnelNetworkSettings v6;
    // The address is valid, so only the prefix length, one above the 128 bits of an IPv6 address,
    // can cause the throw.
    v6.ipv6Settings = QD::Platform::IPv6Settings{{"fc00::1"}, {129}, std::nullopt};
    EXPECT_THROW(TunnelConfigurator::addressesOf(v6), std::invalid_argument);
}

// Adds no recording of its own: the history and the cancel state tested below come from the base
// class.
class RecordingProvider : public QD::Platform::TunnelProvider {
public:
    void startTunnel(QD::Platform::TunnelOptions, StartCompletion completion) override { completion(std::nullopt); }
    void stopTunnel(StopReason, StopCompletion completion) override { completion(); }
};

TEST(TunnelProvider, WithoutATunnelSettingsAreRecordedInOrder) {
    RecordingProvider provider;
    EXPECT_EQ(provider.tunnelDescriptor(), -1);
    TunnelNetworkSettings first;
    first.tunnelRemoteAddress = "127.0.0.1";
    first.mtu = 1280;
    // The match-domain list is present but empty, which the history has to preserve.
    first.dnsSettings = QD::Platform::DNSSettings{{"10.1.0.1"}, std::nullopt, std::vector<std::string>{}, true};
    // Only the first call passes a completion, so the count must be exactly 1 after both; the
    // second shows that the completion may be left out.
    int completions = 0;
    provider.setTunnelNetworkSettings(first, [&](std::optional<QD::Platform::ProviderError> error) {
        EXPECT_FALSE(error);
        ++completions;
    });
    provider.setTunnelNetworkSettings(std::nullopt);
    EXPECT_EQ(completions, 1);
    auto history = provider.settingsHistory();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].settings, first);
    // An empty match-domain list is kept apart from an absent one.
    EXPECT_TRUE(history[0].settings->dnsSettings->matchDomains.has_value());
    // Clearing the settings is recorded as an entry without settings, not skipped.
    EXPECT_FALSE(history[1].settings.has_value());
}

TEST(TunnelProvider, CancelIsRecordedAndHandedOn) {
    RecordingProvider provider;
    std::optional<QD::Platform::ProviderError> seen;
    // Set before the cancel so that the handler is in place to receive the error.
    provider.setCancelHandler([&](const std::optional<QD::Platform::ProviderError>& error) { seen = error; });
    EXPECT_FALSE(provider.cancelled());
    const QD::Platform::ProviderError error{"domain", 1002, "User disconnected from app"};
    provider.cancelTunnelWithError(error);
    EXPECT_TRUE(provider.cancelled());
    // The same error must arrive by both ways, kept in the provider and passed to the handler.
    EXPECT_EQ(provider.cancelError(), error);
    EXPECT_EQ(seen, error);
}

}  // namespace
