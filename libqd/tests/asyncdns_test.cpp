/*
 * Checks the asynchronous DNS resolver against a local test server that answers from a fixed zone
 * and logs its queries. A test starts a lookup, keeps the returned handle and drives the event
 * loop until the callback has filled a Result; releasing the handle earlier cancels the delivery.
 * The server is shared by the whole suite, so its query log carries over from test to test, while
 * the loop and the resolver are new for each one. Literal addresses and overridden names differ:
 * their callback runs before resolve returns, with no loop pass.
 */
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qd/asyncdns.h"
#include "qd/eventloop.h"
#include "qd/systemclock.h"
#include "testcerts.h"
#include "testdnsserver.h"
#include "testloop.h"

namespace {

using namespace std::chrono_literals;
using QD::AsyncDNS;
using QD::Test::runFor;
using QD::Test::runUntil;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Names absent here, such as missing.test and nowhere.test, are reported as not found, which makes
// dangling.test an alias without a target. The server logs questions for the two silent names but
// leaves them unanswered, so a lookup for them ends by time-out or cancellation.
constexpr const char* kZone = R"(
a.test.          60 IN A     192.0.2.1
a.test.          60 IN AAAA  2001:db8::1
v4only.test.     60 IN A     192.0.2.2
alias.test.      60 IN CNAME mid.test.
mid.test.        60 IN CNAME a.test.
dangling.test.   60 IN CNAME nowhere.test.
txt.test.        60 IN TXT   "ab" "cd"
txt.test.        60 IN TXT   "second record"
txtalias.test.   60 IN CNAME txt.test.
notxt.test.      60 IN A     192.0.2.3
;silent slow.test
;silent slow2.test
)";

// What a callback received, and whether it ran at all.
struct Result {
    // Needed because a successful lookup may deliver no items: a CNAME lookup of a.test reports
    // neither an error nor names.
    bool called = false;
    std::optional<std::string> error;
    std::vector<std::string> items;
};

std::string text(const AsyncDNS::Address& address) {
    char buffer[INET6_ADDRSTRLEN] = {};
    if (const auto* v4 = std::get_if<sockaddr_in>(&address)) {
        inet_ntop(AF_INET, &v4->sin_addr, buffer, sizeof(buffer));
        return std::string(buffer) + " port " + std::to_string(ntohs(v4->sin_port));
    }
    const auto& v6 = std::get<sockaddr_in6>(address);
    inet_ntop(AF_INET6, &v6.sin6_addr, buffer, sizeof(buffer));
    return std::string(buffer) + " port " + std::to_string(ntohs(v6.sin6_port));
}

// The callback keeps a reference, so the Result must outlive the lookup. The tests declare it
// before the handle; locals die in reverse order, so the handle goes first and cancels what is
// still open.
AsyncDNS::AddressCallback recordAddresses(Result& result) {
    return [&result](std::optional<std::string> error, std::vector<AsyncDNS::Address> addresses) {
        result.called = true;
        result.error = std::move(error);
        for (const auto& address : addresses) {
            result.items.push_back(text(address));
        }
    };
}

AsyncDNS::NamesCallback recordNames(Result& result) {
    return [&result](std::optional<std::string> error, std::vector<std::string> names) {
        result.called = true;
        result.error = std::move(error);
        result.items = std::move(names);
    };
}

class AsyncDNSTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new QD::Test::TestDNSServer(kZone); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    static AsyncDNS::Options options(int timeoutMs = 1000, int tries = 3) {
        AsyncDNS::Options result;
        result.resolv_conf = server_->resolvConf();
        result.timeout_ms = timeoutMs;
        result.tries = tries;
        return result;
    }

    bool wait(const Result& result) {
        return runUntil(loop_, [&] { return result.called; });
    }

    // Counts the log entries that begin with the name and a space; without the space, a longer
    // name with the same beginning would count too. Earlier tests may have asked for the same
    // name, so callers that expect queries compare with a count taken beforehand.
    static int queriesFor(const std::string& name) {
        const auto queries = server_->queries();
        return static_cast<int>(std::count_if(queries.begin(), queries.end(), [&](const auto& q) {
            return q.rfind(name + " ", 0) == 0;
        }));
    }

    static QD::Test::TestDNSServer* server_;
    // The order of these three members matters: the loop uses the clock and the resolver uses the
    // loop, so they are built in this order and destroyed in reverse.
    QD::SystemClock clock_;
    QD::EventLoop loop_{clock_};
    AsyncDNS dns_{loop_, options()};
};

QD::Test::TestDNSServer* AsyncDNSTest::server_ = nullptr;

TEST_F(AsyncDNSTest, LiteralsAreAnsweredBeforeResolveReturns) {
    {
        // Preset to a value so that an empty error afterwards proves the callback has run.
        std::optional<std::string> error{"not called"};
        std::vector<AsyncDNS::Address> addresses;
        auto handle = dns_.resolve("10.1.2.3", 443, [&](auto e, auto a) {
            error = std::move(e);
            addresses = std::move(a);
        });
        EXPECT_EQ(handle.value(), 0u);
        EXPECT_FALSE(error.has_value());
        ASSERT_EQ(addresses.size(), 1u);
        sockaddr_in expected;
        std::memset(&expected, 0, sizeof(expected));
        expected.sin_family = AF_INET;
        expected.sin_port = htons(443);
        expected.sin_addr.s_addr = htonl(0x0a010203);
        ASSERT_TRUE(std::holds_alternative<sockaddr_in>(addresses[0]));
        EXPECT_EQ(std::memcmp(&std::get<sockaddr_in>(addresses[0]), &expected, sizeof(expected)), 0);
        handle.reset();
    }
    {
        std::vector<AsyncDNS::Address> addresses;
        auto handle = dns_.resolve("::1", 443, [&](auto, auto a) { addresses = std::move(a); });
        EXPECT_EQ(handle.value(), 0u);
        ASSERT_EQ(addresses.size(), 1u);
        sockaddr_in6 expected;
        std::memset(&expected, 0, sizeof(expected));
        expected.sin6_family = AF_INET6;
        expected.sin6_port = htons(443);
        expected.sin6_addr = in6addr_loopback;
        ASSERT_TRUE(std::holds_alternative<sockaddr_in6>(addresses[0]));
        EXPECT_EQ(std::memcmp(&std::get<sockaddr_in6>(addresses[0]), &expected, sizeof(expected)), 0);
    }
    // Literal answers take no lookup id and ask no server.
    Result result;
    auto handle = dns_.resolve("a.test", 0, recordAddresses(result));
    EXPECT_EQ(handle.value(), 1u);
    ASSERT_TRUE(wait(result));
    EXPECT_FALSE(result.error);
    EXPECT_THAT(result.items, ElementsAre("192.0.2.1 port 0", "2001:db8::1 port 0"));
}

TEST_F(AsyncDNSTest, OverrideTableIgnoresCaseAndOnlyServesAddressLookups) {
    dns_.addHost("Example.Test", QD::IPv4Address("192.0.2.7"));
    Result first;
    auto handle = dns_.resolve("example.TEST", 80, recordAddresses(first));
    EXPECT_TRUE(first.called);
    EXPECT_EQ(handle.value(), 0u);
    EXPECT_FALSE(first.error);
    EXPECT_THAT(first.items, ElementsAre("192.0.2.7 port 80"));

    // The same name in other letter case, so this replaces the IPv4 entry instead of adding to it:
    // the next lookup yields the IPv6 address alone.
    dns_.addHost("EXAMPLE.test", QD::IPv6Address("2001:db8::7"));
    Result replaced;
    dns_.resolve("example.test", 81, recordAddresses(replaced));
    EXPECT_THAT(replaced.items, ElementsAre("2001:db8::7 port 81"));

    Result cname;
    Result txt;
    // CNAME and TXT lookups pass the override table by and go to the server, whose zone lacks
    // example.test. They therefore take ids 1 and 2 and end in an error.
    auto cnameHandle = dns_.resolveCNAME("example.test", recordNames(cname));
    auto txtHandle = dns_.resolveTXT("example.test", recordNames(txt));
    EXPECT_FALSE(cname.called);
    EXPECT_EQ(cnameHandle.value(), 1u);
    EXPECT_EQ(txtHandle.value(), 2u);
    ASSERT_TRUE(runUntil(loop_, [&] { return cname.called && txt.called; }));
    EXPECT_EQ(cname.error, "Domain name not found");
    EXPECT_EQ(txt.error, "Domain name not found");
    EXPECT_THAT(cname.items, IsEmpty());
}

TEST_F(AsyncDNSTest, AddressLookupsCarryThePort) {
    Result both;
    Result v4;
    auto bothHandle = dns_.resolve("a.test", 8443, recordAddresses(both));
    // The zone has no AAAA record for this name, and one address family is enough for success. The
    // capitals check that letter case does not matter to the lookup.
    auto v4Handle = dns_.resolve("V4ONLY.test", 53, recordAddresses(v4));
    EXPECT_EQ(bothHandle.value(), 1u);
    EXPECT_EQ(v4Handle.value(), 2u);
    ASSERT_TRUE(runUntil(loop_, [&] { return both.called && v4.called; }));
    EXPECT_FALSE(both.error);
    EXPECT_THAT(both.items, ElementsAre("192.0.2.1 port 8443", "2001:db8::1 port 8443"));
    EXPECT_FALSE(v4.error);
    EXPECT_THAT(v4.items, ElementsAre("192.0.2.2 port 53"));

    Result missing;
    auto missingHandle = dns_.resolve("missing.test", 1, recordAddresses(missing));
    ASSERT_TRUE(wait(missing));
    EXPECT_EQ(missing.error, "Domain name not found");
    EXPECT_THAT(missing.items, IsEmpty());
    missingHandle.reset();  // after delivery: nothing happens
}

TEST_F(AsyncDNSTest, CanonicalNameChain) {
    struct Case {
        std::string name;
        std::optional<std::string> error;
        std::vector<std::string> names;
    };
    // The names follow the chain in order and leave out the name asked for, so alias.test gives
    // mid.test and a.test. A name that exists without an alias is a success with an empty list,
    // while a chain that ends at a missing name is an error and delivers none of the names on the
    // way.
    const Case cases[] = {
        {"alias.test", std::nullopt, {"mid.test", "a.test"}},
        {"a.test", std::nullopt, {}},
        {"missing.test", "Domain name not found", {}},
        {"dangling.test", "Domain name not found", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Result result;
        auto handle = dns_.resolveCNAME(c.name, recordNames(result));
        ASSERT_TRUE(wait(result));
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.items, c.names);
    }
}

TEST_F(AsyncDNSTest, TextRecords) {
    struct Case {
        std::string name;
        std::optional<std::string> error;
        std::vector<std::string> texts;
    };
    // The strings within one record are joined with nothing between them, while separate records
    // stay separate items. notxt.test exists but has an A record only, so its error differs from
    // that of a missing name.
    const Case cases[] = {
        // One record of two character-strings, and a second record.
        {"txt.test", std::nullopt, {"abcd", "second record"}},
        // The CNAME in the answer section is skipped.
        {"txtalias.test", std::nullopt, {"abcd", "second record"}},
        {"notxt.test", "DNS server returned answer with no data", {}},
        {"missing.test", "Domain name not found", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Result result;
        auto handle = dns_.resolveTXT(c.name, recordNames(result));
        ASSERT_TRUE(wait(result));
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.items, c.texts);
    }
}

TEST_F(AsyncDNSTest, SilentServerTimesOut) {
    AsyncDNS quick(loop_, options(100, 2));
    Result result;
    const int asked = queriesFor("slow.test");
    auto handle = quick.resolveTXT("slow.test", recordNames(result));
    ASSERT_TRUE(runUntil(loop_, [&] { return result.called; }, 20s));
    EXPECT_EQ(result.error, "Timeout while contacting DNS servers");
    EXPECT_THAT(result.items, IsEmpty());
    // Both tries reached the server.
    EXPECT_EQ(queriesFor("slow.test") - asked, 2);
}

TEST_F(AsyncDNSTest, ErrorEventsOfResolverSocketsAreHandled) {
    // Nothing listens on this address. The ICMP error reaches the library's socket as an error
    // event without readability; unless the library reads it, the event is reported again at
    // once, and the loop would spin until the lookup times out.
    const std::string conf = server_->resolvConf() + ".nobody";
    QD::Test::writeFile(conf, "nameserver 127.0.0.254\n");
    AsyncDNS::Options nobody = options(300, 2);
    nobody.resolv_conf = conf;
    AsyncDNS dns(loop_, nobody);
    Result result;
    auto handle = dns.resolve("a.test", 1, recordAddresses(result));
    // The condition is evaluated again as the loop goes round, so counting its calls measures how
    // often the loop woke up.
    int passes = 0;
    ASSERT_TRUE(runUntil(loop_, [&] {
        ++passes;
        return result.called;
    }, 20s));
    std::remove(conf.c_str());
    ASSERT_TRUE(result.error.has_value());
    EXPECT_THAT(*result.error, ::testing::AnyOf("Timeout while contacting DNS servers",
                                                "Could not contact DNS servers"));
    // A pass every few milliseconds for about two seconds, not a busy loop.
    EXPECT_LT(passes, 3000);
}

TEST_F(AsyncDNSTest, ALaterResolverConfigurationAppliesToLaterLookups) {
    // Built over a configuration whose server does not exist, then pointed at the test's server:
    // the next lookup asks that server.
    const std::string conf = server_->resolvConf() + ".elsewhere";
    QD::Test::writeFile(conf, "nameserver 127.0.0.254\n");
    AsyncDNS dns(loop_, [&] {
        AsyncDNS::Options elsewhere = options(200, 1);
        elsewhere.resolv_conf = conf;
        return elsewhere;
    }());
    Result before;
    auto beforeHandle = dns.resolveTXT("txt.test", recordNames(before));
    ASSERT_TRUE(runUntil(loop_, [&] { return before.called; }, 20s));
    std::remove(conf.c_str());
    // This failure has to come first: it shows that the resolver used the other configuration,
    // without which the later success would say nothing about setResolvConf.
    EXPECT_TRUE(before.error.has_value());

    dns.setResolvConf(server_->resolvConf());
    Result after;
    auto afterHandle = dns.resolveTXT("txt.test", recordNames(after));
    ASSERT_TRUE(runUntil(loop_, [&] { return after.called; }, 20s));
    EXPECT_FALSE(after.error.has_value()) << *after.error;
    EXPECT_THAT(after.items, ::testing::UnorderedElementsAre("abcd", "second record"));
}

TEST_F(AsyncDNSTest, ReleasedHandlesCancelDelivery) {
    // Released before the loop started the lookup: the server is never asked.
    Result early;
    auto earlyHandle = dns_.resolveTXT("early.test", recordNames(early));
    earlyHandle.reset();

    // Released while the server is being asked (it never answers).
    AsyncDNS quick(loop_, options(100, 1));
    Result late;
    const int asked = queriesFor("slow2.test");
    auto lateHandle = quick.resolve("slow2.test", 1, recordAddresses(late));
    // Waiting for the query to appear in the log makes sure that the handle is released in the
    // middle of the lookup and not before it started.
    ASSERT_TRUE(runUntil(loop_, [&] { return queriesFor("slow2.test") > asked; }));
    lateHandle.reset();

    // Well past the time-out of the abandoned lookup, and after a later lookup has completed.
    Result after;
    auto afterHandle = dns_.resolveTXT("txt.test", recordNames(after));
    ASSERT_TRUE(wait(after));
    runFor(loop_, 1500ms);
    EXPECT_FALSE(early.called);
    EXPECT_FALSE(late.called);
    // An absolute count works here because no other test asks for early.test.
    EXPECT_EQ(queriesFor("early.test"), 0);
}

TEST_F(AsyncDNSTest, CallbacksMayStartLookupsAndReleaseHandles) {
    Result inner;
    Result victim;
    // Declared outside the callback that fills it. A holder local to the callback would be
    // released when the callback returns and would cancel the inner lookup.
    QD::RAIIHolder<std::uint64_t> innerHandle;
    auto victimHandle = std::make_unique<QD::RAIIHolder<std::uint64_t>>(
        dns_.resolveTXT("slow.test", recordNames(victim)));
    bool outerCalled = false;
    QD::RAIIHolder<std::uint64_t> outerHandle;
    outerHandle = dns_.resolveCNAME("alias.test", [&](auto error, auto names) {
        outerCalled = true;
        EXPECT_FALSE(error);
        EXPECT_EQ(names.size(), 2u);
        innerHandle = dns_.resolveTXT("txt.test", recordNames(inner));
        victimHandle.reset();
        outerHandle.reset();  // its own handle, while it runs
    });
    ASSERT_TRUE(runUntil(loop_, [&] { return inner.called; }));
    EXPECT_TRUE(outerCalled);
    EXPECT_THAT(inner.items, ElementsAre("abcd", "second record"));
    EXPECT_FALSE(victim.called);
}

TEST_F(AsyncDNSTest, CallbackExceptionReachesTheLoopCallerAndTheResolverGoesOn) {
    auto handle = dns_.resolveTXT("txt.test", [](auto, auto) {
        throw std::runtime_error("from the callback");
    });
    bool thrown = false;
    try {
        // The condition stays false, so the exception is what ends this run before the 5 seconds
        // are up.
        runUntil(loop_, [] { return false; }, 5s);
    } catch (const std::runtime_error& error) {
        thrown = std::string(error.what()) == "from the callback";
    }
    EXPECT_TRUE(thrown);
    Result next;
    auto nextHandle = dns_.resolveTXT("txt.test", recordNames(next));
    ASSERT_TRUE(wait(next));
    EXPECT_FALSE(next.error);
}

TEST_F(AsyncDNSTest, DestroyingTheResolverEndsOpenLookups) {
    auto dns = std::make_unique<AsyncDNS>(loop_, options());
    Result running;
    Result requested;
    const int asked = queriesFor("slow.test");
    auto runningHandle = dns->resolveTXT("slow.test", recordNames(running));
    // From here the first lookup is with the server. The second is requested with no loop pass
    // before the reset, so its start job stays queued. Together they cover both states a lookup
    // can be in when the resolver goes.
    ASSERT_TRUE(runUntil(loop_, [&] { return queriesFor("slow.test") > asked; }));
    auto requestedHandle = dns->resolveTXT("txt.test", recordNames(requested));
    dns.reset();
    // No loop pass lies between the reset and this check: the destructor itself has to call the
    // callback, so the Result must still exist at that point.
    EXPECT_TRUE(running.called);
    EXPECT_EQ(running.error, "DNS query cancelled");
    // A lookup whose start job had not run is dropped without a call.
    EXPECT_FALSE(requested.called);
    // Handles released after the resolver has gone do nothing.
    requestedHandle.reset();
    runningHandle.reset();
}

TEST_F(AsyncDNSTest, LookupsFromOtherThreads) {
    std::atomic<int> delivered{0};
    std::atomic<bool> wrong{false};
    std::vector<std::thread> threads;
    // Sized in advance, so the threads fill fixed slots: thread 3 with j = 1 writes slot 7.
    // Keeping the handles here lets the lookups outlive the pass that started them; left in the
    // local variable, they would be cancelled at its end.
    std::vector<QD::RAIIHolder<std::uint64_t>> handles(8);
    std::mutex handlesMutex;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            for (int j = 0; j < 2; ++j) {
                auto handle = dns_.resolveTXT("txt.test", [&](auto error, auto texts) {
                    if (error || texts.size() != 2) {
                        wrong = true;
                    }
                    ++delivered;
                });
                std::lock_guard lock(handlesMutex);
                handles[static_cast<std::size_t>(i * 2 + j)] = std::move(handle);
            }
            // A lookup released at once from this thread never reports.
            auto dropped = dns_.resolveTXT("txt.test", [&](auto, auto) { wrong = true; });
        });
    }
    ASSERT_TRUE(runUntil(loop_, [&] { return delivered.load() == 8; }, 20s));
    // Joined before the extra run, so that the dropped lookups have been requested and released by
    // then. That run gives a surplus or cancelled delivery time to show up.
    for (auto& thread : threads) {
        thread.join();
    }
    runFor(loop_, 100ms);
    EXPECT_EQ(delivered.load(), 8);
    EXPECT_FALSE(wrong.load());
}

}  // namespace
