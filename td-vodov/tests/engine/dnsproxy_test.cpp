// The DNS proxy on ordinary loopback sockets: real clients, the scripted DNS server as a real
// upstream, and a scripted upstream socket where a server has to misbehave on purpose.

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dnsproxytestutil.h"
#include "testdnsserver.h"
#include "qd/loglimiter.h"
#include "testkit/logcapture.h"
#include "tindrel/engine/dnsproxy.h"

namespace QD {
namespace {

using namespace DNSProxyTesting;

// Drives a proxy from both sides and checks what crosses it: ids, bytes, lifetimes, limits, log
// lines and construction errors. The fixture holds the stepped loop, the proxy, one client and a
// scripted upstream for the tests that ask for it. Sends go straight to the kernel, but the proxy
// handles them only when a test turns the loop, so datagrams can be queued first and processed
// later. Query lifetimes pass when a test advances the fake clock, while waiting for datagrams is
// bounded in real time. The last test needs no proxy and reads resolver files directly.
constexpr const char* kZone = R"(
a.test. 60 IN A 10.0.0.1
b.test. 60 IN A 10.0.0.2
)";

// These are compared as whole messages, so a change of wording in the proxy must be repeated here.
constexpr const char* kShortQuery = "DNSProxy: Failed to parse incoming DNS message: Not enough space in PacketBuffer";
constexpr const char* kShortReply = "DNSProxy: Failed to parse incoming DNS reply: Not enough space in PacketBuffer";

// The loop is declared first and thus destroyed last, after the proxy that was given a reference
// to it. Tests call one of the start methods before they use `local_` or `upstream_`.
class DNSProxyTest : public ::testing::Test {
protected:
    // A proxy on port 53 of a loopback address of its own.
    void startProxy(const DNSProxy::Address& upstream) {
        // Port 53 may be taken on a random address, so another address is tried, up to 20 times.
        for (int attempt = 0; attempt < 20 && !proxy_; ++attempt) {
            const std::string address = randomLoopback();
            try {
                proxy_ = std::make_unique<DNSProxy>(IPv4Address(address), upstream, false, stepped_.loop);
                local_ = address;
            } catch (const std::runtime_error& error) {
                // Only a failed bind is cured by another address. "Failed to connect remote
                // socket", for example, has no "bind" in it and is thrown on, which fails the test
                // with the real cause.
                if (std::string(error.what()).find("bind") == std::string::npos) {
                    throw;
                }
            }
        }
        ASSERT_TRUE(proxy_) << "no free loopback address for the proxy";
    }

    // A scripted upstream server on port 53 of a loopback address of its own, and a proxy to it.
    void startWithScriptedUpstream() {
        for (int attempt = 0; attempt < 20; ++attempt) {
            const std::string address = randomLoopback();
            auto endpoint = std::make_unique<UdpEndpoint>(address, 53);
            // An endpoint does not throw when its address is taken; it has to be asked.
            if (endpoint->bound()) {
                upstream_ = std::move(endpoint);
                upstream_address_ = address;
                break;
            }
        }
        ASSERT_TRUE(upstream_) << "no free loopback address for the upstream";
        startProxy(IPv4Address(upstream_address_));
    }

    // Requires startWithScriptedUpstream() first. Receiving also records the proxy's socket as the
    // target of the next upstream_->reply().
    std::optional<Bytes> atUpstream() { return stepped_.receive(*upstream_); }

    SteppedLoop stepped_;
    std::unique_ptr<DNSProxy> proxy_;
    std::string local_;
    std::unique_ptr<UdpEndpoint> upstream_;
    std::string upstream_address_;
    UdpEndpoint client_{"127.0.0.1"};
};

TEST_F(DNSProxyTest, ClientsWithCollidingIdsEachGetTheirOwnReply) {
    QD::Test::TestDNSServer server(kZone);
    startProxy(IPv4Address(server.address()));
    UdpEndpoint other("127.0.0.1");

    client_.sendTo(local_, 53, dnsQuery(0x4242, "a.test"));
    other.sendTo(local_, 53, dnsQuery(0x4242, "b.test"));
    const auto first = stepped_.receive(client_);
    const auto second = stepped_.receive(other);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(idOf(*first), 0x4242);
    EXPECT_EQ(questionOf(*first), "a.test");
    EXPECT_EQ(lastAddressOf(*first), "10.0.0.1");
    EXPECT_EQ(idOf(*second), 0x4242);
    EXPECT_EQ(questionOf(*second), "b.test");
    EXPECT_EQ(lastAddressOf(*second), "10.0.0.2");

    // Many queries of one client, all with the same id, in flight together.
    constexpr int kQueries = 200;
    for (int i = 0; i < kQueries; ++i) {
        client_.sendTo(local_, 53, dnsQuery(7, i % 2 == 0 ? "a.test" : "b.test"));
    }
    std::map<std::string, int> answers;
    for (int i = 0; i < kQueries; ++i) {
        const auto reply = stepped_.receive(client_);
        ASSERT_TRUE(reply) << "reply " << i;
        EXPECT_EQ(idOf(*reply), 7);
        // Name and address form one key: an answer paired with the wrong question would add a
        // third entry instead of hiding in a total.
        ++answers[questionOf(*reply) + " " + lastAddressOf(*reply)];
    }
    EXPECT_EQ(answers, (std::map<std::string, int>{{"a.test 10.0.0.1", kQueries / 2},
                                                   {"b.test 10.0.0.2", kQueries / 2}}));
    // The two opening queries and the 200 repeats make 202 at the server, so the proxy neither
    // merges equal questions nor answers them from a cache.
    EXPECT_EQ(server.queries().size(), 2u + kQueries);
}

TEST_F(DNSProxyTest, QueriesLeaveUnchangedButForUnpredictableIdsAndRepliesReturnInAnyOrder) {
    startWithScriptedUpstream();
    constexpr int kQueries = 64;
    std::vector<Bytes> sent;
    for (int i = 0; i < kQueries; ++i) {
        // With one id for all, the distinct names are what later shows which reply belongs to
        // which query.
        sent.push_back(dnsQuery(0x1111, fmt::format("q{}.test", i)));
        client_.sendTo(local_, 53, sent.back());
    }
    std::vector<Bytes> forwarded;
    std::set<std::uint16_t> ids;
    for (int i = 0; i < kQueries; ++i) {
        auto query = atUpstream();
        ASSERT_TRUE(query);
        ASSERT_EQ(query->size(), sent[i].size());
        // The first two bytes are the id, the one part the proxy replaces; everything after it
        // must be identical.
        EXPECT_TRUE(std::equal(query->begin() + 2, query->end(), sent[i].begin() + 2));
        ids.insert(idOf(*query));
        forwarded.push_back(std::move(*query));
    }
    // All 64 queries wait at once, so a repeated id would leave two of them indistinguishable when
    // the replies come.
    EXPECT_EQ(ids.size(), std::size_t{kQueries});
    int successors = 0;
    for (int i = 1; i < kQueries; ++i) {
        // The cast makes 0 the successor of 65535. A simple counter would score 63 here, while
        // randomly chosen ids score almost always 0, so the limit of 8 separates the two without
        // chance failures.
        successors += idOf(forwarded[i]) == static_cast<std::uint16_t>(idOf(forwarded[i - 1]) + 1);
    }
    EXPECT_LT(successors, 8) << "upstream ids follow each other";

    // Answering from last to first shows that replies are matched by id and not by order of
    // arrival.
    for (auto it = forwarded.rbegin(); it != forwarded.rend(); ++it) {
        upstream_->reply(asReply(*it));
    }
    std::set<std::string> names;
    for (int i = 0; i < kQueries; ++i) {
        const auto reply = stepped_.receive(client_);
        ASSERT_TRUE(reply);
        EXPECT_EQ(idOf(*reply), 0x1111);
        names.insert(questionOf(*reply));
    }
    EXPECT_EQ(names.size(), std::size_t{kQueries});
}

// Each case leaves a reply that must not reach the client, then a query and reply that must: the
// first datagram the client gets is the second reply.
TEST_F(DNSProxyTest, AReplyReachesItsClientOnceAndOnlyWhileTheQueryWaits) {
    startWithScriptedUpstream();
    Testkit::LogCapture log;

    // Returns the query as the upstream saw it, with the proxy's id. A lambda with a result cannot
    // use ASSERT, so on failure twelve zero bytes stand in, enough for the header access that
    // follows.
    const auto ask = [&](const std::string& name) {
        client_.sendTo(local_, 53, dnsQuery(0xABCD, name));
        auto query = atUpstream();
        EXPECT_TRUE(query);
        return query.value_or(Bytes(12, 0));
    };
    const auto expectNextReplyFor = [&](const std::string& name) {
        const Bytes query = ask(name);
        upstream_->reply(asReply(query));
        const auto reply = stepped_.receive(client_);
        ASSERT_TRUE(reply);
        EXPECT_EQ(idOf(*reply), 0xABCD);
        EXPECT_EQ(questionOf(*reply), name);
    };

    {
        SCOPED_TRACE("a second reply to one query");
        const Bytes query = ask("twice.test");
        upstream_->reply(asReply(query));
        // The id is the same as before, but the first reply has already used up the waiting query.
        upstream_->reply(asReply(query));
        const auto reply = stepped_.receive(client_);
        ASSERT_TRUE(reply);
        EXPECT_EQ(questionOf(*reply), "twice.test");
        expectNextReplyFor("after-twice.test");
        // Checked after the next exchange, when the loop has surely read the second reply. The
        // space after the id keeps 12 from matching 123.
        EXPECT_TRUE(log.contains("Debug", fmt::format("Dropped reply with id {} ", idOf(query))));
    }
    {
        SCOPED_TRACE("a reply to an id that no query holds");
        const Bytes query = ask("answered.test");
        upstream_->reply(asReply(query));
        ASSERT_TRUE(stepped_.receive(client_));
        Bytes forged = asReply(dnsQuery(0, "forged.test"));
        // The only query has been answered, so nothing is waiting and the neighbouring id is free
        // too; the cast wraps 65535 to 0.
        setId(forged, static_cast<std::uint16_t>(idOf(query) + 1));
        upstream_->reply(forged);
        expectNextReplyFor("after-forged.test");
    }
    {
        SCOPED_TRACE("a reply after the query's lifetime");
        const Bytes query = ask("late.test");
        // Exactly the lifetime already counts as too late; the last case stops one millisecond
        // earlier and its reply is still delivered.
        stepped_.clock.advance(DNSProxy::kQueryLifetime);
        upstream_->reply(asReply(query));
        expectNextReplyFor("after-late.test");
    }
    {
        SCOPED_TRACE("a reply just within the lifetime");
        const Bytes query = ask("slow.test");
        stepped_.clock.advance(DNSProxy::kQueryLifetime - 1ms);
        upstream_->reply(asReply(query));
        const auto reply = stepped_.receive(client_);
        ASSERT_TRUE(reply);
        EXPECT_EQ(questionOf(*reply), "slow.test");
    }
    // One drop each for the repeated, the forged and the late reply; the slow one adds none.
    EXPECT_EQ(log.count("Debug", "DNSProxy: Dropped reply with id"), 3u);
}

TEST_F(DNSProxyTest, DatagramsShorterThanTheHeaderAreDroppedWithAWarning) {
    startWithScriptedUpstream();
    Testkit::LogCapture log;
    // The header has 12 bytes, so 11 is the longest size that is too short, and 0 is a legal UDP
    // datagram that must not be taken for the end of input.
    for (const std::size_t size : {0u, 1u, 11u}) {
        SCOPED_TRACE(size);
        log.clear();
        client_.sendTo(local_, 53, Bytes(size, 0x55));
        // This valid query is queued behind the short one, so its arrival upstream proves that the
        // short one was dealt with.
        client_.sendTo(local_, 53, dnsQuery(9, "after.test"));
        auto query = atUpstream();
        ASSERT_TRUE(query);
        EXPECT_EQ(questionOf(*query), "after.test");
        EXPECT_EQ(log.messages("Warning"), std::vector<std::string>{kShortQuery});

        // The short reply must not disturb the waiting query, whose proper reply follows and still
        // has to reach the client.
        upstream_->reply(Bytes(size, 0x55));
        upstream_->reply(asReply(*query));
        const auto reply = stepped_.receive(client_);
        ASSERT_TRUE(reply);
        EXPECT_EQ(questionOf(*reply), "after.test");
        // The log is not cleared between the two directions, so the earlier warning is still first
        // in the list.
        EXPECT_EQ(log.messages("Warning"), (std::vector<std::string>{kShortQuery, kShortReply}));
    }

    // A bare header is a message.
    Bytes header(12, 0);
    setId(header, 0x0102);
    client_.sendTo(local_, 53, header);
    auto query = atUpstream();
    ASSERT_TRUE(query);
    ASSERT_EQ(query->size(), 12u);
    // Sent back without the reply flag, so the client should receive the very bytes it sent, with
    // its own id restored.
    upstream_->reply(*query);
    const auto reply = stepped_.receive(client_);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, header);
}

TEST_F(DNSProxyTest, FloodsOfBadDatagramsWriteAFewLines) {
    startWithScriptedUpstream();
    Testkit::LogCapture log;
    constexpr int kFlood = 100;
    // A partial send would make the counts below meaningless, hence the check that all 100 copies
    // left.
    ASSERT_EQ(client_.sendCopies(local_, 53, Bytes(1, 0x55), kFlood), kFlood);
    client_.sendTo(local_, 53, dnsQuery(9, "after.test"));
    const auto query = atUpstream();
    ASSERT_TRUE(query);
    for (int i = 0; i < kFlood; ++i) {
        upstream_->reply(Bytes(1, 0x55));
    }
    upstream_->reply(asReply(*query));
    ASSERT_TRUE(stepped_.receive(client_));
    // Each message has its own allowance: the flood of queries does not use up the burst for
    // replies. The total of two bursts then shows that nothing else was logged.
    EXPECT_EQ(log.count("Warning", kShortQuery), LogLimiter::kDefaultBurst);
    EXPECT_EQ(log.count("Warning", kShortReply), LogLimiter::kDefaultBurst);
    EXPECT_EQ(log.lines().size(), 2 * LogLimiter::kDefaultBurst);
}

TEST_F(DNSProxyTest, LongDatagramsPassWhole) {
    startWithScriptedUpstream();
    Bytes query = dnsQuery(0x2222, "long.test");
    query.resize(4000);
    // Header and question take 27 bytes (12, then 11 for the name and 4 for type and class), so
    // filling from 30 leaves them intact. The changing values reveal bytes that were shifted or
    // lost, which zeros would not.
    for (std::size_t i = 30; i < query.size(); ++i) {
        query[i] = static_cast<std::uint8_t>(i * 7);
    }
    client_.sendTo(local_, 53, query);
    auto forwarded = atUpstream();
    ASSERT_TRUE(forwarded);
    ASSERT_EQ(forwarded->size(), query.size());
    EXPECT_TRUE(std::equal(forwarded->begin() + 2, forwarded->end(), query.begin() + 2));

    Bytes reply = asReply(*forwarded);
    // Close to the 65507 bytes that one UDP datagram can carry over IPv4, so a smaller buffer in
    // the proxy would cut it.
    reply.resize(60000);
    for (std::size_t i = 30; i < reply.size(); ++i) {
        reply[i] = static_cast<std::uint8_t>(i * 13);
    }
    upstream_->reply(reply);
    const auto received = stepped_.receive(client_);
    ASSERT_TRUE(received);
    ASSERT_EQ(received->size(), reply.size());
    EXPECT_EQ(idOf(*received), 0x2222);
    EXPECT_TRUE(std::equal(received->begin() + 2, received->end(), reply.begin() + 2));
}

TEST_F(DNSProxyTest, AProxyThatIsItsOwnUpstreamDropsTheQueryInsteadOfLooping) {
    Testkit::LogCapture log;
    std::string address;
    // startProxy() cannot serve here, since the upstream has to be the same address as the one
    // picked for each attempt.
    for (int attempt = 0; attempt < 20 && !proxy_; ++attempt) {
        address = randomLoopback();
        try {
            proxy_ = std::make_unique<DNSProxy>(IPv4Address(address), IPv4Address(address), false, stepped_.loop);
        } catch (const std::runtime_error&) {
        }
    }
    ASSERT_TRUE(proxy_);
    client_.sendTo(address, 53, dnsQuery(1, "loop.test"));
    ASSERT_TRUE(stepped_.until(
        [&] { return log.contains("Warning", "DNSProxy: Dropped a query from the proxy's own upstream socket"); }));
    // Gives a loop, if there were one, time to write more warnings; the count below must still be
    // 1.
    stepped_.runFor(100ms);
    EXPECT_EQ(log.count("Warning", "own upstream socket"), 1u);
    EXPECT_FALSE(client_.tryReceive());
}

TEST_F(DNSProxyTest, AFloodIsReadInBoundedBatches) {
    startWithScriptedUpstream();
    constexpr int kQueries = 150;
    for (int i = 0; i < kQueries; ++i) {
        client_.sendTo(local_, 53, dnsQuery(static_cast<std::uint16_t>(i), "flood.test"));
    }
    // Reads what has already arrived without turning the loop, so counting does not let the proxy
    // forward more.
    const auto drain = [&] {
        int count = 0;
        while (upstream_->tryReceive()) {
            ++count;
        }
        return count;
    };
    // The socket already holds every query: one pass forwards one batch and lets the loop go on.
    stepped_.loop.step();
    EXPECT_EQ(drain(), DNSProxy::kMaxDatagramsPerWakeup);
    int total = DNSProxy::kMaxDatagramsPerWakeup;
    // Each check turns into a further drain, and `total` collects them. Equality also catches
    // duplicates: a total that jumps past 150 never matches and runs into the timeout.
    ASSERT_TRUE(stepped_.until([&] { return (total += drain()) == kQueries; }));
}

// In-flight queries keep their ids however many others come: when no free id is found the new
// query is dropped, and the oldest query still gets its reply.
TEST_F(DNSProxyTest, WhenIdsRunOutNewQueriesAreDroppedAndWaitingOnesKeepTheirIds) {
    startWithScriptedUpstream();
    Testkit::LogCapture log;
    client_.sendTo(local_, 53, dnsQuery(0x0F0F, "first.test"));
    const auto first = atUpstream();
    ASSERT_TRUE(first);

    const Bytes filler = dnsQuery(0x3333, "filler.test");
    int sent = 0;
    // The upstream stays silent and the clock stands still, so no id is released. An id has 16
    // bits, hence at most 65536 can be held, and the cap of 80000 lies beyond that.
    while (!log.contains("Warning", "DNSProxy: Too many queries in flight, query dropped") && sent < 80000) {
        ASSERT_EQ(client_.sendCopies(local_, 53, filler, DNSProxy::kMaxDatagramsPerWakeup),
                  DNSProxy::kMaxDatagramsPerWakeup);
        sent += DNSProxy::kMaxDatagramsPerWakeup;
        // The batch waits in the socket already: one pass takes all of it.
        stepped_.loop.step();
    }
    ASSERT_TRUE(log.contains("Warning", "DNSProxy: Too many queries in flight, query dropped"));
    // Guards against a proxy that gives up early, with many ids still unused.
    EXPECT_GT(sent, 30000);

    // Nothing was received upstream since the first query, and this reply carries its id; had the
    // id been handed to a filler, the client would see the wrong name.
    upstream_->reply(asReply(*first));
    const auto reply = stepped_.receive(client_);
    ASSERT_TRUE(reply);
    EXPECT_EQ(questionOf(*reply), "first.test");
    EXPECT_EQ(idOf(*reply), 0x0F0F);

    // Once the lifetime has passed every id is free again.
    stepped_.clock.advance(DNSProxy::kQueryLifetime);
    // Clears out the filler queries still waiting at the upstream, which atUpstream() would
    // otherwise return in place of the new ones.
    while (upstream_->tryReceive()) {
    }
    log.clear();
    for (int i = 0; i < 200; ++i) {
        client_.sendTo(local_, 53, dnsQuery(static_cast<std::uint16_t>(i), "again.test"));
        ASSERT_TRUE(atUpstream());
    }
    EXPECT_FALSE(log.contains("Warning", "Too many queries"));
}

TEST_F(DNSProxyTest, ConstructionFailuresNameTheSocketAndTheSystemError) {
    startWithScriptedUpstream();
    struct Case {
        std::string local;
        std::string upstream;
        std::string error;
    };
    // The first address is held by the fixture's proxy, and the second is reserved for
    // documentation and so not expected on this machine. The third fails later, at connect,
    // because the system refuses a broadcast address to a socket without the broadcast option.
    const std::vector<Case> cases{
        {local_, upstream_address_, "DNSProxy: Failed to bind local socket: Address already in use"},
        {"192.0.2.1", upstream_address_, "DNSProxy: Failed to bind local socket: Cannot assign requested address"},
        {randomLoopback(), "255.255.255.255", "DNSProxy: Failed to connect remote socket: Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        try {
            DNSProxy proxy(IPv4Address(c.local), IPv4Address(c.upstream), false, stepped_.loop);
            // Reached only if the constructor did not throw.
            ADD_FAILURE() << "constructed";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), c.error);
        }
    }
    // The failed constructions left nothing behind: the first proxy still forwards.
    client_.sendTo(local_, 53, dnsQuery(5, "still.test"));
    EXPECT_TRUE(atUpstream());
}

TEST(DNSProxySystemServer, FirstServerOfAResolverFile) {
    char pattern[] = "/tmp/tindrel-resolv-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path dir = pattern;
    struct Case {
        const char* name;
        std::optional<std::string> contents;  // none: no such file
        DNSProxy::Address expected;
    };
    // A configuration without a usable server means the local name server, as the resolver
    // library reads it.
    const DNSProxy::Address local{IPv4Address("127.0.0.1")};
    const std::vector<Case> cases{
        {"one IPv4 server", "nameserver 192.0.2.1\n", IPv4Address("192.0.2.1")},
        {"the first of two", "nameserver 192.0.2.1\nnameserver 192.0.2.2\n", IPv4Address("192.0.2.1")},
        {"IPv6", "nameserver 2001:db8::35\n", IPv6Address("2001:db8::35")},
        {"after comments and other keys", "# resolver\nsearch example.org\noptions ndots:2\nnameserver 198.51.100.7\n",
         IPv4Address("198.51.100.7")},
        {"an unreadable server is skipped", "nameserver not-an-address\nnameserver 192.0.2.9\n",
         IPv4Address("192.0.2.9")},
        {"the stub resolver, named in a given file, stays", "nameserver 127.0.0.53\n", IPv4Address("127.0.0.53")},
        {"brackets and a port are not resolver syntax", "nameserver [2001:db8::1]:5353\n", local},
        {"empty", "", local},
        {"no such file", std::nullopt, local},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / "resolv.conf";
        // Takes away the previous case's file, without which "no such file" would read old
        // contents. Removing a file that does not exist is not an error here.
        std::filesystem::remove(path);
        if (c.contents) {
            // The temporary stream is closed at the end of this statement, so the contents are on
            // disk before they are read.
            std::ofstream(path) << *c.contents;
        }
        EXPECT_EQ(DNSProxy::getSystemServer(path.string()), c.expected);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace QD
