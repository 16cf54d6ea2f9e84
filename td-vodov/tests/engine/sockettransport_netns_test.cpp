#include <sched.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "tindrel/engine/iothreadset.h"
#include "tindrel/engine/sockettransport.h"

namespace {

using QD::IPv4Address;

// In a network namespace of its own a thread has no route anywhere (not even loopback is up), so
// the transport finds no local address towards a destination.
TEST(SocketTransportNetns, NoRouteGivesTheNullAddress) {
    std::optional<IPv4Address> found;
    int unshareError = 0;
    std::thread isolated([&] {
        // The namespace belongs to this thread alone and goes away with it.
        if (::unshare(CLONE_NEWNET) != 0) {
            unshareError = errno;
            return;
        }
        auto threads = std::make_shared<QD::IOThreadSet>(1);
        QD::SocketTransport transport(threads, 0);
        found = transport.localIPv4Address(IPv4Address("10.1.2.3"));
    });
    isolated.join();
    if (unshareError == EPERM) {
        GTEST_SKIP() << "needs CAP_SYS_ADMIN";
    }
    ASSERT_EQ(unshareError, 0);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, IPv4Address("0.0.0.0"));
}

}  // namespace
