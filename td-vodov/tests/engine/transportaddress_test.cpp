/*
 * Checks that a transport address survives the trip from text to value to printed text and socket
 * address, and that bad text is refused with the right error. A table drives the accepted forms
 * through one parameterized test, including text that quietly becomes the null address. Separate
 * tests cover text that throws, where both the exception type and its message are part of the
 * expectation. The rest builds addresses directly and checks conversion to sockaddr, equality and
 * hashing.
 */
#include <arpa/inet.h>

#include <stdexcept>
#include <string>
#include <unordered_set>
#include <variant>

#include <gtest/gtest.h>

#include "tindrel/engine/transportaddress.h"

namespace {

using QD::IPv4Address;
using QD::IPv6Address;
using QD::TransportAddress;

struct ParseCase {
    const char* text;
    std::uint32_t kind;
    // Read only for the IPv4 and IPv6 kinds, so null rows can leave it as nullptr.
    const char* address;  // text of the expected address, unused for the null address
    std::uint16_t port;
    const char* printed;
};

class TransportAddressParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(TransportAddressParse, ParsesAndPrints) {
    const ParseCase& c = GetParam();
    const TransportAddress parsed{std::string_view(c.text)};
    EXPECT_EQ(parsed.kind, c.kind);
    EXPECT_EQ(parsed.port, c.port);
    if (c.kind == TransportAddress::kIPv4) {
        // std::get throws when the variant holds the other alternative, so this also proves that
        // the kind and the stored address agree.
        EXPECT_EQ(std::get<IPv4Address>(parsed.address), IPv4Address(c.address));
    } else if (c.kind == TransportAddress::kIPv6) {
        EXPECT_EQ(std::get<IPv6Address>(parsed.address), IPv6Address(c.address));
    } else {
        EXPECT_EQ(parsed, TransportAddress());
    }
    EXPECT_EQ(parsed.toString(), c.printed);
    EXPECT_EQ(fmt::format("[{}]", parsed), std::string("[") + c.printed + "]");
}

// Printed IPv6 text drops the brackets and writes all eight groups in full, so the port follows
// like a ninth group and the output differs from the input. Port conversion stops at the first
// character that is no digit: "80abc" gives 80 and "0x10" gives 0.
INSTANTIATE_TEST_SUITE_P(
    Table, TransportAddressParse,
    ::testing::Values(
        ParseCase{"10.1.2.3:4500", 1, "10.1.2.3", 4500, "10.1.2.3:4500"},
        ParseCase{"[fd00::1]:4500", 2, "fd00::1", 4500,
                  "fd00:0000:0000:0000:0000:0000:0000:0001:4500"},
        ParseCase{"[::ffff:1.2.3.4]:1", 2, "::ffff:1.2.3.4", 1,
                  "0000:0000:0000:0000:0000:ffff:0102:0304:1"},
        // The port as the integer conversion reads it.
        ParseCase{"10.1.2.3:65535", 1, "10.1.2.3", 65535, "10.1.2.3:65535"},
        ParseCase{"10.1.2.3:0", 1, "10.1.2.3", 0, "10.1.2.3:0"},
        ParseCase{"10.1.2.3: 80", 1, "10.1.2.3", 80, "10.1.2.3:80"},
        ParseCase{"10.1.2.3:+80", 1, "10.1.2.3", 80, "10.1.2.3:80"},
        ParseCase{"10.1.2.3:80abc", 1, "10.1.2.3", 80, "10.1.2.3:80"},
        ParseCase{"[fd00::1]:0x10", 2, "fd00::1", 0, "fd00:0000:0000:0000:0000:0000:0000:0001:0"},
        // Anything that is neither form is the null address.
        ParseCase{"", 0, nullptr, 0, "<Null>"},
        ParseCase{"host.example:80", 0, nullptr, 0, "<Null>"},
        ParseCase{"1234:80", 0, nullptr, 0, "<Null>"},
        ParseCase{"[", 0, nullptr, 0, "<Null>"},
        ParseCase{"::1:80", 0, nullptr, 0, "<Null>"},
        ParseCase{" 10.1.2.3:80", 0, nullptr, 0, "<Null>"},
        ParseCase{"\xc3\xa9.1.2.3:80", 0, nullptr, 0, "<Null>"}));

// The text of the error of type E that parsing `text` throws (another type fails the test).
template <typename E>
std::string parseError(const char* text) {
    // std::invalid_argument and std::out_of_range are siblings under std::logic_error, so catching
    // one never hides the other. ADD_FAILURE does not stop the test, hence the empty return, which
    // then fails the caller's comparison too.
    try {
        TransportAddress{std::string_view(text)};
    } catch (const E& e) {
        return e.what();
    }
    ADD_FAILURE() << "no exception for " << text;
    return {};
}

TEST(TransportAddress, MissingPortSeparatorThrowsInvalidArgument) {
    for (const char* text : {"10.1.2.3", "[fd00::1]", "[fd00::1]4500", "10.1.2.3/80"}) {
        EXPECT_EQ(parseError<std::invalid_argument>(text), "Unable to parse address string") << text;
    }
}

TEST(TransportAddress, MalformedPartsThrowTheirOwnErrors) {
    // The message quotes "10.1.2" without ":5", so the port is split off before the address is
    // parsed. A bad IPv6 address throws runtime_error instead of invalid_argument.
    EXPECT_EQ(parseError<std::invalid_argument>("10.1.2:5"), "Unable to parse octet string 10.1.2");
    EXPECT_EQ(parseError<std::invalid_argument>("10.1.2.256:5"), "Unable to parse octet string 10.1.2.256");
    EXPECT_EQ(parseError<std::runtime_error>("[fd00::g]:5"), "IPv6Address: failed to parse string");
}

// A port that is no number, or a number that is no port, is refused with an error that names the
// port and not the text: never cut to 16 bits.
TEST(TransportAddress, PortsOutsideTheRangeAreRefused) {
    for (const char* text : {"10.1.2.3:", "10.1.2.3:port", "[::1]:", "[::1]:-"}) {
        EXPECT_EQ(parseError<std::invalid_argument>(text), "port must be a number") << text;
    }
    // Several of these would look valid if cut to 16 bits: 65536 would become 0, 70000 would
    // become 4464, and 4294967376, which is 2^32 + 80, would become 80. The row of nines does not
    // even fit 64 bits.
    for (const char* text : {"10.1.2.3:65536", "10.1.2.3:70000", "10.1.2.3:-1", "10.1.2.3:4294967376",
                             "10.1.2.3:99999999999999999999999", "[fd00::1]:65536", "[fd00::1]:-65535"}) {
        EXPECT_EQ(parseError<std::out_of_range>(text), "port must be a whole number from 0 to 65535") << text;
    }
}

TEST(TransportAddress, DefaultIsNullAndUnknownKindPrintsEmpty) {
    const TransportAddress null;
    EXPECT_TRUE(null.isNull());
    EXPECT_EQ(std::get<IPv4Address>(null.address), IPv4Address("0.0.0.0"));
    EXPECT_EQ(null.port, 0);
    TransportAddress odd;
    // The kind is a field apart from the variant and can be set to a value that matches no form;
    // printing then yields empty text, not "<Null>".
    odd.kind = 7;
    EXPECT_EQ(odd.toString(), "");
}

TEST(TransportAddress, ToSockAddr) {
    const TransportAddress v4(IPv4Address("10.1.2.3"), 4500);
    const auto plain = v4.toSockAddr(false);
    ASSERT_TRUE(std::holds_alternative<sockaddr_in>(plain));
    const sockaddr_in& sin = std::get<sockaddr_in>(plain);
    EXPECT_EQ(sin.sin_family, AF_INET);
    EXPECT_EQ(ntohs(sin.sin_port), 4500);
    EXPECT_EQ(ntohl(sin.sin_addr.s_addr), 0x0a010203u);

    // With mapping on, an IPv4 address comes out as sockaddr_in6 in the ::ffff:a.b.c.d form, the
    // shape an AF_INET6 socket takes.
    const auto mapped = v4.toSockAddr(true);
    ASSERT_TRUE(std::holds_alternative<sockaddr_in6>(mapped));
    const sockaddr_in6& m = std::get<sockaddr_in6>(mapped);
    EXPECT_EQ(m.sin6_family, AF_INET6);
    EXPECT_EQ(ntohs(m.sin6_port), 4500);
    EXPECT_EQ(IPv6Address(m.sin6_addr.s6_addr), IPv6Address("::ffff:10.1.2.3"));

    const TransportAddress v6(IPv6Address("fd00::1"), 53);
    // The mapping flag makes no difference to an address that is already IPv6.
    for (bool mapping : {false, true}) {
        const auto sa = v6.toSockAddr(mapping);
        ASSERT_TRUE(std::holds_alternative<sockaddr_in6>(sa));
        const sockaddr_in6& s6 = std::get<sockaddr_in6>(sa);
        EXPECT_EQ(ntohs(s6.sin6_port), 53);
        EXPECT_EQ(s6.sin6_flowinfo, 0u);
        EXPECT_EQ(s6.sin6_scope_id, 0u);
        EXPECT_EQ(IPv6Address(s6.sin6_addr.s6_addr), IPv6Address("fd00::1"));
    }

    try {
        // The null address has no socket form and throws, whereas printing it works.
        TransportAddress().toSockAddr(false);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unsupported destination address");
    }
}

TEST(TransportAddress, CompareAndHash) {
    const TransportAddress a(IPv4Address("10.1.2.3"), 4500);
    const TransportAddress differentPort(IPv4Address("10.1.2.3"), 4501);
    const TransportAddress differentAddress(IPv4Address("10.1.2.4"), 4500);
    // The IPv4-mapped form of the same address is another transport address.
    const TransportAddress v6(IPv6Address("::ffff:10.1.2.3"), 4500);
    EXPECT_EQ(a, TransportAddress(std::string_view("10.1.2.3:4500")));
    EXPECT_NE(a, differentPort);
    EXPECT_NE(a, differentAddress);
    EXPECT_NE(a, v6);
    EXPECT_NE(TransportAddress(), TransportAddress(IPv4Address("0.0.0.0"), 0));

    // Equal values must hash alike however they were built. Different hashes for unequal values
    // are not demanded, since collisions are legal.
    EXPECT_EQ(std::hash<TransportAddress>{}(a),
              std::hash<TransportAddress>{}(TransportAddress(std::string_view("10.1.2.3:4500"))));
    // Five entries with `a` given twice leave four.
    std::unordered_set<TransportAddress> set{a, differentPort, differentAddress, v6, a};
    EXPECT_EQ(set.size(), 4u);
    EXPECT_EQ(set.count(TransportAddress(IPv4Address("10.1.2.3"), 4501)), 1u);
}

}  // namespace
