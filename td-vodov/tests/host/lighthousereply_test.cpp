// The lighthouse's reply: the head, the answer's entries and their destinations.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tindrel/host/lighthousereply.h"

namespace {

using QD::IPv4Address;
using QD::IPv6Address;
using QD::LighthouseReply;
using QD::TransportAddress;

// Exercises the reading of a lighthouse reply at three levels: parse() splits raw bytes into
// status and body, orchestrators() turns a JSON body into entries, and parseDestination() reads
// one address with its port. The helper entry() builds a well-formed JSON entry around a fixed key
// and signature, so a case can spoil one part and leave the others good. Nothing here verifies a
// signature: orchestrators() is given neither a network nor a key, and the repeated letters pass
// as long as their length and digits fit.
const std::string kKey(128, 'a');
const std::string kSignature(128, 'b');

std::string entry(const std::string& destination, const std::string& nodeId,
                  const std::string& extra = "") {
    // Doubled braces are fmt's escape for single ones. The extra text lands right before the
    // closing brace, so it has to bring its own leading comma.
    return fmt::format(R"({{"destination": "{}", "node_id": "{}", "public_key": "{}", "signature": "{}"{}}})",
                       destination, nodeId, kKey, kSignature, extra);
}

TEST(LighthouseReplyTest, HeadEndsAtTheFirstEmptyLine) {
    struct Case {
        const char* what;
        std::string reply;
        std::optional<std::uint32_t> status;  // empty: not an HTTP reply
        std::string body;
    };
    // A reply without a value for status must be refused by parse(). The wrapping case uses 2^32 +
    // 200 = 4294967496, which a 32-bit counter without an overflow check would take for 200. The
    // three-byte case is one byte shorter than the empty line that ends a head.
    const std::vector<Case> cases = {
        {"status and body", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{}", 200, "{}"},
        {"body up to the last byte, blank lines included", "HTTP/1.1 200 OK\r\n\r\na\r\n\r\nb", 200, "a\r\n\r\nb"},
        {"no body", "HTTP/1.1 404 Not Found\r\n\r\n", 404, ""},
        {"reason with spaces", "HTTP/1.0 503 Service Unavailable\r\n\r\n", 503, ""},
        {"nothing", "", std::nullopt, ""},
        {"three bytes", "\r\n\r", std::nullopt, ""},
        {"head without its empty line", "HTTP/1.1 200 OK\r\nServer: x\r\n", std::nullopt, ""},
        {"bare line feeds", "HTTP/1.1 200 OK\n\n{}", std::nullopt, ""},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", std::nullopt, ""},
        {"status line of two parts", "HTTP/1.1 200\r\n\r\n", std::nullopt, ""},
        {"status not a number", "HTTP/1.1 abc OK\r\n\r\n", std::nullopt, ""},
        {"status of four digits", "HTTP/1.1 2000 OK\r\n\r\n", std::nullopt, ""},
        {"status that wraps to 200", "HTTP/1.1 4294967496 OK\r\n\r\n", std::nullopt, ""},
        {"header without a colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n{}", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<LighthouseReply> reply = LighthouseReply::parse(c.reply);
        // Compared first and fatally, so that both optionals hold a value when they are read
        // below.
        ASSERT_EQ(reply.has_value(), c.status.has_value());
        if (reply) {
            EXPECT_EQ(reply->status(), *c.status);
            EXPECT_EQ(reply->body(), c.body);
        }
    }
}

TEST(LighthouseReplyTest, EntriesBecomeOrchestrators) {
    // The unknown members "extra" and "other" sit at both levels of the answer and must not
    // disturb the entries beside them.
    const std::string body = "{\"orchestrators\": [" + entry("192.0.2.7:51820", "a1b2c3d4e5f60718") +
                             ", " + entry("[2001:db8::1]:4500", "0000000000000002", R"(, "extra": [1, 2])") +
                             "], \"other\": true}";
    const std::vector<LighthouseReply::Entry> entries = LighthouseReply::orchestrators(body);
    ASSERT_EQ(entries.size(), 2u);
    const QD::NodeMeta& first = entries[0].orchestrator;
    EXPECT_EQ(first.id, QD::Protocol::NodeId("a1b2c3d4e5f60718"));
    EXPECT_EQ(first.public_key, QD::Crypto::Secp256R1::PublicKey(kKey));
    EXPECT_TRUE(first.is_orchestrator);
    EXPECT_TRUE(first.name.empty());
    EXPECT_EQ(first.transport_address, TransportAddress(IPv4Address("192.0.2.7"), 51820));
    EXPECT_EQ(entries[0].signature, QD::Crypto::Secp256R1::Signature(kSignature));
    EXPECT_EQ(entries[1].orchestrator.transport_address,
              TransportAddress(IPv6Address("2001:db8::1"), 4500));
    EXPECT_EQ(entries[1].orchestrator.transport_address.kind, TransportAddress::kIPv6);
}

TEST(LighthouseReplyTest, AnObjectOfEntriesCountsInTheOrderOfItsNames) {
    // Entry "b" is written first, yet "a" is expected first below: the names decide the order, not
    // the text.
    const std::string body = "{\"orchestrators\": {\"b\": " + entry("192.0.2.2:2", "0000000000000002") +
                             ", \"a\": " + entry("192.0.2.1:1", "0000000000000001") + "}}";
    const auto entries = LighthouseReply::orchestrators(body);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].orchestrator.id, QD::Protocol::NodeId("0000000000000001"));
    EXPECT_EQ(entries[1].orchestrator.id, QD::Protocol::NodeId("0000000000000002"));
}

TEST(LighthouseReplyTest, EmptyAnswersHaveNoEntries) {
    // The member has to be there, even if it is null; an object without it is refused in the next
    // test. The last body also has blanks around the object, which JSON allows.
    for (const char* body : {R"({"orchestrators": null})", R"({"orchestrators": []})",
                             R"({"orchestrators": {}})", R"( {"orchestrators":[]} )"}) {
        SCOPED_TRACE(body);
        EXPECT_TRUE(LighthouseReply::orchestrators(body).empty());
    }
}

TEST(LighthouseReplyTest, AnyUnreadablePartRejectsTheWholeAnswer) {
    // A good entry goes ahead of the broken one in the case of the second entry, which shows that
    // the entries already read are not returned.
    const std::string good = entry("192.0.2.7:51820", "a1b2c3d4e5f60718");
    const auto list = [](const std::string& items) { return "{\"orchestrators\": [" + items + "]}"; };
    // The cut at 60 characters falls inside the first entry, as the text before it takes 19 and
    // the entry more than 256. The short node id has 15 digits instead of 16, and the bad one has
    // 16 characters with a "z" at the end. Port 70000 lies above 65535.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"not JSON", "<html>busy</html>"},
        {"empty body", ""},
        {"cut short", list(good).substr(0, 60)},
        {"comment", "{\"orchestrators\": [] /* none */}"},
        {"trailing text", list(good) + " x"},
        {"no orchestrators member", R"({"nodes": []})"},
        {"top level is an array", "[" + good + "]"},
        {"orchestrators is a string", R"({"orchestrators": "none"})"},
        {"orchestrators is a number", R"({"orchestrators": 0})"},
        {"entry is not an object", list("\"x\"")},
        {"second entry without signature",
         list(good + R"(, {"destination": "192.0.2.8:1", "node_id": "0000000000000002", "public_key": ")" +
              kKey + "\"}")},
        {"node_id is a number", list(R"({"destination": "192.0.2.8:1", "node_id": 7, "public_key": ")" +
                                     kKey + "\", \"signature\": \"" + kSignature + "\"}")},
        {"destination is null", list(R"({"destination": null, "node_id": "0000000000000002", "public_key": ")" +
                                     kKey + "\", \"signature\": \"" + kSignature + "\"}")},
        {"short node id", list(entry("192.0.2.7:1", "a1b2c3d4e5f6071"))},
        {"node id not hex", list(entry("192.0.2.7:1", "a1b2c3d4e5f6071z"))},
        {"destination without port", list(entry("192.0.2.7", "a1b2c3d4e5f60718"))},
        {"destination is a name", list(entry("orchestrator.example:4500", "a1b2c3d4e5f60718"))},
        {"IPv6 without brackets", list(entry("2001:db8::1:4500", "a1b2c3d4e5f60718"))},
        {"destination port zero", list(entry("192.0.2.7:0", "a1b2c3d4e5f60718"))},
        {"destination port too large", list(entry("192.0.2.7:70000", "a1b2c3d4e5f60718"))},
        {"destination port with text", list(entry("192.0.2.7:80abc", "a1b2c3d4e5f60718"))},
        {"unspecified destination", list(entry("0.0.0.0:4500", "a1b2c3d4e5f60718"))},
        {"broadcast destination", list(entry("255.255.255.255:4500", "a1b2c3d4e5f60718"))},
        {"multicast IPv6 destination", list(entry("[ff02::1]:4500", "a1b2c3d4e5f60718"))},
    };
    for (const auto& [what, body] : cases) {
        SCOPED_TRACE(what);
        // Accepts any standard exception, because JSON errors and address errors are of different
        // types.
        EXPECT_THROW(LighthouseReply::orchestrators(body), std::exception);
    }
}

TEST(LighthouseReplyTest, DestinationsAreReadStrictly) {
    EXPECT_EQ(LighthouseReply::parseDestination("198.51.100.4:1"),
              TransportAddress(IPv4Address("198.51.100.4"), 1));
    // An IPv4-mapped address in brackets stays an IPv6 address, and 65535 is the highest port that
    // is taken.
    EXPECT_EQ(LighthouseReply::parseDestination("[::ffff:198.51.100.4]:65535"),
              TransportAddress(IPv6Address("::ffff:198.51.100.4"), 65535));
    // Each text breaks one rule: a missing address or port, an address with too few or too many
    // parts, an octet above 255, a blank before either part, or brackets around an IPv4 address.
    for (const char* text : {"", ":", "1.2.3.4:", "[2001:db8::1]", "[]:1", "[2001:db8::1]:", "1.2.3:4",
                             "1.2.3.4.5:6", "256.1.1.1:1", " 1.2.3.4:1", "1.2.3.4: 1", "[1.2.3.4]:1"}) {
        SCOPED_TRACE(text);
        // Written out instead of EXPECT_THROW so that the message can be compared too. An
        // exception of another type is not caught here and fails the test.
        try {
            LighthouseReply::parseDestination(text);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Unable to parse address string");
        }
    }
}

}  // namespace
