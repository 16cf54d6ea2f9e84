/*
 * Tests which tunnel settings are refused, what is recorded of settings calls, and which resolver
 * configuration files are taken. The network tests are tables: nodeSettings() builds settings, and
 * the cases vary them to reach a particular check. The record tests run a real provider in a
 * temporary folder, and read the file only after the provider is destroyed, because its destructor
 * waits for the recorder's last pass. The resolver test works with real owners and modes, so it is
 * skipped unless it runs as root.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "labtunnelprovider.h"
#include "qd/log.h"

namespace {

using QD::Lab::LabNetworks;
using QD::Lab::LabTunnelProvider;
using QD::Platform::DNSSettings;
using QD::Platform::IPv4Route;
using QD::Platform::IPv4Settings;
using QD::Platform::IPv6Settings;
using QD::Platform::TunnelNetworkSettings;

// Serves to construct the provider; no expectation here depends on its value.
constexpr const char* kKey =
    "fd9736c381d95042c09019a724ec4f45935606fc268f2bf34c913396f0cebef7d29d9b782b8b55ffc0286e16a93fbbc4bc335fc65107437301bcf8f3e9d5499c";

std::filesystem::path makeTemporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "td-vodov-lab-test-XXXXXX").string();
    // mkdtemp() writes the chosen name over the X's in `pattern` itself, and makes the folder
    // accessible to its owner alone, which the record tests need for a folder that the log takes.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return pattern;
}

// A file that cannot be opened gives an empty text rather than an error, so a comparison with
// expected contents fails in that case.
std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// What the node sends once it has its endpoint address: the address as /32, a device route to
// the overlay through it, and the orchestrator's DNS server.
TunnelNetworkSettings nodeSettings(const char* address, const char* routeDestination, const char* routeMask,
                                   const char* dnsServer = "10.77.0.1") {
    TunnelNetworkSettings s;
    s.tunnelRemoteAddress = "127.0.0.1";
    s.mtu = 1280;
    // The address is also the route's gateway. A case that moves the address outside therefore
    // moves the gateway too, but the refusal names the address, which is checked first.
    s.ipv4Settings = IPv4Settings{{address}, {"255.255.255.255"}, {{{routeDestination, routeMask, address}}}};
    s.dnsSettings = DNSSettings{{dnsServer}, "lab.tindrel.internal", std::vector<std::string>{"lab.tindrel.internal"}, true};
    return s;
}

TEST(LabNetworks, OnlyPrefixesWithoutHostBitsAreTaken) {
    for (const char* bad : {"", " ", "10.77.0.0", "10.77.0.0/", "10.77.0.0/0", "10.77.0.0/33", "10.77.0.1/16",
                            "10.77.0.0/x", "10.77.0.0/16/1", "300.1.1.0/24", "10.77.0.0/16 10.98.0.1/24",
                            "fc00::/8"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(LabNetworks{bad}, std::invalid_argument);
    }
    // The two spaces are deliberate: the empty piece between them must be skipped, not refused.
    EXPECT_NO_THROW(LabNetworks("10.77.0.0/16  10.98.0.0/24"));
    // A /32 has no host bits, so an address ending in 9 is accepted.
    EXPECT_NO_THROW(LabNetworks("10.77.0.9/32"));
}

TEST(LabNetworks, SettingsOutsideTheLabAreRefused) {
    const LabNetworks networks("10.77.0.0/16 10.99.1.0/24");
    struct Case {
        const char* what;
        TunnelNetworkSettings settings;
        const char* refusal;  // a piece of the refusal's text; null when accepted
    };
    auto withMask = nodeSettings("10.77.0.5", "10.77.0.0", "255.255.0.0");
    // The address itself is inside; only its mask, a /8, reaches beyond the /16.
    withMask.ipv4Settings->subnetMasks = {"255.0.0.0"};
    // The mask with a hole belongs to the route; the address keeps its valid /32 mask, so the
    // refusal must come from the route.
    auto badMask = nodeSettings("10.77.0.5", "10.77.0.0", "255.0.255.0");
    auto foreignGateway = nodeSettings("10.77.0.5", "10.77.0.0", "255.255.0.0");
    foreignGateway.ipv4Settings->includedRoutes->at(0).gatewayAddress = "192.168.1.1";
    auto noGateway = nodeSettings("10.77.0.5", "10.77.0.0", "255.255.0.0");
    noGateway.ipv4Settings->includedRoutes->at(0).gatewayAddress.reset();
    auto ipv6 = nodeSettings("10.77.0.5", "10.77.0.0", "255.255.0.0");
    ipv6.ipv6Settings = IPv6Settings{{"fcb0:0000:0000:0001:0000:0000:0000:0005"}, {64}, std::nullopt};
    auto emptyIpv6 = nodeSettings("10.77.0.5", "10.77.0.0", "255.255.0.0");
    // Present but empty, unlike the absent group in the other cases: it asks for nothing, and must
    // be accepted.
    emptyIpv6.ipv6Settings = IPv6Settings{};
    auto secondAddress = nodeSettings("10.77.0.5", "10.77.0.0", "255.255.0.0");
    // Has no mask to match, so it is judged as a /32 and refused for its network, not for the
    // missing mask.
    secondAddress.ipv4Settings->addresses.push_back("10.1.0.5");
    // Without IPv4, IPv6 and DNS groups there is nothing to check, so these settings pass.
    TunnelNetworkSettings bare;
    bare.tunnelRemoteAddress = "127.0.0.1";

    const Case cases[] = {
        {"the node's own settings", nodeSettings("10.77.0.5", "10.77.0.0", "255.255.0.0"), nullptr},
        {"the second network", nodeSettings("10.99.1.7", "10.99.1.0", "255.255.255.0"), nullptr},
        {"a route inside", nodeSettings("10.77.0.5", "10.77.3.0", "255.255.255.0"), nullptr},
        {"a route with host bits", nodeSettings("10.77.0.5", "10.77.0.7", "255.255.0.0"), nullptr},
        {"no DNS server", nodeSettings("10.77.0.5", "10.77.0.0", "255.255.0.0", "0.0.0.0"), nullptr},
        {"a route without gateway", noGateway, nullptr},
        {"empty IPv6 settings", emptyIpv6, nullptr},
        {"nothing but the link", bare, nullptr},
        {"an address outside", nodeSettings("10.78.0.5", "10.77.0.0", "255.255.0.0"), "The address 10.78.0.5"},
        {"a second address outside", secondAddress, "The address 10.1.0.5"},
        {"an address with a wider mask", withMask, "The address 10.77.0.5"},
        {"a default route", nodeSettings("10.77.0.5", "0.0.0.0", "0.0.0.0"), "The route to 0.0.0.0/0.0.0.0"},
        {"a wider route", nodeSettings("10.77.0.5", "10.0.0.0", "255.0.0.0"), "The route to 10.0.0.0/255.0.0.0"},
        {"a route one bit wider", nodeSettings("10.77.0.5", "10.76.0.0", "255.254.0.0"), "The route to"},
        {"a route between the networks", nodeSettings("10.77.0.5", "10.99.0.0", "255.255.0.0"), "The route to"},
        {"a mask with a hole", badMask, "The route to 10.77.0.0/255.0.255.0"},
        {"a gateway outside", foreignGateway, "The gateway 192.168.1.1"},
        {"a DNS server outside", nodeSettings("10.77.0.5", "10.77.0.0", "255.255.0.0", "8.8.8.8"), "The DNS server 8.8.8.8"},
        {"an IPv6 DNS server", nodeSettings("10.77.0.5", "10.77.0.0", "255.255.0.0", "fd00::1"), "The DNS server fd00::1"},
        {"an address that is no address", nodeSettings("10.77.0.700", "10.77.0.0", "255.255.0.0"), "The address"},
        {"an IPv6 address", ipv6, "IPv6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto refusal = networks.refusal(c.settings);
        if (c.refusal == nullptr) {
            EXPECT_FALSE(refusal) << *refusal;
        } else {
            // Must stop the test here, because the next line reads the text of the refusal.
            ASSERT_TRUE(refusal);
            EXPECT_NE(refusal->find(c.refusal), std::string::npos) << *refusal;
        }
    }
}

// The record of tunnel settings, in folders the log takes and in one it refuses.
class SettingsRecord : public ::testing::Test {
protected:
    // Runs after each test, also after a failed one, so no folder is left behind.
    ~SettingsRecord() override { std::filesystem::remove_all(directory_); }

    // One accepted call and one refused, through a provider that logs into the folder.
    void recordTwoCalls() {
        // Comes before the provider, whose recorder borrows the folder that the log has opened.
        QD::Log::init("td-vodov-lab", QD::Log::Debug, false, directory_.string());
        LabTunnelProvider provider(directory_.string(), "lab.tindrel.test", kKey, LabNetworks("10.77.0.0/16"));
        provider.setTunnelNetworkSettings(nodeSettings("10.77.0.5", "10.77.0.0", "255.255.0.0"));
        // The address is fine and the default route is not, so the call must be refused as a
        // whole.
        provider.setTunnelNetworkSettings(nodeSettings("10.77.0.5", "0.0.0.0", "0.0.0.0"));
        // Read from the provider directly, so these checks hold whether or not the recorder has
        // written anything yet. The provider is destroyed on return, and the file is then
        // complete.
        const auto history = provider.settingsHistory();
        ASSERT_EQ(history.size(), 2u);
        EXPECT_FALSE(history[0].error);
        ASSERT_TRUE(history[1].error);
        // The refusal is kept in the history as an error with this code, next to the accepted
        // call.
        EXPECT_EQ(history[1].error->code, EPERM);
    }

    std::filesystem::path record() const { return directory_ / LabTunnelProvider::kRecordName; }

    // The framework builds a new fixture for each test, so each gets an empty folder of its own.
    std::filesystem::path directory_ = makeTemporaryDirectory();
};

TEST_F(SettingsRecord, EachCallIsALineWithTheRefusalAsItsError) {
    recordTwoCalls();
    std::ifstream in(record());
    std::vector<nlohmann::json> lines;
    for (std::string line; std::getline(in, line);) {
        // Throws on a line that is no complete JSON value, so a line cut short fails the test.
        lines.push_back(nlohmann::json::parse(line));
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["ipv4"], nlohmann::json::array({"10.77.0.5"}));
    EXPECT_FALSE(lines[0].contains("error"));
    EXPECT_NE(lines[1]["error"].get<std::string>().find("The route to 0.0.0.0/0.0.0.0"), std::string::npos);
    struct stat info {};
    ASSERT_EQ(::stat(record().c_str(), &info), 0);
    // The mask removes the file type, leaving the permission bits that openRecord() asks for when
    // it creates the file.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(SettingsRecord, ALinkInTheRecordsPlaceIsNotFollowed) {
    const std::filesystem::path elsewhere = makeTemporaryDirectory();
    const std::filesystem::path target = elsewhere / "target";
    // The temporary stream closes at the end of the statement, so the text is on file before the
    // provider runs.
    std::ofstream(target) << "kept\n";
    std::filesystem::create_symlink(target, record());
    // Its own checks still apply: both calls must be in the history although the record cannot be
    // opened.
    recordTwoCalls();
    EXPECT_EQ(contents(target), "kept\n");
    // The link must be left as it was, neither replaced by a new file nor removed.
    EXPECT_TRUE(std::filesystem::is_symlink(record()));
    std::filesystem::remove_all(elsewhere);
}

TEST_F(SettingsRecord, NothingIsRecordedInAFolderTheLogRefused) {
    // Others may write to it: the log refuses it, and so does the record.
    ASSERT_EQ(::chmod(directory_.c_str(), 0777), 0);
    recordTwoCalls();
    EXPECT_FALSE(std::filesystem::exists(record()));
    EXPECT_FALSE(std::filesystem::exists(directory_ / "td-vodov.log"));
}

TEST(ResolvConfBeside, OnlyAFileThatRootAloneCanChangeIsRead) {
    // Only root can create files that belong to root and give one away with chown().
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: the file must belong to root";
    }
    const std::filesystem::path directory = makeTemporaryDirectory();
    const std::string program = (directory / "td-vodov-lab").string();
    const std::string conf = program + ".resolv.conf";
    // Nothing has been created yet, and a missing file is a normal answer, not an error.
    EXPECT_EQ(QD::Lab::openResolvConfBeside(program), -1);

    std::ofstream(conf) << "nameserver 10.98.0.254\n";
    ASSERT_EQ(::chmod(conf.c_str(), 0644), 0);
    const int fd = QD::Lab::openResolvConfBeside(program);
    ASSERT_GE(fd, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    // What the resolver reads later, also once the name has gone.
    std::filesystem::remove(conf);
    // The open descriptor keeps the file alive after its name is removed, and opening the /proc
    // path starts again at the beginning of the text.
    EXPECT_EQ(contents("/proc/self/fd/" + std::to_string(fd)), "nameserver 10.98.0.254\n");
    ::close(fd);

    // Each `make` puts one unacceptable thing at the path; the lambdas capture nothing, so they
    // convert to plain function pointers.
    struct Bad {
        const char* what;
        void (*make)(const std::string& conf);
    };
    const Bad bad[] = {
        {"writable by its group",
         [](const std::string& c) {
             std::ofstream(c) << "nameserver 192.0.2.1\n";
             ::chmod(c.c_str(), 0664);
         }},
        {"another user's",
         [](const std::string& c) {
             // Mode 0644 would be accepted, so the owner alone is the reason for the refusal.
             std::ofstream(c) << "nameserver 192.0.2.1\n";
             ::chmod(c.c_str(), 0644);
             // A failure here leaves only the lambda; the loop goes on and reports its own result.
             ASSERT_EQ(::chown(c.c_str(), 65534, 65534), 0);
         }},
        {"a link to root's file",
         [](const std::string& c) {
             // The target would be accepted under its own name, so the refusal must come from the
             // link.
             std::ofstream(c + ".real") << "nameserver 192.0.2.1\n";
             ::chmod((c + ".real").c_str(), 0644);
             std::filesystem::create_symlink(c + ".real", c);
         }},
        {"a folder", [](const std::string& c) { std::filesystem::create_directory(c); }},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        b.make(conf);
        EXPECT_THROW(QD::Lab::openResolvConfBeside(program), std::runtime_error);
        // Removes a link itself, not its target, and an empty folder as well, so the path is free
        // for the next case. The link's target goes with the whole directory at the end.
        std::filesystem::remove(conf);
    }
    std::filesystem::remove_all(directory);
}

}  // namespace
