// The DNS proxy where the test needs namespaces of its own (root): IPv6 on both sides in a network
// namespace, and the system's resolver configuration replaced in a mount namespace.

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dnsproxytestutil.h"
#include "testdnsserver.h"
#include "testnamespace.h"
#include "tindrel/engine/dnsproxy.h"

namespace QD {
namespace {

using namespace DNSProxyTesting;

// Runs the proxy against addresses and resolver files that exist for one test alone. The IPv6 test
// makes its server, proxy and clients on a thread inside a network namespace and then uses them
// from the test's own thread, because a socket stays in the namespace where it was made. The other
// tests lay files over the resolver configuration for one short-lived thread and carry the result,
// an address or a finished proxy, out through captured variables. The proxy handles datagrams
// while the stepped loop runs, so each exchange is a send followed by a receive that turns the
// loop.
constexpr const char* kZone = R"(
a.test. 60 IN A 10.0.0.1
b.test. 60 IN A 10.0.0.2
)";

TEST(DNSProxyNetns, IPv6ClientsWithCollidingIdsThroughAnIPv6Upstream) {
    Testing::TestNamespace ns;
    // The proxy listens on fd00::53 and the server on fd00::35; both must be on the interface
    // before the sockets below can bind to them.
    const auto added = ns.run("ip addr add fd00::53/128 dev lo && ip addr add fd00::35/128 dev lo");
    ASSERT_EQ(added.status, 0) << added.output;

    SteppedLoop stepped;
    // Members are destroyed from last to first, so the proxy would go before its server; the loop
    // was declared earlier and outlives both.
    struct Setup {
        std::unique_ptr<QD::Test::TestDNSServer> server;
        std::unique_ptr<DNSProxy> proxy;
        std::unique_ptr<UdpEndpoint> one;
        std::unique_ptr<UdpEndpoint> two;
    };
    // Sockets and the server's process belong to the namespace of the thread that makes them.
    Setup setup = ns.inside([&] {
        Setup s;
        s.server = std::make_unique<QD::Test::TestDNSServer>(kZone, "fd00::35");
        s.proxy = std::make_unique<DNSProxy>(IPv6Address("fd00::53"), IPv6Address("fd00::35"), false, stepped.loop);
        s.one = std::make_unique<UdpEndpoint>("::1");
        s.two = std::make_unique<UdpEndpoint>("fd00::35");
        return s;
    });

    // The ids are equal on purpose: the replies can reach the right clients only if the proxy
    // keeps each sender apart, and the differing names make a swap visible in the address.
    setup.one->sendTo("fd00::53", 53, dnsQuery(0x5151, "a.test"));
    setup.two->sendTo("fd00::53", 53, dnsQuery(0x5151, "b.test"));
    const auto first = stepped.receive(*setup.one);
    const auto second = stepped.receive(*setup.two);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(idOf(*first), 0x5151);
    EXPECT_EQ(lastAddressOf(*first), "10.0.0.1");
    EXPECT_EQ(idOf(*second), 0x5151);
    EXPECT_EQ(lastAddressOf(*second), "10.0.0.2");
    setup.proxy.reset();
}

// Runs `f` on a thread with a mount namespace of its own, in which /etc/resolv.conf holds `system`
// and /run/systemd/resolve/resolv.conf holds `stub` (or does not exist).
template <typename F>
void withResolverFiles(const std::string& system, const std::optional<std::string>& stub, F&& f) {
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char pattern[] = "/tmp/tindrel-resolv-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path dir = pattern;
    std::ofstream(dir / "resolv.conf") << system;

    std::string failure;
    // unshare changes the calling thread, so the replaced files vanish for the rest of the process
    // when this thread ends.
    std::thread isolated([&] {
        if (::unshare(CLONE_NEWNS) != 0) {
            failure = "unshare: " + Socket::errorString(errno);
            return;
        }
        // Propagation is switched off first, or the later mounts could spread to the system's own
        // mount namespace where "/" is shared. The empty tmpfs hides a stub file that the machine
        // itself may have.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount((dir / "resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0 ||
            ::mount("tmpfs", "/run", "tmpfs", 0, "size=1m") != 0) {
            failure = "mount: " + Socket::errorString(errno);
            return;
        }
        if (stub) {
            std::filesystem::create_directories("/run/systemd/resolve");
            std::ofstream("/run/systemd/resolve/resolv.conf") << *stub;
        }
        // An exception that leaves `f` would end the whole process, since it runs at the top of a
        // thread.
        f();
    });
    // Joining comes first: `failure` and whatever `f` captured are read only after the thread has
    // finished with them.
    isolated.join();
    std::filesystem::remove_all(dir);
    ASSERT_EQ(failure, "");
}

TEST(DNSProxyNetns, TheSystemConfigurationAndTheLocalStubResolver) {
    struct Case {
        const char* name;
        std::string system;
        std::optional<std::string> stub;
        DNSProxy::Address expected;
    };
    const std::vector<Case> cases{
        {"the system's first server", "nameserver 192.0.2.44\nnameserver 127.0.0.53\n", std::nullopt,
         IPv4Address("192.0.2.44")},
        {"the stub's first upstream", "nameserver 127.0.0.53\n", "nameserver 2001:db8::53\nnameserver 192.0.2.1\n",
         IPv6Address("2001:db8::53")},
        {"a stub that names itself is taken as it is", "nameserver 127.0.0.53\n", "nameserver 127.0.0.53\n",
         IPv4Address("127.0.0.53")},
        {"a stub without its file: the local name server", "nameserver 127.0.0.53\n", std::nullopt,
         IPv4Address("127.0.0.1")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Stays empty when the mounts fail and the lambda does not run, which the assertion below
        // catches.
        std::optional<DNSProxy::Address> found;
        withResolverFiles(c.system, c.stub, [&] { found = DNSProxy::getSystemServer(); });
        ASSERT_TRUE(found);
        EXPECT_EQ(*found, c.expected);
    }
}

TEST(DNSProxyNetns, AProxyWithoutUpstreamForwardsToTheSystemServer) {
    SteppedLoop stepped;
    std::unique_ptr<UdpEndpoint> upstream;
    std::string upstream_address;
    for (int attempt = 0; attempt < 20 && !upstream; ++attempt) {
        upstream_address = randomLoopback();
        upstream = std::make_unique<UdpEndpoint>(upstream_address, 53);
        if (!upstream->bound()) {
            upstream.reset();
        }
    }
    ASSERT_TRUE(upstream);

    std::unique_ptr<DNSProxy> proxy;
    std::string local;
    // The proxy has to be built in here, where the replaced files are visible. Only mounts are
    // separate on this thread, so its sockets work with the endpoints made outside.
    withResolverFiles("nameserver 127.0.0.53\n", "nameserver " + upstream_address + "\n", [&] {
        for (int attempt = 0; attempt < 20 && !proxy; ++attempt) {
            local = randomLoopback();
            try {
                proxy = std::make_unique<DNSProxy>(IPv4Address(local), std::nullopt, false, stepped.loop);
            } catch (const std::runtime_error&) {
            }
        }
    });
    ASSERT_TRUE(proxy);
    // The replaced files are out of reach by now, so this address was settled while the proxy was
    // constructed.
    EXPECT_EQ(proxy->upstreamAddress(), DNSProxy::Address(IPv4Address(upstream_address)));

    UdpEndpoint client("127.0.0.1");
    client.sendTo(local, 53, dnsQuery(0x6161, "system.test"));
    const auto query = stepped.receive(*upstream);
    ASSERT_TRUE(query);
    EXPECT_EQ(questionOf(*query), "system.test");
    upstream->reply(asReply(*query));
    const auto reply = stepped.receive(client);
    ASSERT_TRUE(reply);
    EXPECT_EQ(idOf(*reply), 0x6161);
}

}  // namespace
}  // namespace QD
