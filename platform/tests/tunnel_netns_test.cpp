/*
 * Drives a tunnel provider against real kernel TUN interfaces, each in a network namespace of its
 * own, and reads the link, addresses and routes back from that namespace. The tunnel is opened
 * inside the namespace; later settings calls are made from outside it and must still reach that
 * interface. Outcomes are checked right after each call, so the completion has to run before
 * setTunnelNetworkSettings returns. Closing the tunnel comes before the namespace goes.
 */
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/kernelcontrol.h"
#include "platform/linuxtun.h"
#include "platform/tunnelprovider.h"
#include "testnamespace.h"

namespace {

using QD::Platform::KernelControl;
using QD::Platform::TunnelNetworkSettings;
using QD::Testing::TestNamespace;
using nlohmann::json;

// The least that makes the base class concrete: start and stop complete at once without an error.
// The tests call openTunnel and closeTunnel directly instead.
class Provider : public QD::Platform::TunnelProvider {
public:
    void startTunnel(QD::Platform::TunnelOptions, StartCompletion completion) override { completion(std::nullopt); }
    void stopTunnel(StopReason, StopCompletion completion) override { completion(); }
};

class TunnelNetnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ns_ = std::make_unique<TestNamespace>();
        ns_->inside([this] { provider_.openTunnel("tdtun%d"); });
        // The kernel puts a number in place of %d when it creates the interface, so the name is
        // known only after the open.
        name_ = provider_.interfaceName();
    }
    void TearDown() override {
        // In the closing test this is the second close, so closeTunnel has to accept a tunnel that
        // is already closed.
        provider_.closeTunnel();
        ns_.reset();
    }

    static TunnelNetworkSettings settings(const char* address, const char* routeDestination, const char* routeMask) {
        TunnelNetworkSettings s;
        s.tunnelRemoteAddress = "127.0.0.1";
        // Linux runs IPv6 only on links with an MTU of at least 1280; a smaller value would break
        // the test that adds an fc00:: address.
        s.mtu = 1280;
        s.tunnelOverheadBytes = 32;
        s.ipv4Settings = QD::Platform::IPv4Settings{
            {address}, {"255.255.255.255"}, {{{routeDestination, routeMask, address}}}};
        return s;
    }

    std::unique_ptr<TestNamespace> ns_;
    Provider provider_;
    std::string name_;
};

TEST_F(TunnelNetnsTest, TheTunnelIsAControlSocketWithEthertypeFraming) {
    const int fd = provider_.tunnelDescriptor();
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(KernelControl::isLinuxTun(fd));
    const auto peer = KernelControl::peerControlId(fd);
    ASSERT_TRUE(peer);
    // The id looked up by control name must match the one read from the socket's peer.
    EXPECT_EQ(KernelControl::controlId(fd, KernelControl::kTunnelControlName), peer);
    const auto words = KernelControl::framingWords(fd);
    const auto expected = KernelControl::framingWords(KernelControl::Framing::EtherType);
    EXPECT_EQ(words.ipv4, expected.ipv4);
    EXPECT_EQ(words.ipv6, expected.ipv6);
}

// The provider's tunnel carries the virtio-net header (checksum and TCP segmentation offload on);
// a TUN opened without offloads carries none.
TEST_F(TunnelNetnsTest, TheTunnelIsOpenedWithOffloads) {
    const int fd = provider_.tunnelDescriptor();
    ASSERT_GE(fd, 0);
    // Ten bytes is the virtio-net header without a buffer count: two 1-byte fields and four 2-byte
    // fields.
    EXPECT_EQ(KernelControl::virtioHeaderSize(fd), 10u);
    // Declared outside the lambda so that the device stays open after the call into the namespace
    // returns.
    std::unique_ptr<QD::Platform::LinuxTun> plain;
    ns_->inside([&] { plain = std::make_unique<QD::Platform::LinuxTun>("tdplain%d", false); });
    EXPECT_FALSE(plain->offloads());
    EXPECT_TRUE(KernelControl::isLinuxTun(plain->fd()));
    EXPECT_EQ(KernelControl::virtioHeaderSize(plain->fd()), 0u);
    std::unique_ptr<QD::Platform::LinuxTun> offloaded;
    ns_->inside([&] { offloaded = std::make_unique<QD::Platform::LinuxTun>("tdoff%d", true); });
    EXPECT_TRUE(offloaded->offloads());
}

// Three calls in a row, each followed by a comparison of the complete address and route lists, so
// anything left over from the previous settings fails the test.
TEST_F(TunnelNetnsTest, EachCallReplacesWhatTheKernelHas) {
    auto first = settings("10.1.0.7", "10.1.0.0", "255.255.0.0");
    first.ipv6Settings = QD::Platform::IPv6Settings{{"fc00:0000:0000:0000:0000:0000:0000:0007"}, {64}, std::nullopt};
    first.dnsSettings = QD::Platform::DNSSettings{{"10.1.0.1"}, "a.example", std::vector<std::string>{"a.example"}, true};
    // Starts out holding an error: only a completion that runs and passes nullopt can clear it, so
    // a completion that is never called fails the check.
    std::optional<QD::Platform::ProviderError> outcome{QD::Platform::ProviderError{}};
    provider_.setTunnelNetworkSettings(first, [&](auto error) { outcome = error; });
    EXPECT_FALSE(outcome) << outcome->description;

    auto link = ns_->ip("link show dev " + name_).at(0);
    EXPECT_EQ(link.at("mtu"), 1280);
    const auto flags = link.at("flags").get<std::vector<std::string>>();
    EXPECT_NE(std::find(flags.begin(), flags.end(), "UP"), flags.end());
    // The kernel's short form is expected: the written-out address ending in 0007 with prefix
    // length 64 reads back as fc00::7/64.
    EXPECT_EQ(ns_->addresses(name_), (std::vector<std::string>{"10.1.0.7/32", "fc00::7/64"}));
    EXPECT_EQ(ns_->routes(name_), (std::vector<std::string>{"10.1.0.0/16 static", "fc00::/64 kernel"}));
    // Duplicate address detection is off, so the address is usable at once.
    auto v6 = ns_->ip("-6 addr show dev " + name_).at(0).at("addr_info");
    for (const auto& info : v6) {
        EXPECT_FALSE(info.value("tentative", false)) << info.dump();
    }

    provider_.setTunnelNetworkSettings(settings("10.2.0.9", "0.0.0.0", "0.0.0.0"));
    EXPECT_EQ(ns_->addresses(name_), std::vector<std::string>{"10.2.0.9/32"});
    EXPECT_EQ(ns_->routes(name_), std::vector<std::string>{"default static"});

    provider_.setTunnelNetworkSettings(std::nullopt);
    EXPECT_TRUE(ns_->addresses(name_).empty());
    EXPECT_TRUE(ns_->routes(name_).empty());

    // The call that cleared the settings counts too, which makes three records, oldest first.
    auto history = provider_.settingsHistory();
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0].settings, first);
    for (const auto& record : history) {
        EXPECT_FALSE(record.error);
    }
}

TEST_F(TunnelNetnsTest, ARefusedChangeIsReportedToTheCompletion) {
    auto s = settings("10.1.0.7", "10.1.0.0", "255.255.0.0");
    s.mtu = 40;  // below what the kernel allows
    // Starts empty here, the reverse of the test above, so a completion that never runs fails the
    // ASSERT.
    std::optional<QD::Platform::ProviderError> outcome;
    provider_.setTunnelNetworkSettings(s, [&](auto error) { outcome = error; });
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->code, EINVAL);
    EXPECT_EQ(provider_.settingsHistory().back().error, outcome);
}

// A provider that will not have a default route: such settings leave the tunnel as it was.
class GuardedProvider : public Provider {
protected:
    // A returned text refuses the settings and becomes the error's description; nullopt lets them
    // through. Both the IPv4 settings and their route list must be present, as they are in the
    // calls below.
    std::optional<std::string> refuseSettings(const TunnelNetworkSettings& s) const override {
        for (const auto& route : s.ipv4Settings->includedRoutes.value()) {
            if (route.subnetMask == "0.0.0.0") {
                return "no default route";
            }
        }
        return std::nullopt;
    }
};

TEST(TunnelNetnsRefusal, RefusedSettingsChangeNothingOnTheTunnel) {
    // Declared before the provider, so it is destroyed after it.
    TestNamespace ns;
    GuardedProvider provider;
    ns.inside([&] { provider.openTunnel("tdtun%d"); });
    const std::string name = provider.interfaceName();
    const auto settings = [](const char* address, const char* destination, const char* mask) {
        TunnelNetworkSettings s;
        s.tunnelRemoteAddress = "127.0.0.1";
        s.mtu = 1280;
        s.ipv4Settings = QD::Platform::IPv4Settings{{address}, {"255.255.255.255"}, {{{destination, mask, address}}}};
        return s;
    };
    // Accepted first, so that the refused call has a state it could damage; the checks below
    // expect exactly this address and route.
    provider.setTunnelNetworkSettings(settings("10.1.0.7", "10.1.0.0", "255.255.0.0"));
    std::optional<QD::Platform::ProviderError> outcome;
    provider.setTunnelNetworkSettings(settings("10.2.0.9", "0.0.0.0", "0.0.0.0"), [&](auto error) { outcome = error; });
    ASSERT_TRUE(outcome);
    // The provider's own refusal carries EPERM, unlike the EINVAL of a change that the kernel
    // rejects.
    EXPECT_EQ(outcome->code, EPERM);
    EXPECT_EQ(outcome->description, "no default route");
    EXPECT_EQ(ns.addresses(name), std::vector<std::string>{"10.1.0.7/32"});
    EXPECT_EQ(ns.routes(name), std::vector<std::string>{"10.1.0.0/16 static"});
    const auto history = provider.settingsHistory();
    // A refused call is recorded as well, with the same error that its completion received.
    ASSERT_EQ(history.size(), 2u);
    EXPECT_FALSE(history[0].error);
    EXPECT_EQ(history[1].error, outcome);
    provider.closeTunnel();
}

TEST_F(TunnelNetnsTest, ClosingTheTunnelRemovesTheInterface) {
    provider_.closeTunnel();
    EXPECT_EQ(provider_.tunnelDescriptor(), -1);
    // The ip command exits with a nonzero status when the device does not exist.
    EXPECT_NE(ns_->run("ip link show dev " + name_).status, 0);
}

}  // namespace
