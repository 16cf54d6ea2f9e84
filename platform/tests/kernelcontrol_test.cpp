/*
 * Exercises the registry that lets a plain socket answer as a kernel control socket: a descriptor
 * is registered under a control name and a framing, and lookups by descriptor then give its id,
 * the ids of other registered names and its framing words. The calls are static, so the
 * registrations are shared state and each test takes its own back with unregisterSocket.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "platform/kernelcontrol.h"
#include "qd/socket.h"

namespace {

using QD::Platform::KernelControl;

// Copies the word as it lies in memory, so a comparison shows the byte order a packet would carry
// whatever the host's endianness.
std::array<std::uint8_t, 4> bytesOf(std::uint32_t word) {
    std::array<std::uint8_t, 4> bytes;
    std::memcpy(bytes.data(), &word, 4);
    return bytes;
}

TEST(KernelControl, RegisteredSocketsAnswerAsControlSocketsAndOthersDoNot) {
    auto [tunnel, kernel] = QD::Socket::socketPair(SOCK_SEQPACKET);
    auto [other, otherPeer] = QD::Socket::socketPair(SOCK_SEQPACKET);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);

    // Being a socket is not enough: before registration the tunnel end gets the same empty answer
    // as a pipe or the invalid descriptor -1.
    EXPECT_FALSE(KernelControl::peerControlId(tunnel.fd()));
    EXPECT_FALSE(KernelControl::controlId(tunnel.fd(), KernelControl::kTunnelControlName));
    EXPECT_FALSE(KernelControl::peerControlId(pipeFds[0]));
    EXPECT_FALSE(KernelControl::peerControlId(-1));
    EXPECT_FALSE(KernelControl::isLinuxTun(tunnel.fd()));

    const auto tunnelId = KernelControl::registerSocket(tunnel.fd(), KernelControl::kTunnelControlName,
                                                        KernelControl::Framing::AddressFamily);
    const auto otherId = KernelControl::registerSocket(other.fd(), "com.example.other_control",
                                                       KernelControl::Framing::AddressFamily);
    EXPECT_NE(tunnelId, otherId);
    EXPECT_EQ(KernelControl::peerControlId(tunnel.fd()), tunnelId);
    EXPECT_EQ(KernelControl::peerControlId(other.fd()), otherId);
    // The name lookup works on any control socket and knows every registered name.
    EXPECT_EQ(KernelControl::controlId(other.fd(), KernelControl::kTunnelControlName), tunnelId);
    EXPECT_EQ(KernelControl::controlId(tunnel.fd(), "com.example.other_control"), otherId);
    EXPECT_FALSE(KernelControl::controlId(tunnel.fd(), "com.example.unknown"));
    // The name is registered by now, but the descriptor asked through must be a control socket
    // too.
    EXPECT_FALSE(KernelControl::controlId(pipeFds[0], KernelControl::kTunnelControlName));

    KernelControl::unregisterSocket(tunnel.fd());
    KernelControl::unregisterSocket(other.fd());
    EXPECT_FALSE(KernelControl::peerControlId(tunnel.fd()));
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

TEST(KernelControl, FramingWordsAreTheFamilyOrTheEthertypeInNetworkOrder) {
    using Bytes = std::array<std::uint8_t, 4>;
    const auto family = KernelControl::framingWords(KernelControl::Framing::AddressFamily);
    EXPECT_EQ(bytesOf(family.ipv4), (Bytes{0, 0, 0, 2}));
    // 0x1e is 30, whereas Linux's own AF_INET6 is 10, so the host's constant would not give this
    // word.
    EXPECT_EQ(bytesOf(family.ipv6), (Bytes{0, 0, 0, 0x1e}));
    const auto ethertype = KernelControl::framingWords(KernelControl::Framing::EtherType);
    EXPECT_EQ(bytesOf(ethertype.ipv4), (Bytes{0, 0, 0x08, 0x00}));
    EXPECT_EQ(bytesOf(ethertype.ipv6), (Bytes{0, 0, 0x86, 0xdd}));

    auto [tunnel, kernel] = QD::Socket::socketPair(SOCK_SEQPACKET);
    KernelControl::registerSocket(tunnel.fd(), KernelControl::kTunnelControlName, KernelControl::Framing::EtherType);
    // The IPv6 word tells the framings apart: a registration that lost its EtherType would give
    // 0x1e here.
    EXPECT_EQ(bytesOf(KernelControl::framingWords(tunnel.fd()).ipv6), (Bytes{0, 0, 0x86, 0xdd}));
    KernelControl::unregisterSocket(tunnel.fd());
}

}  // namespace
