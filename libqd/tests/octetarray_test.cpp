/*
 * Checks the fixed-size byte arrays behind IPv4, MAC and node addresses, along with IPv6 addresses
 * and both prefix types. Most tests go from text to bytes and back to text, so one comparison
 * covers parser and printer together, and rejected input is checked by its exact exception
 * message. Other tests cover the per-process hash seed, which needs a second process, and the
 * wiping of secret arrays, which needs storage that outlives the object.
 */
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qd/ipv4prefix.h"
#include "qd/ipv6address.h"
#include "qd/ipv6prefix.h"
#include "qd/octetarray.h"

namespace {

using QD::IPv4Address;
using QD::MacAddress;
using QD::Protocol::NodeId;

// An empty type used as a template argument, which makes SecretKey a type of its own, distinct
// from arrays with another tag.
struct SecretTag {};
using SecretKey = QD::OctetArray<SecretTag, 32, 0, true, true>;

// Turns a rejection into nullopt, so that a table row can state either outcome as one value. Only
// std::invalid_argument is caught; another exception type escapes and fails the test.
template <typename T>
std::optional<std::string> parsePrint(const std::string& text) {
    try {
        return T(text).toString();
    } catch (const std::invalid_argument& e) {
        // The message ends with the input itself, so for empty input it ends in the blank after
        // "string".
        EXPECT_EQ(std::string(e.what()), "Unable to parse octet string " + text);
        return std::nullopt;
    }
}

struct ParseCase {
    const char* type;
    std::string text;
    std::optional<std::string> printed;  // nullopt: rejected
};

// IPv4 parts are decimal whatever their leading zeros: "010" gives 10, not the octal 8. Signs and
// blanks are refused there, while the node form lets them through: the pair "-1" becomes -1,
// stored as the byte ff.
TEST(OctetArray, ParsePrintTable) {
    const ParseCase cases[] = {
        {"ipv4", "0.0.0.0", "0.0.0.0"},
        {"ipv4", "255.255.255.255", "255.255.255.255"},
        {"ipv4", "10.0.0.1", "10.0.0.1"},
        {"ipv4", "0000000001.2.3.4", "1.2.3.4"},
        {"ipv4", "010.000.000.001", "10.0.0.1"},
        {"ipv4", "256.0.0.1", std::nullopt},
        {"ipv4", "1..2.3", std::nullopt},
        {"ipv4", ".1.2.3", std::nullopt},
        {"ipv4", "1.2.3.", std::nullopt},
        {"ipv4", "1.2.3", std::nullopt},
        {"ipv4", "1.2.3.4.5", std::nullopt},
        {"ipv4", "+1.2.3.4", std::nullopt},
        {"ipv4", "1.2.3. 4", std::nullopt},
        {"ipv4", "1.2.3.4 ", std::nullopt},
        {"ipv4", "", std::nullopt},
        {"node", "0123456789abcdef", "0123456789abcdef"},
        {"node", "0123456789ABCDEF", "0123456789abcdef"},
        {"node", "0123456789abcde", std::nullopt},
        {"node", "0123456789abcdef0", std::nullopt},
        {"node", "0123456789abcdeg", std::nullopt},
        {"node", "0x23456789abcdef", std::nullopt},
        // strtol on a pair takes a blank or a sign before one digit; that tolerance is kept.
        {"node", " 123456789abcdef", "0123456789abcdef"},
        {"node", "+123456789abcdef", "0123456789abcdef"},
        {"node", "-123456789abcdef", "ff23456789abcdef"},
        {"mac", "ff:ff:ff:ff:ff:ff", "ff:ff:ff:ff:ff:ff"},
        {"mac", "00:1A:2b:3c:4d:5e", "00:1a:2b:3c:4d:5e"},
        {"mac", "ff-ff-ff-ff-ff-ff", std::nullopt},
        {"mac", "ffff:ff:ff:ff:ff", std::nullopt},
    };
    for (const auto& c : cases) {
        // The quotes make leading and trailing blanks visible in a failure message.
        SCOPED_TRACE(std::string(c.type) + " '" + c.text + "'");
        std::optional<std::string> printed;
        if (std::string(c.type) == "ipv4") {
            printed = parsePrint<IPv4Address>(c.text);
        } else if (std::string(c.type) == "node") {
            printed = parsePrint<NodeId>(c.text);
        } else {
            // Every type name other than "ipv4" and "node" lands here, so a new kind of row needs
            // its own branch above.
            printed = parsePrint<MacAddress>(c.text);
        }
        // Comparing the optionals covers both directions: a wrongly accepted text and a wrongly
        // refused one each differ from the expected value.
        EXPECT_EQ(printed, c.printed);
    }
}

TEST(OctetArray, BytesAndConstants) {
    EXPECT_TRUE(QD::kIPv4NullAddress.isZero());
    for (auto b : QD::kIPv4LimitedBroadcast) {
        EXPECT_EQ(b, 0xff);
    }
    for (auto b : QD::kEthernetBroadcast) {
        EXPECT_EQ(b, 0xff);
    }
    const std::uint8_t raw[4] = {10, 0, 0, 1};
    IPv4Address address(raw);
    EXPECT_EQ(address.toString(), "10.0.0.1");
    EXPECT_EQ(fmt::format("{} {:>20}", address, NodeId("00000000000000ff")), "10.0.0.1 00000000000000ff");
    EXPECT_FALSE(address.isZero());
    EXPECT_EQ(address, IPv4Address("10.0.0.1"));
    EXPECT_FALSE(address == IPv4Address("10.0.0.2"));
}

TEST(OctetArray, RoundTripsEveryByteValue) {
    for (int v = 0; v < 256; ++v) {
        // v and 255 - v put each value at two positions with different neighbours, so swapped or
        // dropped digits show up; the small constants need a leading zero in hex.
        const std::uint8_t raw[8] = {std::uint8_t(v), std::uint8_t(255 - v), 0, 1, 2, 3, std::uint8_t(v), 9};
        NodeId id(raw);
        EXPECT_EQ(NodeId(id.toString()), id);
        const std::uint8_t raw4[4] = {std::uint8_t(v), 0, std::uint8_t(v), 255};
        IPv4Address address(raw4);
        EXPECT_EQ(IPv4Address(address.toString()), address);
    }
}

TEST(OctetArray, HashIsStableInProcessAndSeededPerProcess) {
    const NodeId id("0123456789abcdef");
    const auto hash = std::hash<NodeId>{}(id);
    // Equal bytes must hash equally within a process, or lookups in unordered containers would
    // miss; the next check changes only the last bit of the last byte.
    EXPECT_EQ(hash, std::hash<NodeId>{}(NodeId("0123456789abcdef")));
    EXPECT_NE(hash, std::hash<NodeId>{}(NodeId("0123456789abcdee")));


    // The "threadsafe" death-test style re-executes this binary, so the child draws its own seed.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The final 0 means "do not overwrite". The child runs this test from its start and reaches
    // this line with its own hash, but the inherited variable stays, so the comparison below is
    // between two processes.
    setenv("QD_PARENT_HASH", std::to_string(hash).c_str(), 0);  // the child keeps the parent's
    // The child exits with 0 when the hashes differ and 1 when they match, so a fixed seed fails
    // the expectation. _Exit ends it without running static destructors or exit handlers.
    EXPECT_EXIT(
        {
            const auto childHash = std::hash<NodeId>{}(NodeId("0123456789abcdef"));
            std::_Exit(std::to_string(childHash) != std::getenv("QD_PARENT_HASH") ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(OctetArray, SecretArrayWipesItsBytes) {
    // The object is built in a local buffer so that its bytes can still be looked at after the
    // destructor has run.
    alignas(SecretKey) unsigned char storage[sizeof(SecretKey)];
    auto* key = new (storage) SecretKey();
    // Filling with a non-zero pattern first matters: the loop below could not tell a wipe from
    // bytes that were zero all along.
    std::memset(key->data(), 0xab, SecretKey::size());
    key->~SecretKey();
    for (unsigned char b : storage) {
        EXPECT_EQ(b, 0);
    }
    // Wiping needs a destructor that does work, while arrays without secrets should not pay for
    // one and stay trivially destructible.
    static_assert(std::is_trivially_destructible_v<NodeId>);
    static_assert(!std::is_trivially_destructible_v<SecretKey>);
}

TEST(OctetArray, ToHexString) {
    // Three single bytes have no padding, so the six digits cover the whole object, including the
    // leading zero of 00.
    struct Record {
        std::uint8_t a[3];
    } record{{0x00, 0xab, 0x10}};
    EXPECT_EQ(QD::toHexString(record), "00ab10");
}

TEST(IPv6, ParsePrintAndPrefix) {
    EXPECT_EQ(QD::IPv6Address("::").toString(), "0000:0000:0000:0000:0000:0000:0000:0000");
    EXPECT_EQ(QD::IPv6Address("fc00::1:ABCD").toString(), "fc00:0000:0000:0000:0000:0000:0001:abcd");
    EXPECT_EQ(QD::IPv6Address("::ffff:1.2.3.4").toString(), "0000:0000:0000:0000:0000:ffff:0102:0304");
    // Dotted IPv4 text is accepted only as the tail of an IPv6 address, as in the line above, and
    // not alone. Failures here are std::runtime_error, unlike the std::invalid_argument of the
    // octet arrays.
    for (const char* bad : {"[::1]", "1.2.3.4", "fc00::1::2", "", "fc00:: "}) {
        SCOPED_TRACE(bad);
        try {
            QD::IPv6Address address(bad);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "IPv6Address: failed to parse string");
        }
    }

    const auto& prefix = QD::Protocol::kControlTunnelPrefix;
    // fc12 and fcff lie inside and fd00 outside. Since fc and fd differ only in the last bit of
    // the first byte, that bit must be compared too.
    EXPECT_TRUE(prefix.contains(QD::IPv6Address("fc12:3456::1")));
    EXPECT_TRUE(prefix.contains(QD::IPv6Address("fcff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")));
    EXPECT_FALSE(prefix.contains(QD::IPv6Address("fd00::1")));
    EXPECT_FALSE(prefix.contains(QD::IPv6Address("ff02::1")));
    try {
        // Length 8 covers only the leading fc, so the final 1 is a host bit and the constructor
        // must refuse it. IPv4Prefix, tested below, keeps such bits instead.
        QD::IPv6Prefix invalid(QD::IPv6Address("fc00::1"), 8);
        ADD_FAILURE() << "accepted host bits";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "IPv6Prefix: invalid prefix");
    }

    QD::IPv6Prefix slash64(QD::IPv6Address("fc01:0203:0405:0607::"), 64);
    EXPECT_TRUE(slash64.contains(QD::IPv6Address("fc01:203:405:607:aaaa:bbbb:cccc:dddd")));
    // 607 and 608 differ in the fourth group, which ends at bit 64, so the address falls just
    // outside.
    EXPECT_FALSE(slash64.contains(QD::IPv6Address("fc01:203:405:608::1")));
    // Lengths 0 and 128 are the ends of the range: no bit is compared, so every address matches,
    // or all of them are, so only the address itself does.
    QD::IPv6Prefix all(QD::IPv6Address("::"), 0);
    EXPECT_TRUE(all.contains(QD::IPv6Address("2001:db8::1")));
    QD::IPv6Prefix host(QD::IPv6Address("fc00::1"), 128);
    EXPECT_TRUE(host.contains(QD::IPv6Address("fc00::1")));
    EXPECT_FALSE(host.contains(QD::IPv6Address("fc00::2")));
    EXPECT_EQ(fmt::format("{}", QD::IPv6Address("::1")), "0000:0000:0000:0000:0000:0000:0000:0001");
}

TEST(IPv4Prefix, MasksAndLengths) {
    struct Case {
        unsigned length;
        std::uint32_t mask;
    };
    // Length 0 is the delicate row, because shifting a 32-bit value by 32 - 0 = 32 bits is
    // undefined in C++. Length 31 leaves one host bit, hence the final e.
    for (const Case c : {Case{0, 0}, Case{1, 0x80000000u}, Case{16, 0xffff0000u}, Case{31, 0xfffffffeu},
                         Case{32, 0xffffffffu}}) {
        QD::IPv4Prefix prefix(QD::IPv4Address("10.1.2.3"), c.length);
        EXPECT_EQ(prefix.mask(), c.mask) << c.length;
        EXPECT_EQ(prefix.length(), c.length);
        EXPECT_EQ(prefix.address(), 0x0a010203u);  // host bits kept
    }
    EXPECT_EQ(QD::IPv4Prefix::fromHostOrder(0x0a010203u).toString(), "10.1.2.3");
}

}  // namespace
