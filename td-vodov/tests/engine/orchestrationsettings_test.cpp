// What the orchestrator's settings messages hand on: endpoints and DNS to the endpoint interface,
// proxy domains to the tunnel device, the version, token signatures and the web session, and the
// policies to the connection tracker.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/orchestrationharness.h"
#include "qd/settings.h"

namespace {

using namespace QD::Testkit;
using QD::ConnTracker;
using QD::IPv4Address;
using Mode = QD::EndpointInterface::MappingMode;
using Harness = OrchestrationHarness;

// The domain that takes effect when an endpoint_config has no "dns_suffix" key. A key that is
// present but empty is something else: it leaves the node without a suffix.
const std::string kInternal(QD::Settings::kInternalDNSDomain);

// Counts the messages that were refused. The prefix is the same for each message type and the
// reason follows it, so tests pair this count with a search for the reason's text.
std::size_t parseWarnings(Harness& h) {
    return h.log.count("Warning", "OrchestrationClient: Failed to parse incoming message: ");
}

// ---- endpoint_config ----

TEST(EndpointConfig, DefaultsForAMinimalConfiguration) {
    // An address is all that an endpoint needs here. The test fixes what the other keys stand for
    // when absent, and these values have to stay in step with what the orchestrator leaves out.
    Harness h;
    h.deliver("endpoint_config", {{"endpoints", json::array({{{"address", "172.16.3.4"}}})}});
    ASSERT_EQ(h.endpoint().endpoint_calls.size(), 1u);
    const auto& call = h.endpoint().endpoint_calls[0];
    EXPECT_EQ(call.mode, Mode::None);
    EXPECT_EQ(call.subnet.address(), 0xac100000u);
    EXPECT_EQ(call.subnet.mask(), 0xffff0000u);
    EXPECT_EQ(call.settings, json::object());
    ASSERT_EQ(call.endpoints.size(), 1u);
    EXPECT_EQ(call.endpoints[0].id, 0u);
    EXPECT_EQ(call.endpoints[0].address, IPv4Address("172.16.3.4"));
    // Without a mode the endpoint value still holds the MAC address alternative, in its default
    // state. std::get throws if another alternative is held, so this line checks the type as well
    // as the value.
    EXPECT_EQ(std::get<QD::MacAddress>(call.endpoints[0].endpoint), QD::MacAddress{});
    ASSERT_EQ(h.endpoint().dns_calls.size(), 1u);
    EXPECT_EQ(h.endpoint().dns_calls[0].server, IPv4Address("172.16.0.1"));
    EXPECT_EQ(h.endpoint().dns_calls[0].domains, std::vector<std::string>{kInternal});
    EXPECT_EQ(h.client().dnsSuffix(), kInternal);
}

// The mode letter decides how the endpoint text is converted and thus which alternative of the
// variant the interface receives: a MAC address for M, a number for V, and the text as it stands
// for N and S.
TEST(EndpointConfig, ModesConvertTheEndpointText) {
    struct Case {
        const char* mode;
        json endpoint;
        Mode expected;
        // Comparing variants compares the held alternative first, so the number 17 and the text
        // "17" count as different.
        std::variant<QD::MacAddress, std::uint32_t, std::string> value;
    };
    const std::vector<Case> cases = {
        {"M", "02:00:5e:10:00:01", Mode::M, QD::MacAddress("02:00:5e:10:00:01")},
        {"V", "17", Mode::V, std::uint32_t{17}},
        {"V", "0", Mode::V, std::uint32_t{0}},
        {"V", "4294967295", Mode::V, std::uint32_t{4294967295u}},
        // Read as the unsigned conversion reads it: blanks, a sign, digits up to the first other
        // character.
        {"V", " +17;", Mode::V, std::uint32_t{17}},
        {"N", "eth0", Mode::N, std::string("eth0")},
        {"S", "", Mode::S, std::string()},
    };
    Harness h;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.endpoint.dump());
        // The harness serves several cases; without clearing, the call count of 1 would hold for
        // the first case only. The log is left alone, so the check for no Warnings covers the
        // earlier cases too.
        h.endpoint().endpoint_calls.clear();
        h.deliver("endpoint_config",
                  {{"mode", c.mode},
                   {"endpoints", json::array({{{"id", 7}, {"address", "10.1.0.2"}, {"endpoint", c.endpoint}}})}});
        EXPECT_EQ(parseWarnings(h), 0u);
        ASSERT_EQ(h.endpoint().endpoint_calls.size(), 1u);
        EXPECT_EQ(h.endpoint().endpoint_calls[0].mode, c.expected);
        EXPECT_EQ(h.endpoint().endpoint_calls[0].endpoints[0].id, 7u);
        EXPECT_EQ(h.endpoint().endpoint_calls[0].endpoints[0].endpoint, c.value);
    }
}

// Each of these messages must fail before anything is handed to the endpoint interface, and must
// leave exactly one Warning. Rows with a text also pin down the reason; for the others just the
// refusal counts.
TEST(EndpointConfig, RefusedConfigurationsChangeNothing) {
    struct Case {
        const char* name;
        json data;
        const char* text;  // in the Warning, or nullptr
    };
    // A list for the rows whose fault lies in another key, such as the mode, the subnet or the
    // prefix length.
    const json one = json::array({{{"address", "10.1.0.2"}, {"endpoint", "x"}}});
    // The numeric rows come in two kinds: a value of the wrong type and a number outside its
    // range. The values 1e30 and 1e300 are parsed from text and arrive as floating point numbers
    // that fit no integer type. Converting such a value in C++ without checking the range first is
    // undefined behaviour, so the range has to be tested on the number as received.
    const std::vector<Case> cases = {
        {"mode X", {{"mode", "X"}, {"endpoints", one}}, "OrchestrationClient: Invalid endpoint type received: X"},
        {"two letters", {{"mode", "MM"}, {"endpoints", one}}, "OrchestrationClient: Invalid endpoint type received: MM"},
        {"mode null", {{"mode", nullptr}, {"endpoints", one}}, nullptr},
        {"V not numeric", {{"mode", "V"}, {"endpoints", json::array({{{"address", "10.1.0.2"}, {"endpoint", "abc"}}})}},
         "endpoint must be a number, type: endpoint_config"},
        // Numbers that the conversion would cut to 32 bits or wrap are refused, not cut.
        {"V beyond 32 bits",
         {{"mode", "V"}, {"endpoints", json::array({{{"address", "10.1.0.2"}, {"endpoint", "4294967297"}}})}},
         "endpoint must be a whole number from 0 to 4294967295, type: endpoint_config"},
        {"V negative", {{"mode", "V"}, {"endpoints", json::array({{{"address", "10.1.0.2"}, {"endpoint", "-1"}}})}},
         "endpoint must be a whole number from 0 to 4294967295, type: endpoint_config"},
        {"V beyond 64 bits",
         {{"mode", "V"}, {"endpoints", json::array({{{"address", "10.1.0.2"}, {"endpoint", "99999999999999999999999"}}})}},
         "endpoint must be a whole number from 0 to 4294967295, type: endpoint_config"},
        {"M other grouping",
         {{"mode", "M"}, {"endpoints", json::array({{{"address", "10.1.0.2"}, {"endpoint", "0200.5e10.0001"}}})}},
         nullptr},
        {"M without endpoint", {{"mode", "M"}, {"endpoints", json::array({{{"address", "10.1.0.2"}}})}}, nullptr},
        {"no endpoints", {{"mode", ""}}, nullptr},
        {"bad address", {{"endpoints", json::array({{{"address", "10.1.0"}}})}}, nullptr},
        {"bad subnet", {{"endpoints", one}, {"subnet", "172.16"}}, nullptr},
        {"prefixlen text", {{"endpoints", one}, {"prefixlen", "16"}}, "prefixlen must be a number"},
        {"prefixlen above 32", {{"endpoints", one}, {"prefixlen", 33}}, "prefixlen must be a whole number from 0 to 32"},
        {"prefixlen huge", {{"endpoints", one}, {"prefixlen", json::parse("1e30")}}, "prefixlen must be a whole number"},
        {"endpoint id negative", {{"endpoints", json::array({{{"address", "10.1.0.2"}, {"id", -1}}})}},
         "endpoint id must be a whole number from 0 to 4294967295"},
        {"endpoint id huge", {{"endpoints", json::array({{{"address", "10.1.0.2"}, {"id", json::parse("1e300")}}})}},
         "endpoint id must be a whole number"},
        {"data null", nullptr, nullptr},
    };
    Harness h;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The counts below are for one message each, so the lines of the previous row have to go.
        h.log.clear();
        h.deliver("endpoint_config", c.data);
        EXPECT_EQ(parseWarnings(h), 1u);
        if (c.text != nullptr) {
            EXPECT_EQ(h.log.count("Warning", c.text), 1u);
        }
        // The recorded calls are not cleared between rows: they must still be empty after the last
        // one.
        EXPECT_TRUE(h.endpoint().endpoint_calls.empty());
        EXPECT_TRUE(h.endpoint().dns_calls.empty());
        // The suffix is still that of a fresh client. Even the default for a missing "dns_suffix"
        // must not be stored when the message is refused.
        EXPECT_EQ(h.client().dnsSuffix(), "");
    }
}

// Runs the two ends of the allowed prefix range and a common value, each with the optional keys
// filled in. Length 24 keeps the upper 24 bits, 0xffffff00. Length 0 needs care in a mask
// computation, because shifting a 32-bit value by 32 is undefined in C++; the result has to be 0.
TEST(EndpointConfig, PrefixLengthsSettingsAndDomains) {
    const std::vector<std::pair<unsigned, std::uint32_t>> masks = {{0, 0}, {24, 0xffffff00u}, {32, 0xffffffffu}};
    Harness h;
    for (const auto& [length, mask] : masks) {
        // Both lists are emptied, since each round looks at index 0 and would otherwise see the
        // first message's calls again.
        h.endpoint().endpoint_calls.clear();
        h.endpoint().dns_calls.clear();
        h.deliver("endpoint_config", {{"endpoints", json::array({{{"address", "10.0.0.5"}}})},
                                      {"subnet", "10.0.0.0"},
                                      {"prefixlen", length},
                                      {"settings", "opaque"},
                                      {"dns_server", "10.0.0.53"},
                                      {"dns_suffix", "a"},
                                      {"additional_dns_suffixes", {"b", "c"}}});
        ASSERT_EQ(h.endpoint().endpoint_calls.size(), 1u) << length;
        EXPECT_EQ(h.endpoint().endpoint_calls[0].subnet.mask(), mask) << length;
        EXPECT_EQ(h.endpoint().endpoint_calls[0].subnet.address(), 0x0a000000u);
        // The settings are handed on as received, whatever their JSON type: a text here, an array
        // in the next test and an empty object when the key is absent.
        EXPECT_EQ(h.endpoint().endpoint_calls[0].settings, "opaque");
        ASSERT_EQ(h.endpoint().dns_calls.size(), 1u);
        EXPECT_EQ(h.endpoint().dns_calls[0].server, IPv4Address("10.0.0.53"));
        // The main suffix comes first and the additional ones follow in the order of the message.
        // The client itself stores just the main one.
        EXPECT_EQ(h.endpoint().dns_calls[0].domains, (std::vector<std::string>{"a", "b", "c"}));
        EXPECT_EQ(h.client().dnsSuffix(), "a");
    }
}

// A null list is taken as no endpoints and is still handed to the interface. A message where the
// key is missing altogether is refused, as the "no endpoints" row above shows.
TEST(EndpointConfig, NullEndpointsIsAnEmptyList) {
    Harness h;
    h.deliver("endpoint_config", {{"endpoints", nullptr}, {"settings", json::array({1, 2})}});
    ASSERT_EQ(h.endpoint().endpoint_calls.size(), 1u);
    EXPECT_TRUE(h.endpoint().endpoint_calls[0].endpoints.empty());
    EXPECT_EQ(h.endpoint().endpoint_calls[0].settings, json::array({1, 2}));
}

// Fixes the order of work in an endpoint_config. The endpoints are handed to the interface first,
// then the DNS keys are read, and the DNS settings and the suffix change only after these have
// been read without error. A failure leaves the earlier steps in place and skips the later ones,
// so moving a step changes what survives a bad message.
TEST(EndpointConfig, PartialFailuresKeepWhatWasHandedOn) {
    Harness h;
    // More than one endpoint: the interface refuses, DNS and the suffix stay.
    h.deliver("endpoint_config", {{"endpoints", json::array({{{"address", "10.0.0.5"}}, {{"address", "10.0.0.6"}}})},
                                  {"dns_suffix", "a"}});
    EXPECT_EQ(h.log.count("Warning", "TAPEndpointInterface: Only one endpoint address is supported"), 1u);
    EXPECT_TRUE(h.endpoint().dns_calls.empty());
    EXPECT_EQ(h.client().dnsSuffix(), "");

    // A bad DNS server after the endpoints were applied.
    h.deliver("endpoint_config", {{"endpoints", json::array({{{"address", "10.0.0.5"}}})},
                                  {"dns_server", "nope"}, {"dns_suffix", "a"}});
    // The count is 2 because the interface records the call that it refused above as well as this
    // one.
    EXPECT_EQ(h.endpoint().endpoint_calls.size(), 2u);
    EXPECT_TRUE(h.endpoint().dns_calls.empty());
    EXPECT_EQ(h.client().dnsSuffix(), "");

    // A suffix that is no DNS name, read after the endpoints were applied: they stay.
    h.deliver("endpoint_config", {{"endpoints", json::array({{{"address", "10.0.0.5"}}})},
                                  {"dns_suffix", "evil.example/phish?x="}});
    EXPECT_EQ(h.endpoint().endpoint_calls.size(), 3u);
    EXPECT_TRUE(h.endpoint().dns_calls.empty());
    EXPECT_EQ(h.client().dnsSuffix(), "");

    // Bad additional suffixes: neither the suffix nor the DNS settings change.
    for (const json& additional : {json{"b", 3}, json{"b", "c d"}}) {
        // The two lists fail in different ways: 3 is no text at all, and "c d" is a text but no
        // DNS name. The main suffix "a." is valid with its final dot, so the refusal can come only
        // from the additional ones.
        h.deliver("endpoint_config", {{"endpoints", json::array({{{"address", "10.0.0.5"}}})},
                                      {"dns_suffix", "a."}, {"additional_dns_suffixes", additional}});
    }
    // Three messages before the loop and two in it, and each reached the interface with its
    // endpoints.
    EXPECT_EQ(h.endpoint().endpoint_calls.size(), 5u);
    EXPECT_TRUE(h.endpoint().dns_calls.empty());
    EXPECT_EQ(h.client().dnsSuffix(), "");
    // One, not two: the list holding a number is refused for its type, with another text.
    EXPECT_EQ(h.log.count("Warning", "\"additional_dns_suffixes\" is not a DNS name, type: endpoint_config"), 1u);
    EXPECT_EQ(parseWarnings(h), 5u);
}

// ---- dns_config ----

TEST(DNSConfig, AppliesWithoutTouchingTheSuffix) {
    // A dns_config replaces the DNS settings of the endpoint interface without a new endpoint
    // list.
    Harness h;
    h.deliver("dns_config", {{"dns_server", "10.9.0.1"}, {"dns_suffix", "a"}, {"additional_dns_suffixes", {"b", "c"}}});
    ASSERT_EQ(h.endpoint().dns_calls.size(), 1u);
    EXPECT_EQ(h.endpoint().dns_calls[0].server, IPv4Address("10.9.0.1"));
    EXPECT_EQ(h.endpoint().dns_calls[0].domains, (std::vector<std::string>{"a", "b", "c"}));
    // The suffix held by the client belongs to endpoint_config. It also goes into the PAC address
    // and the fallback address of the web session, so a dns_config that stored its own would
    // change those too.
    EXPECT_EQ(h.client().dnsSuffix(), "");

    // Unlike in endpoint_config, the server and the suffix have no defaults here: leaving out
    // either one refuses the message. The other two rows have an incomplete address and a null
    // list.
    for (const json& bad : {json{{"dns_server", "10.9.0.1"}}, json{{"dns_suffix", "a"}},
                            json{{"dns_server", "10.9.0"}, {"dns_suffix", "a"}},
                            json{{"dns_server", "10.9.0.1"}, {"dns_suffix", "a"}, {"additional_dns_suffixes", nullptr}}}) {
        h.deliver("dns_config", bad);
        // The count stays at the one good call from above, so a refused message leaves the earlier
        // DNS settings standing.
        EXPECT_EQ(h.endpoint().dns_calls.size(), 1u) << bad.dump();
    }
    EXPECT_EQ(parseWarnings(h), 4u);
}

// ---- proxy_domains ----

TEST(ProxyDomains, NumberedPACAddressesAndWithdrawal) {
    Harness h;
    // The suffix has to be known before the proxies arrive, because the PAC address is built from
    // it at that moment.
    h.deliver("endpoint_config", {{"endpoints", json::array({{{"address", "10.0.0.5"}}})}, {"dns_suffix", "corp.example"}});
    const json proxies = json::array({{{"domains", {"intra.example"}}, {"port", 3128}, {"proxies", {"10.0.0.7"}}}});
    // The first message that succeeds, so it takes number 1. The proxies go to the tunnel device
    // together with the list of domains.
    h.deliver("proxy_domains", {{"proxies", proxies}, {"domains", {"intra.example", "wiki.example"}}});
    // A message that fails uses up no number, also when the device refuses it.
    h.deliver("proxy_domains", {{"proxies", proxies}});
    // From here the device turns the call down although the message itself is well formed. The
    // client reports this like a message it could not read, and the number must advance only after
    // the device has accepted.
    h.tun().refuse_proxies = true;
    h.deliver("proxy_domains", {{"proxies", proxies}, {"domains", {"x"}}});
    h.tun().refuse_proxies = false;
    // A port that is no port refuses the message and uses up no number either.
    for (const json& port : {json(65536 + 3128), json(-1), json(3128.5), json::parse("1e300"), json("3128")}) {
        // 65536 + 3128 is chosen because cutting it to 16 bits would give 3128, a port that looks
        // right. The others are negative, fractional, far too large, and a text.
        h.deliver("proxy_domains",
                  {{"proxies", json::array({{{"domains", {"x"}}, {"port", port}, {"proxies", {"10.0.0.7"}}}})},
                   {"domains", {"x"}}});
    }
    // The searched text stops after "a" so that it counts refusals for the wrong type together
    // with those for the wrong value.
    EXPECT_EQ(h.log.count("Warning", "proxy port must be a"), 5u);
    // Empty lists withdraw the proxies. That is an ordinary message: it reaches the device and
    // takes number 2.
    h.deliver("proxy_domains", {{"proxies", json::array()}, {"domains", json::array()}});
    // One message without "domains", one refused by the device and five with a bad port.
    EXPECT_EQ(parseWarnings(h), 7u);

    const auto& calls = h.tun().proxy_calls;
    // Two calls, since the one that the device refused is not in its list.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].pac_url, "http://wpad.corp.example/pac/1.pac");
    EXPECT_EQ(calls[0].domains, (std::vector<std::string>{"intra.example", "wiki.example"}));
    ASSERT_EQ(calls[0].proxies.size(), 1u);
    EXPECT_EQ(calls[0].proxies[0].domains, std::vector<std::string>{"intra.example"});
    EXPECT_EQ(calls[0].proxies[0].port, 3128);
    EXPECT_EQ(calls[0].proxies[0].proxies, std::vector<std::string>{"10.0.0.7"});
    EXPECT_EQ(calls[1].pac_url, "http://wpad.corp.example/pac/2.pac");
    EXPECT_TRUE(calls[1].domains.empty());
    // The value is the number that the next accepted message will get, after 1 and 2 were used.
    EXPECT_EQ(h.client().pacSerial(), 3u);
}

// ---- version ----

TEST(Version, EachPartAsAtoiReadsIt) {
    // The three parts are packed into one number as major << 16 | minor << 8 | patch, in 32 bits.
    // "2.3.4" gives 0x20000 | 0x300 | 4 = 0x20304. Each part is read on its own, so text after the
    // digits of one part does not disturb the next.
    struct Case {
        const char* text;
        std::uint32_t expected;  // after a previous value of 7
        bool refused;
    };
    // The rows fall into three groups: texts that are read, texts without exactly three parts,
    // which are ignored silently, and parts outside the range of int, which are refused with a
    // Warning. An empty part in the middle counts and reads as 0, but an empty last one does not
    // count. The parts are joined with a bitwise or, not added: in "1.256.0" the 256 << 8 is
    // 0x10000, the same bit as the major 1, so the result is 0x10000 and not 0x20000.
    const std::vector<Case> cases = {
        {"2.3.4", 0x20304, false},
        {"0.0.0", 0, false},
        {"65535.255.255", 0xffffffff, false},
        // Not three parts: ignored without a word.
        {"2.3", 7, false},
        {"2.3.4.5", 7, false},
        {"1.2.", 7, false},
        // Digits up to the first other character; blanks and a sign before them.
        {"2.1.0-rc1", 0x20100, false},
        {"1.2.3+build.7", 7, false},  // four parts
        {"1.2.3 beta", 0x10203, false},
        {" 1.\t2.\n3", 0x10203, false},
        {"+1.+2.+3", 0x10203, false},
        {"1.-0.9x", 0x10009, false},
        // No digits, or empty parts, give 0.
        {"a.b.c", 0, false},
        {"v1.2.3", 0x203, false},
        {"1..2", 65538, false},
        {"..", 7, false},  // two empty parts and an empty last one: two parts
        {"- 1.+.0x5", 0, false},
        // Parts are not limited to their place: they spill into the next one up, or out of 32 bits.
        {"1.2.300", 0x1032C, false},
        {"1.256.0", 0x10000, false},
        {"65536.0.0", 0, false},
        {"-1.0.0", 0xffff0000, false},
        {"0.0.-1", 0xffffffff, false},
        {"2147483647.0.0", 0xffff0000, false},
        {"-2147483648.0.0", 0, false},
        {"00000000000000000000001.0.0", 0x10000, false},
        // Beyond atoi's int: refused.
        {"2147483648.0.0", 7, true},
        {"-2147483649.0.0", 7, true},
        {"1.4294967296.0", 7, true},
        {"1.0.99999999999999999999", 7, true},
    };
    Harness h;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        h.log.clear();
        // Sets a known value before each row. "0.0.7" packs to 7, so a result of 7 afterwards
        // means that the second message changed nothing; without this the row would see the
        // version of the row before.
        h.deliver("version", {{"version", "0.0.7"}});
        h.deliver("version", {{"version", c.text}});
        EXPECT_EQ(h.client().orchestratorVersion(), c.expected);
        // This tells the two ways of keeping the old version apart, since ignored and refused
        // texts both leave 7.
        EXPECT_EQ(parseWarnings(h), c.refused ? 1u : 0u);
        if (c.refused) {
            EXPECT_EQ(h.log.count("Warning",
                                  "version part must be a whole number from -2147483648 to 2147483647, type: version"),
                      1u);
        }
    }
    // The version must be a text: a number or a missing key counts as a message that cannot be
    // read and also keeps the old value.
    h.deliver("version", {{"version", "0.0.7"}});
    h.log.clear();
    h.deliver("version", {{"version", 1}});
    h.deliver("version", json::object());
    EXPECT_EQ(h.client().orchestratorVersion(), 7u);
    EXPECT_EQ(parseWarnings(h), 2u);
}

// ---- token, session ----

TEST(OrchestratorToken, SignatureIsForwardedUnchanged) {
    // The token goes to the node's identity to be signed, and the signature returns to the
    // orchestrator in a frame of its own, with "app" as its type. The identity's record shows the
    // text that was signed.
    Harness h;
    h.deliver("orchestrator_token", {{"token", "t-123"}});
    EXPECT_EQ(h.identity().signedTokens(), std::vector<std::string>{"t-123"});
    const std::vector<json> frames = h.takeFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]["type"], "orchestrator_token_signature");
    EXPECT_EQ(frames[0]["data"]["type"], "app");
    // The signature is compared by its length, 128 characters, not by its value.
    EXPECT_EQ(frames[0]["data"]["signature"].get<std::string>().size(), 128u);

    // A token that is no text must be turned away before the signing. The record still holds just
    // the first token, and no answer is sent.
    h.deliver("orchestrator_token", {{"token", 5}});
    EXPECT_EQ(h.identity().signedTokens().size(), 1u);
    EXPECT_TRUE(h.takeFrames().empty());
}

// The address comes from the orchestrator and ends in the app opening it, so the client checks it
// first. One that passes goes to the app exactly as received.
TEST(OrchestratorSession, OnlyHttpsAddressesReachTheApp) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"https://orchestrator.example/session/42", true},
        {"HTTPS://orchestrator.example", true},
        {"https://orchestrator.example:8443/s?id=1#top", true},
        {"https://10.0.0.1/", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"smb://evil.example/share", false},
        {"http://orchestrator.example/", false},
        {"https:orchestrator.example", false},
        {"https://", false},
        {"https:///etc/passwd", false},
        {"https://:443/", false},
        {"https://user@/", false},
        {" https://orchestrator.example/", false},
        {"https://orchestrator.example/a b", false},
        {"https://orchestrator.example/\n", false},
        {"https://orchestrator.example/\xc3\xa9", false},
        {"", false},
    };
    Harness h;
    h.deliver("version", {{"version", "1.0.0"}});
    for (const auto& [url, forwarded] : cases) {
        // The exact list of Warnings is compared for each address, so it has to start empty.
        h.log.clear();
        h.deliver("orchestrator_session", {{"url", url}});
        const std::vector<json> sent = h.frontend.take();
        if (forwarded) {
            EXPECT_EQ(sent, std::vector<json>{json({{"cmd", "open_url"}, {"args", {{"url", url}}}})}) << url;
            EXPECT_TRUE(h.log.messages("Warning").empty()) << url;
        } else {
            EXPECT_TRUE(sent.empty()) << url;
            // The Warning does not repeat the address, so the text is the same for each refusal.
            EXPECT_EQ(h.log.messages("Warning"),
                      std::vector<std::string>{
                          "OrchestrationClient: Refusing orchestrator session address that is not an https URL"})
                << url;
        }
    }
}

// The suffix ends up inside host names, in the PAC address and the fallback address. A "/" or ":"
// let through there would move the host or the path of that address, which is why a text that is
// no DNS name is refused in each place that takes one.
TEST(DNSSuffix, ATextThatIsNoDNSNameRefusesTheDNSSettings) {
    // One final dot is allowed, but "a.." still has an empty label after it is taken off. A label
    // has at most 63 characters, so 64 is the first length to fail. The other rows break the rule
    // on letters, digits and inner hyphens.
    const std::vector<std::string> refused = {
        "evil.example/phish?x=", "a..b", ".a", "a..", "..", "-a.example", "a-.example", "a b", "a\nb",
        "a_b.example", "caf\xc3\xa9.example", std::string(64, 'a') + ".example", "a:443", " a.example",
    };
    const json endpoint = json::array({{{"address", "10.0.0.5"}}});
    // One client takes every refused suffix in turn; each is also checked on a client of its own,
    // whose Warnings no earlier refusal has used up.
    Harness h;
    // Puts the text in the three places that are checked: the suffix of endpoint_config, the
    // suffix of dns_config and the additional suffixes. In the last message the main suffix is the
    // valid "a", so the refusal comes from the list.
    const auto deliverAll = [&](Harness& to, const std::string& suffix) {
        to.deliver("endpoint_config", {{"endpoints", endpoint}, {"dns_suffix", suffix}});
        to.deliver("dns_config", {{"dns_server", "10.9.0.1"}, {"dns_suffix", suffix}});
        to.deliver("dns_config", {{"dns_server", "10.9.0.1"}, {"dns_suffix", "a"}, {"additional_dns_suffixes", {suffix}}});
    };
    std::size_t delivered = 0;
    for (const std::string& suffix : refused) {
        SCOPED_TRACE(suffix);
        deliverAll(h, suffix);
        // Counts the endpoint_config messages given to the shared client. Each one hands over its
        // endpoints before its suffix is refused, so the interface's call count must match.
        ++delivered;
        // The log limits how often similar lines are written, so the exact Warning counts are
        // taken on this new client. The shared one shows that nothing builds up over many
        // refusals.
        Harness one;
        deliverAll(one, suffix);
        EXPECT_EQ(one.log.count("Warning", "\"dns_suffix\" is not a DNS name, type: endpoint_config"), 1u);
        EXPECT_EQ(one.log.count("Warning", "\"dns_suffix\" is not a DNS name, type: dns_config"), 1u);
        EXPECT_EQ(one.log.count("Warning", "\"additional_dns_suffixes\" is not a DNS name, type: dns_config"), 1u);
        // The endpoints come first and stay; nothing of the DNS keys is applied or stored.
        EXPECT_EQ(one.endpoint().endpoint_calls.size(), 1u);
        EXPECT_EQ(h.endpoint().endpoint_calls.size(), delivered);
        for (Harness* client : {&h, &one}) {
            EXPECT_TRUE(client->endpoint().dns_calls.empty());
            EXPECT_EQ(client->client().dnsSuffix(), "");
        }
    }
    // Nothing of a refused suffix reaches the PAC address.
    h.deliver("proxy_domains", {{"proxies", json::array()}, {"domains", {"intra.example"}}});
    ASSERT_EQ(h.tun().proxy_calls.size(), 1u);
    // With no suffix stored, nothing follows the dot after "wpad". The number is 1 because this is
    // the first proxy message that the client accepts.
    EXPECT_EQ(h.tun().proxy_calls[0].pac_url, "http://wpad./pac/1.pac");

    h.log.clear();
    // Valid names at the edges of the rule: a single label, capitals with a hyphen and digits
    // inside, an "xn--" label and a label of exactly 63 characters. The last one stays stored for
    // the PAC check after the loop.
    for (const std::string& suffix : std::vector<std::string>{"corp.example", "a", "A-1.b2.example",
                                                              "xn--bcher-kva.example", std::string(63, 'a') + ".example"}) {
        SCOPED_TRACE(suffix);
        h.deliver("endpoint_config", {{"endpoints", endpoint}, {"dns_suffix", suffix}});
        EXPECT_EQ(h.client().dnsSuffix(), suffix);
    }
    EXPECT_EQ(parseWarnings(h), 0u);
    h.deliver("proxy_domains", {{"proxies", json::array()}, {"domains", {"intra.example"}}});
    ASSERT_EQ(h.tun().proxy_calls.size(), 2u);
    // The suffix of the last round is used, and the number has moved on to 2.
    EXPECT_EQ(h.tun().proxy_calls[1].pac_url, "http://wpad." + std::string(63, 'a') + ".example/pac/2.pac");
}

// What a correct orchestrator may send, one row per message: each is taken and applied. A fully
// qualified suffix keeps one form, without its final dot, wherever the suffix is used.
TEST(CorrectOrchestrator, VariantsAreTakenAndApplied) {
    using Check = std::function<void(Harness&)>;
    // A row is one message and a function that looks at its effects. Adding a variant takes a line
    // in the table, with one of the check makers below.
    struct Row {
        const char* name;
        const char* type;
        json data;
        Check applied;
    };
    const json one = json::array({{{"address", "10.0.0.5"}}});
    // Makes a check on the domain list alone. The inner function copies the list because it runs
    // in the loop at the end, long after the argument is gone. ASSERT_EQ returns from the function
    // that it stands in, so this lambda has to return void.
    const auto dns = [](std::vector<std::string> domains) {
        return [domains](Harness& h) {
            ASSERT_EQ(h.endpoint().dns_calls.size(), 1u);
            EXPECT_EQ(h.endpoint().dns_calls[0].domains, domains);
        };
    };
    // The suffix as stored, in the DNS settings (an empty one is no domain there), the PAC
    // address and the fallback address.
    const auto suffix = [](std::string stored, std::string pac, std::optional<std::string> fallback) {
        // Copies the three expectations for the same reason: by reference they would dangle once
        // the maker has returned.
        return [=](Harness& h) {
            EXPECT_EQ(h.endpoint().endpoint_calls.size(), 1u);
            ASSERT_EQ(h.endpoint().dns_calls.size(), 1u);
            EXPECT_EQ(h.endpoint().dns_calls[0].domains,
                      stored.empty() ? std::vector<std::string>{} : std::vector<std::string>{stored});
            EXPECT_EQ(h.client().dnsSuffix(), stored);
            // Sent just to have the client build a PAC address; the empty proxy list is enough for
            // that.
            h.deliver("proxy_domains", {{"proxies", json::array()}, {"domains", {"intra.example"}}});
            ASSERT_EQ(h.tun().proxy_calls.size(), 1u);
            EXPECT_EQ(h.tun().proxy_calls[0].pac_url, pac);
            h.client().startOrchestratorSession();
            const std::vector<json> sent = h.frontend.take();
            if (fallback) {
                EXPECT_EQ(sent, std::vector<json>{json({{"cmd", "open_url"}, {"args", {{"url", *fallback}}}})});
            } else {
                EXPECT_TRUE(sent.empty());
            }
        };
    };
    const auto version = [](std::uint32_t expected) {
        return [expected](Harness& h) { EXPECT_EQ(h.client().orchestratorVersion(), expected); };
    };
    const auto mode = [](std::variant<QD::MacAddress, std::uint32_t, std::string> expected) {
        return [expected](Harness& h) {
            ASSERT_EQ(h.endpoint().endpoint_calls.size(), 1u);
            // at() throws on an empty list, which the test framework reports as a failure, where
            // [] would read past the end.
            EXPECT_EQ(h.endpoint().endpoint_calls[0].endpoints.at(0).endpoint, expected);
        };
    };
    // Suffixes are stored and used without a final dot, so "corp.example." and "corp.example" lead
    // to the same addresses. A lone "." becomes empty by the same step and is then left out of the
    // DNS domains like "". In the version rows the patch ends at the first character that is no
    // digit, so "3-45-gdeadbee" reads as 3.
    const std::vector<Row> rows = {
        {"empty suffix", "endpoint_config", {{"endpoints", one}, {"dns_suffix", ""}},
         suffix("", "http://wpad./pac/1.pac", std::nullopt)},
        {"fully qualified suffix", "endpoint_config", {{"endpoints", one}, {"dns_suffix", "corp.example."}},
         suffix("corp.example", "http://wpad.corp.example/pac/1.pac", "https://orchestrator.corp.example/")},
        {"plain suffix", "endpoint_config", {{"endpoints", one}, {"dns_suffix", "corp.example"}},
         suffix("corp.example", "http://wpad.corp.example/pac/1.pac", "https://orchestrator.corp.example/")},
        // An empty suffix is no domain: as a search and match domain it would stand for every name.
        {"additional suffixes of each form", "endpoint_config",
         {{"endpoints", one}, {"dns_suffix", "corp.example."}, {"additional_dns_suffixes", {"b.example.", "", "c"}}},
         dns({"corp.example", "b.example", "c"})},
        {"dns_config with an empty suffix", "dns_config", {{"dns_server", "10.9.0.1"}, {"dns_suffix", ""}}, dns({})},
        {"dns_config with an empty suffix and additional ones", "dns_config",
         {{"dns_server", "10.9.0.1"}, {"dns_suffix", ""}, {"additional_dns_suffixes", {"", "b.example"}}},
         dns({"b.example"})},
        {"empty suffixes only", "endpoint_config",
         {{"endpoints", one}, {"dns_suffix", "."}, {"additional_dns_suffixes", {"", "."}}}, dns({})},
        {"dns_config fully qualified", "dns_config",
         {{"dns_server", "10.9.0.1"}, {"dns_suffix", "corp.example."}, {"additional_dns_suffixes", {"b.example."}}},
         dns({"corp.example", "b.example"})},
        {"mode V", "endpoint_config",
         {{"mode", "V"}, {"endpoints", json::array({{{"address", "10.0.0.5"}, {"endpoint", "4094"}}})}},
         mode(std::uint32_t{4094})},
        {"mode M", "endpoint_config",
         {{"mode", "M"}, {"endpoints", json::array({{{"address", "10.0.0.5"}, {"endpoint", "02:00:5e:10:00:01"}}})}},
         mode(QD::MacAddress("02:00:5e:10:00:01"))},
        {"release version", "version", {{"version", "2.1.0"}}, version(0x20100)},
        {"pre-release version", "version", {{"version", "2.1.0-rc1"}}, version(0x20100)},
        {"version with a build text", "version", {{"version", "2.1.3-45-gdeadbee"}}, version(0x20103)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new client for each row, because the checks expect exactly one call and the first PAC
        // number.
        Harness h;
        h.deliver(row.type, row.data);
        // Tested before the row's own check, which may deliver a further message.
        EXPECT_EQ(parseWarnings(h), 0u);
        row.applied(h);
    }
}

TEST(OrchestratorSession, FallbackUntilTheOrchestratorReportsItsVersion) {
    // The client has two ways to open the web session. Once the orchestrator has told its version,
    // the client asks it for an address and waits for the answer; before that it builds an address
    // from the suffix. With neither a version nor a suffix it can do nothing but log.
    Harness h;
    // No suffix yet: no address outside the overlay is opened in its place, and the log says so
    // (a few times a minute at most, however often the app asks).
    for (int i = 0; i < 10; ++i) {
        h.client().startOrchestratorSession();
    }
    EXPECT_TRUE(h.frontend.take().empty());
    // No request goes to the orchestrator either, as long as its version is unknown.
    EXPECT_TRUE(h.takeFrames().empty());
    // Four of the ten lines are written and the other six are only counted.
    EXPECT_EQ(h.log.count("Info", "OrchestrationClient: No address known for the orchestrator's web session"), 4u);
    // A minute on the harness's clock ends the limit. The next line that is written is preceded by
    // the number of those left out: 10 - 4 = 6.
    h.clock.advance(std::chrono::minutes(1));
    h.client().startOrchestratorSession();
    EXPECT_EQ(h.log.count("Info", "OrchestrationClient: 6 more lines like the next one were left out of the log"), 1u);

    h.deliver("version", {{"version", "1.0.0"}});
    h.client().startOrchestratorSession();
    // Asking and opening are separate steps. Nothing reaches the app until the orchestrator's
    // answer arrives with the address.
    EXPECT_TRUE(h.frontend.take().empty());
    EXPECT_EQ(h.takeFrames(), std::vector<json>{json({{"type", "start_orchestrator_session"}, {"data", json::object()}})});
    h.deliver("orchestrator_session", {{"url", "https://orchestrator.example/session/42"}});
    EXPECT_EQ(h.frontend.take(),
              std::vector<json>{json({{"cmd", "open_url"}, {"args", {{"url", "https://orchestrator.example/session/42"}}}})});
    // A null address opens nothing.
    h.deliver("orchestrator_session", {{"url", nullptr}});
    EXPECT_TRUE(h.frontend.take().empty());

    // A new connection forgets the version: the fallback again, now with the overlay's suffix.
    h.deliver("endpoint_config", {{"endpoints", json::array()}, {"dns_suffix", "corp.example"}});
    // A connect drops the stored version but keeps the suffix, so the client is back to the built
    // address until the orchestrator reports its version again.
    h.client().connectCallback(std::nullopt);
    h.client().startOrchestratorSession();
    EXPECT_EQ(h.frontend.take(),
              std::vector<json>{json({{"cmd", "open_url"}, {"args", {{"url", "https://orchestrator.corp.example/"}}}})});
}

// ---- policies ----

QD::ConnTuple tuple(const char* src, const char* dst, std::uint16_t dstPort, std::uint8_t protocol) {
    QD::ConnTuple t;
    t.src = IPv4Address(src);
    t.dst = IPv4Address(dst);
    // The source port is the same in each tuple; the policies in these tests choose by addresses,
    // destination port and protocol.
    t.srcPort = 40000;
    t.dstPort = dstPort;
    t.protocol = protocol;
    t.isNew = true;
    return t;
}

// The tracker's answer has 64 bits: the verdict in the lower 32 and the number of the policy
// configuration in the upper 32. The cast keeps the verdict, so a test can compare it without
// knowing how many lists have been loaded.
std::uint32_t verdict(Harness& h, const QD::ConnTuple& t) {
    return static_cast<std::uint32_t>(h.node().connTracker().isConnTupleAllowed(t, 0, false));
}

class Policies : public ::testing::Test {
protected:
    void SetUp() override {
        h.deliver("endpoint_config", {{"endpoints", json::array({{{"address", "172.16.0.2"}}})}});
    }
    Harness h;
};

// Having received no list and having received an empty one are different states. The first gives
// NoPolicy, the second denies. A null after the empty list does not bring back NoPolicy.
TEST_F(Policies, EmptyListDeniesAndNoListIsNoPolicy) {
    EXPECT_EQ(verdict(h, tuple("172.16.0.2", "172.16.0.5", 443, 6)), ConnTracker::NoPolicy);
    h.deliver("policies", json::array());
    EXPECT_EQ(verdict(h, tuple("172.16.0.2", "172.16.0.5", 443, 6)), ConnTracker::Denied);
    h.deliver("policies", nullptr);
    EXPECT_EQ(verdict(h, tuple("172.16.0.2", "172.16.0.5", 443, 6)), ConnTracker::Denied);
}

TEST_F(Policies, SetsAndTheirDefaults) {
    h.deliver("policies", json::array({
                              // Only "to": any protocol, port and source.
                              {{"to", {"172.16.0.5"}}},
                              // Lists that are present but empty or null allow nothing.
                              {{"to", {"172.16.0.6"}}, {"protocols", json::array()}},
                              {{"to", {"172.16.0.6"}}, {"protocols", nullptr}},
                              // true counts as 1; a single number is a list; a whole number may carry a fraction.
                              {{"to", {"172.16.0.7"}}, {"protocols", {6.0, true}}, {"ports", 1}},
                              {{"to", "172.16.0.8"}, {"ports", 443}, {"from", {"172.16.0.2"}}, {"log", true}},
                              // Addresses below the subnet are skipped.
                              {{"to", {"10.0.0.1", "172.16.0.9"}}},
                          }));
    EXPECT_EQ(parseWarnings(h), 0u);
    const std::vector<std::pair<QD::ConnTuple, std::uint32_t>> cases = {
        {tuple("10.9.9.9", "172.16.0.5", 1, 17), ConnTracker::Allowed},
        {tuple("172.16.0.2", "172.16.0.6", 80, 6), ConnTracker::Denied},
        {tuple("172.16.0.2", "172.16.0.7", 1, 6), ConnTracker::Allowed},
        {tuple("172.16.0.2", "172.16.0.7", 1, 1), ConnTracker::Allowed},
        {tuple("172.16.0.2", "172.16.0.7", 2, 6), ConnTracker::Denied},
        {tuple("172.16.0.2", "172.16.0.7", 1, 17), ConnTracker::Denied},
        {tuple("172.16.0.2", "172.16.0.8", 443, 6), ConnTracker::AllowedLogged},
        {tuple("172.16.0.3", "172.16.0.8", 443, 6), ConnTracker::Denied},
        {tuple("172.16.0.2", "172.16.0.8", 444, 6), ConnTracker::Denied},
        {tuple("172.16.0.2", "172.16.0.9", 22, 6), ConnTracker::Allowed},
        {tuple("172.16.0.2", "10.0.0.1", 22, 6), ConnTracker::Denied},
    };
    for (const auto& [t, expected] : cases) {
        EXPECT_EQ(verdict(h, t), expected) << t.src.toString() << " -> " << t.dst.toString() << ":" << t.dstPort
                                           << "/" << int(t.protocol);
    }
}

// Both lists hold the same two policies in opposite order. The first one that allows the
// connection ends the search, and its "log" decides between Allowed and AllowedLogged, so the
// order of the list must be kept when it is loaded.
TEST_F(Policies, FirstAllowingPolicyDecidesLogging) {
    h.deliver("policies", json::array({{{"to", {"172.16.0.5"}}}, {{"to", {"172.16.0.5"}}, {"log", true}}}));
    EXPECT_EQ(verdict(h, tuple("172.16.0.2", "172.16.0.5", 1, 6)), ConnTracker::Allowed);
    h.deliver("policies", json::array({{{"to", {"172.16.0.5"}}, {"log", true}}, {{"to", {"172.16.0.5"}}}}));
    EXPECT_EQ(verdict(h, tuple("172.16.0.2", "172.16.0.5", 1, 6)), ConnTracker::AllowedLogged);
}

TEST_F(Policies, ErrorsKeepThePreviousListAndVersion) {
    h.deliver("policies", json::array({{{"to", {"172.16.0.5"}}}}));
    // The full 64 bits are kept, not just the verdict. A reload with the same outcome would still
    // change the configuration number in the upper half.
    const std::uint64_t before = h.node().connTracker().isConnTupleAllowed(tuple("172.16.0.2", "172.16.0.5", 1, 6), 0, false);
    // A list is taken whole or not at all. In the first row the first policy is valid and the
    // second lacks "to", and neither may take effect. The "log" key must be true or false, so 1 is
    // refused there. The oversized numbers are picked to match the tuple checked below if they
    // were cut: 262 would become protocol 6 and 65537 would become port 1.
    for (const json& bad : {json::array({{{"to", {"172.16.0.6"}}}, {{"protocols", {6}}}}),
                            json::array({5}),
                            json::array({{{"to", {"172.16.0.6"}}, {"log", 1}}}),
                            json::array({{{"to", {"172.16.0.6"}}, {"ports", {"443"}}}}),
                            json::array({{{"to", {"172.16.0.6"}}, {"protocols", {nullptr}}}}),
                            json::array({{{"to", {"172.16.0"}}}}),
                            json::array({{{"to", {5}}}}),
                            json::array({{{"to", {"172.16.0.6"}}, {"from", {"x"}}}}),
                            // Numbers that are no protocol or port are refused, not cut to size.
                            json::array({{{"to", {"172.16.0.6"}}, {"protocols", {262}}}}),
                            json::array({{{"to", {"172.16.0.6"}}, {"ports", {65537}}}}),
                            json::array({{{"to", {"172.16.0.6"}}, {"ports", {-1}}}}),
                            json::array({{{"to", {"172.16.0.6"}}, {"ports", {443.5}}}}),
                            json::array({{{"to", {"172.16.0.6"}}, {"ports", {json::parse("1e30")}}}}),
                            json::array({{{"to", {"172.16.0.6"}}, {"protocols", json::parse("1e30")}}})}) {
        h.deliver("policies", bad);
        EXPECT_EQ(h.node().connTracker().isConnTupleAllowed(tuple("172.16.0.2", "172.16.0.5", 1, 6), 0, false), before)
            << bad.dump();
        EXPECT_EQ(verdict(h, tuple("172.16.0.2", "172.16.0.6", 1, 6)), ConnTracker::Denied) << bad.dump();
    }
    EXPECT_EQ(parseWarnings(h), 14u);
    // The warning names the field, not the value.
    EXPECT_EQ(h.log.count("Warning", "policy port must be a whole number from 0 to 65535"), 4u);
    EXPECT_EQ(h.log.count("Warning", "policy protocol must be a whole number from 0 to 255"), 2u);
    // The same list again is a new configuration.
    h.deliver("policies", json::array({{{"to", {"172.16.0.5"}}}}));
    const std::uint64_t after = h.node().connTracker().isConnTupleAllowed(tuple("172.16.0.2", "172.16.0.5", 1, 6), 0, false);
    // Exactly one step up: the refused lists did not advance the number, and a successful load
    // does so even when its content is the same as before.
    EXPECT_EQ(after >> 32, (before >> 32) + 1);
}

TEST(PoliciesBeforeEndpoints, BaseIsZeroAndAddressesMatchAsListed) {
    Harness h;
    h.deliver("policies", json::array({{{"to", {"10.0.0.1"}}, {"from", {"192.168.1.1"}}}}));
    EXPECT_EQ(verdict(h, tuple("192.168.1.1", "10.0.0.1", 1, 6)), ConnTracker::Allowed);
    EXPECT_EQ(verdict(h, tuple("192.168.1.2", "10.0.0.1", 1, 6)), ConnTracker::Denied);
}

}  // namespace
