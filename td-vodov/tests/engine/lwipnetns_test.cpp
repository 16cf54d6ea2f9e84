// The kernel's TCP as the far end: a network namespace of the test's own with a TUN device whose
// packets are carried to and from the userspace stack by a small pump in the test. Needs root.

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testkit/lwiptestkit.h"
#include "qd/socket.h"
#include "tindrel/engine/lwipinterface.h"
#include "tindrel/engine/lwiptcpconnection.h"

namespace QD {
namespace {

using namespace std::chrono_literals;

// Both addresses lie in the /64 that KernelPeer puts on the TUN device, so the kernel treats the
// stack's address as on-link and sends its replies there without a further route.
const IPv6Address kStackAddress{"fc11:2233:4455:6677::1"};
const IPv6Address kKernelAddress{"fc11:2233:4455:6677::2"};
constexpr std::uint16_t kKernelPort = 9000;

// Blocks until the shell command ends; zero means success.
int run(const std::string& command) { return std::system(command.c_str()); }

// A namespace with one TUN device and a listening kernel socket inside it; everything is removed
// on destruction.
class KernelPeer {
public:
    // Throws nothing on failure: ready_ stays false and the test checks it. The process id keeps
    // concurrent runs apart, and the first command clears a namespace left under the same name.
    KernelPeer() : name_("tdlwip" + std::to_string(::getpid())) {
        run("ip netns del " + name_ + " 2>/dev/null");
        if (run("ip netns add " + name_) != 0) {
            return;
        }
        // Device and socket are made by a thread that has entered the namespace.
        std::thread inside([this] {
            const int ns = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
            // setns moves only the calling thread, so the test's own thread stays in its
            // namespace. What is opened here remains tied to the new one and can be used from any
            // thread.
            if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
                return;
            }
            ::close(ns);
            tun_ = Socket(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
            ifreq request{};
            // Without IFF_NO_PI each packet would carry a four-byte prefix, and the pump's look at
            // the first byte would not find the IP version.
            request.ifr_flags = IFF_TUN | IFF_NO_PI;
            std::strncpy(request.ifr_name, "tdlwip0", IFNAMSIZ - 1);
            if (!tun_.valid() || ::ioctl(tun_.fd(), TUNSETIFF, &request) != 0) {
                tun_.close();
                return;
            }
            listener_ = Socket(AF_INET6, SOCK_STREAM, 0);
            const int one = 1;
            ::setsockopt(listener_.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
            sockaddr_in6 any{};
            any.sin6_family = AF_INET6;
            any.sin6_port = htons(kKernelPort);
            if (::bind(listener_.fd(), reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0 ||
                ::listen(listener_.fd(), 1) != 0) {
                listener_.close();
            }
        });
        // The descriptors are written by that thread, and the device must exist before it can be
        // configured.
        inside.join();
        const std::string in = "ip -n " + name_ + " ";
        // nodad makes the address usable at once; otherwise duplicate address detection would hold
        // it back for a while.
        ready_ = tun_.valid() && listener_.valid() &&
                 run(in + "link set tdlwip0 mtu 1280 up") == 0 &&
                 run(in + "addr add " + kKernelAddress.toString() + "/64 dev tdlwip0 nodad") == 0;
    }

    ~KernelPeer() {
        // The TUN device is not persistent, so it disappears with its descriptor.
        listener_.close();
        tun_.close();
        run("ip netns del " + name_ + " 2>/dev/null");
    }

    bool ready() const { return ready_; }
    int tun() const { return tun_.fd(); }
    int listener() const { return listener_.fd(); }

private:
    std::string name_;
    Socket tun_;
    Socket listener_;
    bool ready_ = false;
};

// Carries packets between the TUN device and the interface, as the control tunnel does between
// peers and the interface.
class TunPump {
public:
    // Each write to the device is one packet. A failed write simply loses it, and TCP sends it
    // again. The handler is in place before the reader starts, so answers to the first packets
    // already have a way out.
    TunPump(LWIPInterface& iface, int tun) : iface_(iface), tun_(tun) {
        iface_.setIPv6Handler([tun](PacketBuffer&& packet) {
            [[maybe_unused]] const ssize_t n = ::write(tun, packet.data(), packet.length());
        });
        reader_ = std::thread([this] { read(); });
    }
    // The reader notices the flag within about 50 ms. The handler is removed so that nothing
    // writes to the descriptor later; the pump must therefore go before both the interface and the
    // KernelPeer.
    ~TunPump() {
        stop_ = true;
        reader_.join();
        iface_.setIPv6Handler(nullptr);
    }

private:
    void read() {
        std::uint8_t buffer[2048];
        while (!stop_) {
            pollfd p{tun_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            const ssize_t n = ::read(tun_, buffer, sizeof(buffer));
            // The high half of the first byte is the IP version: 0x60 gives 6 and passes, 0x45
            // gives 4 and is skipped.
            if (n > 0 && (buffer[0] >> 4) == 6) {
                iface_.input(PacketBuffer(buffer, static_cast<std::size_t>(n), [](std::uint8_t*) {}));
            }
        }
    }

    LWIPInterface& iface_;
    int tun_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

TEST(LWIPKernelPeer, ConnectionCarriesLargeTransfersBothWaysThroughATun) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    KernelPeer kernel;
    ASSERT_TRUE(kernel.ready());
    LWIPInterface iface;
    iface.addIPv6Address(kStackAddress);
    TunPump pump(iface, kernel.tun());

    std::optional<Socket> user;
    int calls = 0;
    // The callback gets the user's end of the connection, or nothing if connecting failed.
    LWIPTCPConnection connection(kKernelAddress, kKernelPort, [&](std::optional<Socket> s) {
        ++calls;
        user = std::move(s);
    });
    ASSERT_TRUE(TestKit::runLoopUntil([&] { return calls > 0; }));
    ASSERT_TRUE(user.has_value());

    Socket accepted;
    std::string up_received;
    // Different seeds, so data that ended up in the wrong direction would not compare equal.
    const std::string up = TestKit::pattern(1'300'000, 20);
    const std::string down = TestKit::pattern(1'300'000, 21);
    std::string down_received;
    std::atomic<bool> done{false};
    // These flags are plain because they are read only after the joins; `done` is atomic because
    // the loop polls it meanwhile.
    bool kernel_wrote = false;
    bool kernel_read = false;
    bool user_wrote = false;
    bool user_read = false;
    std::thread kernel_side([&] {
        pollfd p{kernel.listener(), POLLIN, 0};
        // The time limit keeps this thread from waiting forever for a connection; its flags then
        // stay false.
        if (::poll(&p, 1, 10000) != 1) {
            return;
        }
        accepted = Socket(::accept(kernel.listener(), nullptr, nullptr));
        // Each side reads and writes at once. If both only wrote, the buffers would fill in both
        // directions and neither would go on. The shutdown is what lets the far reader reach its
        // end.
        std::thread writer([&] {
            kernel_wrote = TestKit::writeAll(accepted.fd(), down) && ::shutdown(accepted.fd(), SHUT_WR) == 0;
        });
        kernel_read = TestKit::readToEnd(accepted.fd(), up_received);
        writer.join();
    });
    std::thread user_side([&] {
        std::thread reader([&] { user_read = TestKit::readToEnd(user->fd(), down_received); });
        user_wrote = TestKit::writeAll(user->fd(), up) && ::shutdown(user->fd(), SHUT_WR) == 0;
        reader.join();
        done = true;
    });
    // The loop has to keep running here, since the connection moves its data from it.
    TestKit::runLoopUntil([&] { return done.load(); }, 60s);
    user_side.join();
    kernel_side.join();

    EXPECT_TRUE(user_wrote && user_read);
    EXPECT_TRUE(kernel_wrote && kernel_read);
    EXPECT_EQ(up_received.size(), up.size());
    // Compared as a boolean so that a mismatch does not print over a million bytes; the sizes
    // above give the readable hint.
    EXPECT_TRUE(up_received == up);
    EXPECT_EQ(down_received.size(), down.size());
    EXPECT_TRUE(down_received == down);
}

}  // namespace
}  // namespace QD
