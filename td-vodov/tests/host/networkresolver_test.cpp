// Orchestrator discovery against a scripted DNS server on a loopback address and a TLS lighthouse
// on loopback, with the resolver's timers on a fake clock.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qd/crypto.h"
#include "qd/eventloop.h"
#include "qd/log.h"
#include "qd/loglimiter.h"
#include "qd/sslcontext.h"
#include "testcerts.h"
#include "testdnsserver.h"
#include "manualclock.h"
#include "testkit/logcapture.h"
#include "testkit/testnode.h"
#include "testserver.h"
#include "tindrel/host/lighthousereply.h"
#include "tindrel/host/networkresolver.h"

namespace {

using namespace std::chrono_literals;
using QD::NetworkResolver;
using QD::NodeMeta;
using QD::TransportAddress;
using QD::Crypto::Secp256R1::KeyPair;
using QD::Crypto::Secp256R1::PublicKey;
using QD::Crypto::Secp256R1::Signature;
using QD::Protocol::NodeId;
using QD::Test::PeerConnection;

// Runs the resolver through whole attempts: the list of ids in DNS, the records of each id, the
// alias, and the lighthouse as fallback. The fixture owns the DNS server, the lighthouse, the loop
// and the manual clock; serve() must come before start(), because it creates the loop that the
// resolver is given. Zone lines and JSON entries are built from one Orchestrator value and signed
// with the fixture's key, while the resolver's callback collects lists in deliveries_. Tests let
// the loop work with runUntil(), move its timers with advance(), and judge by deliveries, warnings
// and the servers' counts.
constexpr const char* kDomain = "discovery.test";
constexpr const char* kLighthouseHost = "lighthouse.test";
const NodeId kNetwork("0123456789abcdef");

using List = std::vector<NodeMeta>;

// One orchestrator as DNS or the lighthouse publishes it.
struct Orchestrator {
    NodeId id;
    PublicKey key;
    std::uint16_t port;
    // IPv4 as plain text, IPv6 in brackets, so that ":port" can follow it directly in a lighthouse
    // entry. It must not be empty, since transport() looks at its first character.
    std::string address;

    TransportAddress transport() const {
        // For "[2001:db8::1]", 13 characters long, this takes the 11 between the brackets.
        return address.front() == '['
                   ? TransportAddress(QD::IPv6Address(address.substr(1, address.size() - 2)), port)
                   : TransportAddress(QD::IPv4Address(address), port);
    }
    NodeMeta meta() const {
        // The name keeps its default, and sameMeta() compares it, so a delivered entry must come
        // without a name as well.
        NodeMeta meta;
        meta.id = id;
        meta.public_key = key;
        meta.is_orchestrator = true;
        meta.transport_address = transport();
        return meta;
    }
};

Orchestrator orchestrator(std::uint64_t n, std::uint16_t port, std::string address) {
    // Makes a new key pair on each call, so two calls with the same number give different
    // orchestrators; keep the value and use it for both the records and the expectation.
    return {QD::Testkit::nodeId(n), QD::Crypto::Secp256R1::generateKeyPair().public_key, port,
            std::move(address)};
}

// The offset keeps these ids apart from the small numbers used for orchestrators. Tests that put
// several networks into one zone give each its own number, so their record names cannot collide.
NodeId network(std::uint64_t n) { return QD::Testkit::nodeId(0x0100000000000000ULL + n); }

std::string name(const Orchestrator& o, const NodeId& net = kNetwork) {
    // Without the final dot, the form in which the DNS server's query list and the log are
    // compared; the zone helpers add the dot themselves.
    return fmt::format("{}.{}.{}", o.id, net, kDomain);
}

std::string listName(const NodeId& net = kNetwork) {
    return fmt::format("orchestrators.{}.{}", net, kDomain);
}

bool sameMeta(const NodeMeta& a, const NodeMeta& b) {
    return a.id == b.id && a.name == b.name && a.public_key == b.public_key &&
           a.is_orchestrator == b.is_orchestrator && a.transport_address == b.transport_address;
}

::testing::AssertionResult sameList(const List& actual, const List& expected) {
    // Sizes are compared first so that one index is valid in both lists. Order counts: the same
    // entries in another order are a failure.
    if (actual.size() != expected.size()) {
        return ::testing::AssertionFailure() << actual.size() << " orchestrators, expected " << expected.size();
    }
    for (std::size_t i = 0; i < actual.size(); ++i) {
        if (!sameMeta(actual[i], expected[i])) {
            return ::testing::AssertionFailure()
                   << "entry " << i << ": " << actual[i].id.toString() << " at "
                   << actual[i].transport_address.toString() << ", expected " << expected[i].id.toString()
                   << " at " << expected[i].transport_address.toString();
        }
    }
    return ::testing::AssertionSuccess();
}

// The lighthouse: a TLS server on loopback that reads one request head per connection, answers
// with the scripted reply and closes (or, when told to hold, waits until the client closes).
class Lighthouse {
public:
    // The handler runs beside the test, which is why the script and the records it shares with the
    // test sit behind the mutex.
    explicit Lighthouse(const QD::Test::Credential& credential)
        : server_([this](PeerConnection& peer) { serve(peer); }, options(credential)) {}

    std::uint16_t port() const { return server_.port(); }
    int connections() const { return connections_.load(); }
    int served() const { return server_.served(); }

    void reply(std::string text, bool hold = false) {
        // A connection picks its reply after its request has been read, so a change made here can
        // still reach a connection that is already open.
        std::lock_guard lock(mutex_);
        reply_ = std::move(text);
        hold_ = hold;
    }
    // The reply for the next connection only; later ones get the reply set with reply().
    void replyOnce(std::string text, bool hold) {
        std::lock_guard lock(mutex_);
        // Queued replies go out first in, first out, one per connection, ahead of the standing
        // reply.
        once_.push_back({std::move(text), hold});
    }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::vector<std::string> serverNames() const {
        std::lock_guard lock(mutex_);
        return server_names_;
    }

private:
    static QD::Test::TestServer::Options options(const QD::Test::Credential& credential) {
        QD::Test::TestServer::Options options;
        options.tls = credential;
        return options;
    }

    void serve(PeerConnection& peer) {
        // Counted before anything is read, whereas the request is recorded after its head is in. A
        // test that has seen connections() rise must not yet rely on requests().
        ++connections_;
        std::string request;
        while (request.find("\r\n\r\n") == std::string::npos) {
            const std::optional<std::string> chunk = peer.read(4096, 5s);
            // A failed or empty read ends the loop with what has arrived so far, possibly nothing.
            if (!chunk || chunk->empty()) {
                break;
            }
            request += *chunk;
        }
        std::string reply;
        bool hold = false;
        {
            // The lock covers just the bookkeeping and the copy of the reply. Writing happens
            // after it, so a connection held open for seconds does not block the test's calls.
            std::lock_guard lock(mutex_);
            // Recorded even when it is empty, for instance after a refused handshake; the test
            // with the untrusting client expects exactly such an empty entry.
            requests_.push_back(request);
            server_names_.push_back(peer.serverName());
            reply = reply_;
            hold = hold_;
            if (!once_.empty()) {
                // Replaces the standing reply and its hold flag together. Being taken before the
                // handshake check, a queued reply is used up by a failed connection too.
                std::tie(reply, hold) = once_.front();
                once_.erase(once_.begin());
            }
        }
        if (!peer.handshakeDone() || request.empty()) {
            return;
        }
        peer.write(reply);
        // With hold the reply has been sent but the connection stays open, until the client closes
        // it or 20 s pass. The handler does not return meanwhile, which tests see as served() not
        // rising.
        if (hold) {
            peer.readUntilClosed(20s);
            return;
        }
        peer.close();
    }

    mutable std::mutex mutex_;
    // The reply of tests that set none: their fallback reaches the lighthouse and fails without
    // delivering anything.
    std::string reply_ = "HTTP/1.1 500 Internal Server Error\r\n\r\n";
    bool hold_ = false;
    std::vector<std::pair<std::string, bool>> once_;
    std::vector<std::string> requests_;
    std::vector<std::string> server_names_;
    std::atomic<int> connections_{0};
    // Declared last, so it is built after the state its handler uses and destroyed before it.
    QD::Test::TestServer server_;
};

class NetworkResolverTest : public ::testing::Test {
protected:
    ~NetworkResolverTest() override {
        // The resolver goes first because it works on the loop and, in one test, on the node; the
        // node is itself built on the loop.
        resolver_.reset();
        node_.reset();
        loop_.reset();
    }

    // The signature a lighthouse key gives an orchestrator of `net`.
    Signature sign(const NodeId& net, const NodeId& id, const PublicKey& key,
                   const KeyPair* signer = nullptr) const {
        // The signed text is the raw bytes of network id, node id and public key, in this order,
        // hashed with SHA-256. A change of any of the three breaks the signature. The port is not
        // in it, so cases that alter the port text keep a matching signature.
        std::string message;
        message.append(reinterpret_cast<const char*>(net.data()), net.size());
        message.append(reinterpret_cast<const char*>(id.data()), id.size());
        message.append(reinterpret_cast<const char*>(key.data()), key.size());
        const auto digest = QD::Crypto::SHA256::hash(message.data(), message.size());
        // Without a signer the fixture's own key signs, the one whose public half options() gives
        // to the resolver.
        return QD::Crypto::Secp256R1::sign((signer ? *signer : lighthouseFixture_).private_key,
                                           digest.data(), digest.size());
    }

    // The TXT texts of an orchestrator's record, correctly signed unless told otherwise.
    std::vector<std::string> texts(const Orchestrator& o, const NodeId& net = kNetwork,
                                   const KeyPair* signer = nullptr) const {
        // Tests replace single texts by position, 0 for the port and 1 for the key, so the order
        // must stay.
        return {fmt::format("port={}", o.port), fmt::format("key={}", o.key),
                fmt::format("signature={}", sign(net, o.id, o.key, signer))};
    }

    // Zone lines: the TXT texts and (unless `withAddress` is false) the address at O.N.D.
    std::string records(const Orchestrator& o, const NodeId& net = kNetwork,
                        const std::vector<std::string>& txt = {}, bool withAddress = true) const {
        std::string zone;
        // An empty txt stands for the correct texts, not for none; a case that wants no TXT record
        // has to write its address line by hand.
        for (const std::string& text : txt.empty() ? texts(o, net) : txt) {
            zone += fmt::format("{}. 60 IN TXT \"{}\"\n", name(o, net), text);
        }
        if (withAddress) {
            // Written as an A record, so an orchestrator with a bracketed IPv6 address must not be
            // passed with its address.
            zone += fmt::format("{}. 60 IN A {}\n", name(o, net), o.address);
        }
        return zone;
    }

    static std::string list(const std::vector<std::string>& ids, const NodeId& net = kNetwork) {
        std::string zone;
        for (const std::string& id : ids) {
            // Every id becomes a TXT record of its own under the same name. The texts are not
            // checked here, so tests can list things that are no ids.
            zone += fmt::format("{}. 60 IN TXT \"{}\"\n", listName(net), id);
        }
        return zone;
    }

    std::string lighthouseEntry(const Orchestrator& o, const NodeId& net = kNetwork,
                                const KeyPair* signer = nullptr) const {
        return fmt::format(R"({{"destination": "{}:{}", "node_id": "{}", "public_key": "{}", "signature": "{}"}})",
                           o.address, o.port, o.id, o.key, sign(net, o.id, o.key, signer));
    }

    static std::string ok(const std::string& body) {
        // There is no Content-Length, so the end of the connection is what marks the end of the
        // body. That makes a held connection an unfinished reply.
        return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + body;
    }

    // The DNS server with `zone` (and the lighthouse's address), and a loop whose resolver asks it.
    void serve(const std::string& zone, int timeoutMs = 1000) {
        // The server is built first because the loop's DNS options need its resolv.conf. The
        // lighthouse's address is added to every zone, as its name is looked up in the same
        // server.
        dns_ = std::make_unique<QD::Test::TestDNSServer>(zone + lighthouseZone());
        QD::AsyncDNS::Options options;
        options.resolv_conf = dns_->resolvConf();
        options.timeout_ms = timeoutMs;
        // One try per lookup keeps the query counts exact: a silent name is asked once, not
        // repeated.
        options.tries = 1;
        loop_ = std::make_unique<QD::EventLoop>(clock_, options);
    }
    static std::string lighthouseZone() { return fmt::format("{}. 60 IN A 127.0.0.1\n", kLighthouseHost); }
    // Swaps the records under a running resolver; unlike serve() it leaves the loop and its timers
    // alone.
    void setZone(const std::string& zone) { dns_->setZone(zone + lighthouseZone()); }

    NetworkResolver::Options options() const {
        NetworkResolver::Options options;
        options.orchestrator_domain = kDomain;
        options.lighthouse_host = kLighthouseHost;
        options.lighthouse_port = lighthouse_.port();
        options.lighthouse_key = lighthouseFixture_.public_key;
        // Trusts the fixture's root certificate; a test that wants a refused handshake puts
        // another context here.
        options.tls_context = trusting_;
        return options;
    }

    void start(const NodeId& net = kNetwork, std::vector<NodeId> excluded = {},
               std::optional<NetworkResolver::Options> custom = std::nullopt) {
        // The new resolver is constructed before the assignment destroys the old one, so on a
        // second start() both exist for a moment. Reset resolver_ first where this would blur the
        // counts.
        resolver_ = std::make_unique<NetworkResolver>(
            net,
            [this](const List& list) {
                // Stored before the throw, so that a test can examine the list that led to the
                // error.
                deliveries_.push_back(list);
                if (critical_) {
                    // What the node raises when its peer table is full.
                    throw QD::Log::CriticalError{"Failed to add orchestration node"};
                }
            },
            std::move(excluded), custom ? *custom : options(), *loop_);
    }

    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        // Lets the loop work without moving the manual clock: DNS and network traffic proceed,
        // while the resolver's 20 s and 300 s timers need advance().
        return QD::Testkit::runUntil(*loop_, done, limit);
    }
    // Long enough for a lookup or a connection that was started to show.
    void settle() { runUntil([] { return false; }, 300ms); }
    void advance(std::chrono::seconds by) { QD::Testkit::advance(*loop_, clock_, by); }

    int queries(const std::string& query) const {
        const auto all = dns_->queries();
        // Matches whole entries of the form "name TYPE", such as a list name followed by " TXT",
        // so questions for A and TXT count apart.
        return static_cast<int>(std::count(all.begin(), all.end(), query));
    }
    int listQueries(const NodeId& net = kNetwork) const { return queries(listName(net) + " TXT"); }
    // The text may be just the beginning of a message. "Failed to resolve " with the bare network
    // name does not count failures of the list, whose name starts with "orchestrators." at that
    // place.
    std::size_t warnings(std::string_view text) const { return log_.count("Warning", text); }
    bool waitWarning(std::string_view text, std::size_t count = 1) {
        // Counts from the last log_.clear(), not from this call, so a repeated warning needs the
        // running total as count.
        return runUntil([&] { return warnings(text) >= count; });
    }

    // A lighthouse reply that delivers nothing, the Warning it gives, and whether the lighthouse
    // then rests for 3600 s.
    struct LighthouseCase {
        const char* what;
        std::string reply;
        std::string warning;
        bool backOff;
    };

    // Each reply in turn, with no DNS records: one Warning and no delivery; DNS attempts go on
    // every 20 s, and the lighthouse is asked again by the next one unless it backs off.
    void checkLighthouseReplies(const std::vector<LighthouseCase>& cases) {
        serve("");
        for (const LighthouseCase& c : cases) {
            SCOPED_TRACE(c.what);
            log_.clear();
            lighthouse_.reply(c.reply);
            // Both servers outlive the single case, so all expectations below are relative to
            // these two readings.
            const int asked = lighthouse_.connections();
            const int listed = listQueries();
            start();
            ASSERT_TRUE(runUntil([&] { return lighthouse_.connections() == asked + 1; }));
            ASSERT_TRUE(waitWarning(c.warning));
            EXPECT_EQ(warnings(c.warning), 1u);
            advance(20s);
            ASSERT_TRUE(runUntil([&] { return listQueries() == listed + 2; }));
            if (!c.backOff) {
                // Asked again: wait for it rather than for a fixed while.
                ASSERT_TRUE(runUntil([&] { return lighthouse_.connections() == asked + 2; }));
            }
            settle();
            // With a back-off the attempt at 20 s must leave the lighthouse alone; otherwise it
            // has asked a second time. settle() gives an unwanted connection the time to show.
            EXPECT_EQ(lighthouse_.connections(), asked + (c.backOff ? 1 : 2));
            if (c.backOff) {
                // 20 + 3560 = 3580 s since the start, still inside the rest; the 20 s added
                // further down reach 3600. The third alias failure shows that this attempt is
                // through with DNS and had its chance to ask the lighthouse.
                advance(3560s);
                ASSERT_TRUE(waitWarning(fmt::format("Failed to resolve {}.{}", kNetwork, kDomain), 3));
                settle();
                EXPECT_EQ(lighthouse_.connections(), asked + 1) << "3580 s after the answer";
                advance(20s);
                ASSERT_TRUE(runUntil([&] { return lighthouse_.connections() == asked + 2; }));
            }
            settle();
            EXPECT_TRUE(deliveries_.empty());
            // Ends this case's timers before the next one takes its readings.
            resolver_.reset();
        }
    }

    // A lighthouse key pair made for this test run: a test fixture, not a key of any network.
    const KeyPair lighthouseFixture_ = QD::Crypto::Secp256R1::generateKeyPair();
    // Must stay ahead of the lighthouse and the trusting context, whose initialisers both use it.
    QD::Test::CertificateAuthority ca_{"Lighthouse Test Root"};
    // Issued for the host name, as the client connects by that name and the zone maps it to
    // 127.0.0.1.
    Lighthouse lighthouse_{ca_.issue("lighthouse", {kLighthouseHost})};
    std::shared_ptr<QD::SSLContext> trusting_ = [this] {
        auto context = std::make_shared<QD::SSLContext>(false);
        context->addRootCertificate(ca_.certificatePem());
        return context;
    }();
    QD::Testkit::LogCapture log_;
    // Declared before the loop, which keeps using it and therefore has to be destroyed earlier.
    QD::Test::ManualClock clock_;
    std::unique_ptr<QD::Test::TestDNSServer> dns_;
    std::unique_ptr<QD::EventLoop> loop_;
    std::unique_ptr<QD::Testkit::TestNode> node_;
    std::vector<List> deliveries_;
    // The callback raises the node's critical error after it has taken the list.
    bool critical_ = false;
    std::unique_ptr<NetworkResolver> resolver_;
};

// ---- DNS ---------------------------------------------------------------------------------------

TEST_F(NetworkResolverTest, DeliversTheListedOrchestratorsOnceEveryRecordVerifies) {
    const Orchestrator first = orchestrator(1, 51820, "192.0.2.7");
    const Orchestrator second = orchestrator(2, 4500, "198.51.100.9");
    // The bad id between two good ones costs a warning and nothing else: the delivery holds both
    // neighbours in the order of the list.
    serve(list({first.id.toString(), "not-an-id", second.id.toString()}) + records(first) + records(second) +
          // IPv6 addresses of an orchestrator are not used.
          fmt::format("{}. 60 IN AAAA 2001:db8::9\n", name(second)));
    start();
    ASSERT_TRUE(runUntil([&] { return !deliveries_.empty(); }));
    settle();

    // A single delivery, although the two orchestrators' four answers arrive separately: the
    // resolver waits until all are complete.
    ASSERT_EQ(deliveries_.size(), 1u);
    EXPECT_TRUE(sameList(deliveries_[0], {first.meta(), second.meta()}));
    EXPECT_EQ(deliveries_[0][0].transport_address.toString(), "192.0.2.7:51820");
    EXPECT_EQ(log_.messages("Warning"),
              std::vector<std::string>{"Failed to parse node ID (not-an-id) for orchestrator: "
                                       "Unable to parse octet string not-an-id"});
    for (const Orchestrator* o : {&first, &second}) {
        EXPECT_EQ(queries(name(*o) + " TXT"), 1);
        EXPECT_EQ(queries(name(*o) + " A"), 1);
    }
    EXPECT_EQ(lighthouse_.connections(), 0);
}

TEST_F(NetworkResolverTest, ABigAnswerOfBadEntriesWritesAFewShortLines) {
    // About 60 KiB of texts that are no node ids in one answer (which comes over TCP); the first
    // is longer than any line should quote.
    const std::string longText(250, 'x');
    std::vector<std::string> texts{longText};
    // With a compressed name a short entry takes 2 + 10 + 1 + 11 = 24 bytes, and 2499 of them
    // 59976. A DNS message ends at 65535 bytes, so there is little room for more.
    for (int i = 1; i < 2500; ++i) {
        texts.push_back(fmt::format("bad-id-{:04}", i));
    }
    serve(list(texts));
    start();
    const std::string_view warning = "Failed to parse node ID (";
    ASSERT_TRUE(waitWarning(warning, QD::LogLimiter::kDefaultBurst));
    settle();
    EXPECT_EQ(warnings(warning), QD::LogLimiter::kDefaultBurst);
    // Leaves some room for lines other than these warnings, but far less than a line per entry.
    EXPECT_LT(log_.lines().size(), 2 * QD::LogLimiter::kDefaultBurst);
    for (const auto& line : log_.lines()) {
        // Looks for the first 100 characters, so a shortened quotation is fine and a long one is
        // not.
        EXPECT_EQ(line.message.find(longText.substr(0, 100)), std::string::npos) << line.message;
        EXPECT_LE(line.message.size(), 300u) << line.message;
    }
    EXPECT_TRUE(deliveries_.empty());
}

TEST_F(NetworkResolverTest, TheOrderOfTheAnswersDoesNotMatter) {
    const NodeId good = network(1);
    const NodeId bad = network(2);
    const Orchestrator addressLate = orchestrator(1, 1111, "192.0.2.1");
    const Orchestrator recordLate = orchestrator(2, 2222, "192.0.2.2");
    const KeyPair stranger = QD::Crypto::Secp256R1::generateKeyPair();
    // In the good network one orchestrator's address and the other one's TXT record come 400 ms
    // late, which covers both orders of arrival in a single attempt.
    serve(list({addressLate.id.toString(), recordLate.id.toString()}, good) + records(addressLate, good) +
          records(recordLate, good) + fmt::format(";delay {} A 400\n", name(addressLate, good)) +
          fmt::format(";delay {} TXT 400\n", name(recordLate, good)) +
          // A forged record whose address comes after it.
          list({addressLate.id.toString()}, bad) +
          records(addressLate, bad, texts(addressLate, bad, &stranger)) +
          fmt::format(";delay {} A 400\n", name(addressLate, bad)));

    start(good);
    ASSERT_TRUE(runUntil([&] { return !deliveries_.empty(); }));
    EXPECT_TRUE(sameList(deliveries_[0], {addressLate.meta(), recordLate.meta()}));

    deliveries_.clear();
    start(bad);
    ASSERT_TRUE(waitWarning("Failed to verify lighthouse signature for orchestrator with id: " +
                            addressLate.id.toString()));
    // The address answer arrives after the failed record and completes nothing.
    ASSERT_TRUE(runUntil([&] { return queries(name(addressLate, bad) + " A") == 1; }));
    // Longer than the 400 ms delay of the address; the 300 ms of settle() would end before that
    // answer arrives.
    runUntil([] { return false; }, 700ms);
    EXPECT_TRUE(deliveries_.empty());
}

TEST_F(NetworkResolverTest, RecordsThatCannotBeTrustedOrReachedAreNeverDelivered) {
    const KeyPair stranger = QD::Crypto::Secp256R1::generateKeyPair();
    const Orchestrator o = orchestrator(7, 51820, "192.0.2.7");
    const Orchestrator good = orchestrator(8, 4500, "192.0.2.8");
    struct Case {
        const char* what;
        std::string zone;     // for network(n)
        std::string warning;  // the reason, as logged
    };
    std::vector<Case> cases;
    std::string zone;
    const auto add = [&](const char* what, const std::function<std::string(const NodeId&)>& records,
                         const std::function<std::string(const NodeId&)>& warning) {
        // The network number follows from the position in the table, and the loop below computes
        // it again as i + 1. Cases must therefore be added through this helper and never reordered
        // afterwards.
        const NodeId net = network(cases.size() + 1);
        cases.push_back({what, records(net), warning(net)});
        // All cases share one zone, served once; their different networks keep the records apart.
        zone += cases.back().zone;
    };
    const auto listed = [&](const NodeId& net) { return list({o.id.toString()}, net); };
    const auto unverified = [&](const NodeId&) {
        return "Failed to verify lighthouse signature for orchestrator with id: " + o.id.toString();
    };
    const auto incomplete = [&](const NodeId& net) { return "Received incomplete TXT record for " + name(o, net); };
    const auto noAddress = [&](const NodeId& net) {
        return "Failed to resolve address for " + name(o, net) + ": no usable IPv4 address";
    };
    const std::string key = fmt::format("key={}", o.key);

    add("signed by another key",
        [&](const NodeId& net) { return listed(net) + records(o, net, texts(o, net, &stranger)); }, unverified);
    // The texts are signed for kNetwork but published under the case's network, so key and id
    // match and the network alone differs.
    add("signed for another network",
        [&](const NodeId& net) { return listed(net) + records(o, net, texts(o, kNetwork)); }, unverified);
    add("signature over another key", [&](const NodeId& net) {
            auto txt = texts(o, net);
            // Swaps in another valid key under the old signature, so the record is complete and
            // just the verification can refuse it.
            txt[1] = fmt::format("key={}", good.key);
            return listed(net) + records(o, net, txt);
        }, unverified);
    add("no signature", [&](const NodeId& net) {
            return listed(net) + records(o, net, {"port=51820", key});
        }, incomplete);
    add("no port", [&](const NodeId& net) {
            auto txt = texts(o, net);
            txt[0] = "note=1";
            return listed(net) + records(o, net, txt);
        }, incomplete);
    add("port out of range", [&](const NodeId& net) {
            auto txt = texts(o, net);
            // Above 65535; cut to 16 bits it would turn into 70000 - 65536 = 4464, a port that
            // looks valid.
            txt[0] = "port=70000";
            return listed(net) + records(o, net, txt);
        }, incomplete);
    add("empty key", [&](const NodeId& net) {
            auto txt = texts(o, net);
            txt[1] = "key=";
            return listed(net) + records(o, net, txt);
        }, incomplete);
    add("no TXT record",
        [&](const NodeId& net) { return listed(net) + fmt::format("{}. 60 IN A 192.0.2.7\n", name(o, net)); },
        [&](const NodeId& net) {
            return "Error resolving TXT record for " + name(o, net) + ": DNS server returned answer with no data";
        });
    // The empty braces ask records() for the correct texts, so the address is all that is missing.
    // The warning is given up to the colon, as the reason after it comes from the lookup.
    add("no address", [&](const NodeId& net) { return listed(net) + records(o, net, {}, false); },
        [&](const NodeId& net) { return "Failed to resolve address for " + name(o, net) + ": "; });
    add("only an IPv6 address", [&](const NodeId& net) {
            return listed(net) + records(o, net, {}, false) +
                   fmt::format("{}. 60 IN AAAA 2001:db8::7\n", name(o, net));
        }, noAddress);
    add("unspecified address", [&](const NodeId& net) {
            return listed(net) + records(o, net, {}, false) + fmt::format("{}. 60 IN A 0.0.0.0\n", name(o, net));
        }, noAddress);
    add("broadcast address", [&](const NodeId& net) {
            return listed(net) + records(o, net, {}, false) +
                   fmt::format("{}. 60 IN A 255.255.255.255\n", name(o, net));
        }, noAddress);
    add("one good and one forged", [&](const NodeId& net) {
            // One forged orchestrator spoils the whole DNS attempt: the good one is not delivered
            // alone. A lighthouse answer is treated differently, there the verified entries are
            // kept.
            return list({good.id.toString(), o.id.toString()}, net) + records(good, net) +
                   records(o, net, texts(o, net, &stranger));
        }, unverified);

    serve(zone);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        log_.clear();
        const int asked = lighthouse_.connections();
        start(network(i + 1));
        ASSERT_TRUE(waitWarning(c.warning));
        // The lighthouse is the fallback; it answers 500 here.
        ASSERT_TRUE(runUntil([&] { return lighthouse_.connections() > asked; }));
        // Names the network of this case, which proves that the fallback's answer was handled
        // before the check for deliveries.
        ASSERT_TRUE(waitWarning(fmt::format("No orchestrators available for network {}", network(i + 1))));
        settle();
        EXPECT_TRUE(deliveries_.empty());
        resolver_.reset();
    }
}

TEST_F(NetworkResolverTest, MissingListFallsBackToTheAlias) {
    const Orchestrator o = orchestrator(3, 51820, "192.0.2.3");
    const NodeId aliased = network(1), shortAlias = network(2), noAlias = network(3), nothing = network(4);
    // Four networks without a list: an alias to an orchestrator's name, an alias to a name that
    // holds no id, an address without any alias, and no record at all.
    serve(fmt::format("{}.{}. 60 IN CNAME {}.\n", aliased, kDomain, name(o, aliased)) + records(o, aliased) +
          fmt::format("{}.{}. 60 IN CNAME abc.test.\n", shortAlias, kDomain) + "abc.test. 60 IN A 192.0.2.50\n" +
          fmt::format("{}.{}. 60 IN A 192.0.2.51\n", noAlias, kDomain));

    start(aliased);
    ASSERT_TRUE(runUntil([&] { return !deliveries_.empty(); }));
    EXPECT_TRUE(sameList(deliveries_[0], {o.meta()}));
    // The missing list is logged even though the alias then succeeds, and it is the only warning.
    EXPECT_EQ(log_.messages("Warning"),
              std::vector<std::string>{"Failed to resolve " + listName(aliased) + ": Domain name not found"});
    EXPECT_EQ(lighthouse_.connections(), 0);

    struct Case {
        NodeId net;
        std::vector<std::string> warnings;
    };
    const std::vector<Case> cases = {
        {shortAlias,
         {"Failed to resolve " + listName(shortAlias) + ": Domain name not found",
          "Failed to parse node ID (abc.test) for orchestrator: Unable to parse octet string abc.test"}},
        // No alias: straight to the lighthouse.
        {noAlias, {"Failed to resolve " + listName(noAlias) + ": Domain name not found"}},
        {nothing,
         {"Failed to resolve " + listName(nothing) + ": Domain name not found",
          fmt::format("Failed to resolve {}.{}: Domain name not found", nothing, kDomain)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.net.toString());
        deliveries_.clear();
        log_.clear();
        const int asked = lighthouse_.connections();
        start(c.net);
        ASSERT_TRUE(runUntil([&] { return lighthouse_.connections() > asked; }));
        const std::string lighthouseWarning = fmt::format("No orchestrators available for network {}", c.net);
        ASSERT_TRUE(waitWarning(lighthouseWarning));
        std::vector<std::string> expected = c.warnings;
        expected.push_back(lighthouseWarning);
        // Compares the complete list, so a further warning or another order fails as well.
        EXPECT_EQ(log_.messages("Warning"), expected);
        EXPECT_TRUE(deliveries_.empty());
    }
}

TEST_F(NetworkResolverTest, ExcludedOrchestratorsAreNeverLookedUp) {
    const Orchestrator kept = orchestrator(1, 1000, "192.0.2.1");
    const Orchestrator excluded = orchestrator(2, 2000, "192.0.2.2");
    const NodeId all = network(1);
    // The second network lists the excluded id twice, so dropping one occurrence is not enough.
    serve(list({excluded.id.toString(), kept.id.toString()}) + records(kept) + records(excluded) +
          list({excluded.id.toString(), excluded.id.toString()}, all) + records(excluded, all));

    start(kNetwork, {excluded.id});
    ASSERT_TRUE(runUntil([&] { return !deliveries_.empty(); }));
    EXPECT_TRUE(sameList(deliveries_[0], {kept.meta()}));
    EXPECT_EQ(queries(name(excluded) + " TXT") + queries(name(excluded) + " A"), 0);

    // With every id excluded an attempt ends without a result; the next one comes 20 s later.
    deliveries_.clear();
    start(all, {excluded.id});
    ASSERT_TRUE(runUntil([&] { return listQueries(all) == 1; }));
    settle();
    EXPECT_EQ(queries(name(excluded, all) + " TXT"), 0);
    // Having nothing left to look up is no failure: the lighthouse is not asked and no warning is
    // written.
    EXPECT_EQ(lighthouse_.connections(), 0);
    EXPECT_TRUE(log_.messages("Warning").empty());
    advance(20s);
    ASSERT_TRUE(runUntil([&] { return listQueries(all) == 2; }));
    EXPECT_TRUE(deliveries_.empty());
}

TEST_F(NetworkResolverTest, SearchesEvery20SecondsUntilADeliveryThenRefreshesEvery300) {
    const Orchestrator o = orchestrator(1, 51820, "192.0.2.7");
    const std::string good = list({o.id.toString()}) + records(o);
    serve("");
    // No lighthouse can be reached: its name does not resolve.
    NetworkResolver::Options noLighthouse = options();
    // This name is in no zone, so the fallback can neither deliver nor start a rest of its own,
    // and the DNS timing shows alone.
    noLighthouse.lighthouse_host = "nolighthouse.test";
    start(kNetwork, {}, noLighthouse);
    const std::string legacyFailed = fmt::format("Failed to resolve {}.{}: ", kNetwork, kDomain);

    ASSERT_TRUE(waitWarning(legacyFailed, 1));
    // The list is asked at 0, 20 and 40 s, where the third attempt delivers; the refreshes follow
    // at 340, 640 and 940 s. Each step stops one second short first, to show that nothing happens
    // early.
    advance(19s);
    settle();
    EXPECT_EQ(listQueries(), 1);
    advance(1s);
    ASSERT_TRUE(waitWarning(legacyFailed, 2));

    setZone(good);
    advance(20s);
    ASSERT_TRUE(runUntil([&] { return deliveries_.size() == 1; }));

    // Refreshing: 300 s after the delivery, and again with the same content.
    advance(299s);
    // An absent query can be judged only after the loop had time to send one.
    settle();
    EXPECT_EQ(listQueries(), 3);
    advance(1s);
    ASSERT_TRUE(runUntil([&] { return deliveries_.size() == 2; }));
    EXPECT_TRUE(sameList(deliveries_[1], {o.meta()}));

    // A failing refresh is repeated 300 s later, not 20 s later; nothing is delivered meanwhile.
    setZone("");
    advance(300s);
    ASSERT_TRUE(waitWarning(legacyFailed, 3));
    advance(20s);
    settle();
    // The fifth query was the failed refresh at 640 s; a return to the 20 s rhythm would have made
    // a sixth by now.
    EXPECT_EQ(listQueries(), 5);
    advance(279s);
    settle();
    EXPECT_EQ(listQueries(), 5);
    setZone(good);
    advance(1s);
    ASSERT_TRUE(runUntil([&] { return deliveries_.size() == 3; }));
    EXPECT_EQ(listQueries(), 6);
}

TEST_F(NetworkResolverTest, SilentServersTimeOutAndTheSearchGoesOn) {
    // Both the list and the alias stay unanswered, so the attempt has to pass two time-outs before
    // it reaches the lighthouse.
    serve(fmt::format(";silent {}\n;silent {}.{}\n", listName(), kNetwork, kDomain), 200);
    const auto started = clock_.now();
    start();
    ASSERT_TRUE(runUntil([&] { return listQueries() == 1; }));
    // The DNS library notices its time-outs on the loop's one-second tick.
    const auto waitTimeout = [&](const std::string& warning) {
        // At most eight steps of one second per time-out; each moves the clock and then gives the
        // loop real time to log the warning.
        for (int i = 0; i < 8 && warnings(warning) == 0; ++i) {
            advance(1s);
            runUntil([&] { return warnings(warning) != 0; }, 300ms);
        }
        return warnings(warning) == 1;
    };
    ASSERT_TRUE(waitTimeout("Failed to resolve " + listName() + ": Timeout while contacting DNS servers"));
    ASSERT_TRUE(waitTimeout(fmt::format("Failed to resolve {}.{}: Timeout while contacting DNS servers",
                                        kNetwork, kDomain)));
    ASSERT_TRUE(runUntil([&] { return lighthouse_.connections() == 1; }));
    // The clock must still be short of the retry, or setting it to 20 s below would not be a step
    // forward from a quiet state.
    ASSERT_LT(clock_.now() - started, 19s);
    EXPECT_EQ(listQueries(), 1);
    // Counted from the start of the attempt, not from its failure: the seconds spent on time-outs
    // do not delay the next search.
    clock_.set(started + 20s);
    ASSERT_TRUE(runUntil([&] { return listQueries() == 2; }));
    EXPECT_TRUE(deliveries_.empty());
}

TEST_F(NetworkResolverTest, LongListsAreCut) {
    std::vector<Orchestrator> all;
    std::vector<std::string> ids;
    std::string zone;
    // Eight ids more than the resolver looks up. The number is also the last octet of the address,
    // so it has to stay below 256.
    for (std::uint64_t n = 1; n <= NetworkResolver::kMaxOrchestrators + 8; ++n) {
        all.push_back(orchestrator(n, static_cast<std::uint16_t>(1000 + n), fmt::format("192.0.2.{}", n)));
        ids.push_back(all.back().id.toString());
        zone += records(all.back());
    }
    serve(list(ids) + zone);
    start();
    ASSERT_TRUE(runUntil([&] { return !deliveries_.empty(); }));
    EXPECT_EQ(warnings(fmt::format("Orchestrator list holds {} ids; looking up the first {}", all.size(),
                                   NetworkResolver::kMaxOrchestrators)),
              1u);
    List expected;
    for (std::size_t i = 0; i < NetworkResolver::kMaxOrchestrators; ++i) {
        expected.push_back(all[i].meta());
    }
    EXPECT_TRUE(sameList(deliveries_[0], expected));
    // The ids behind the limit are not looked up at all, rather than looked up and dropped.
    EXPECT_EQ(queries(name(all.back()) + " TXT"), 0);
}

TEST_F(NetworkResolverTest, NodeConstructorDeliversToTheNode) {
    // The records have to stand under the network id of the test node, as this constructor is
    // given no id of its own.
    const NodeId net = QD::Testkit::testNetworkId();
    const Orchestrator o = orchestrator(0x42, 51820, "192.0.2.7");
    serve(list({o.id.toString()}, net) + records(o, net));
    node_ = std::make_unique<QD::Testkit::TestNode>(*loop_, QD::Node::Role::Client, QD::Testkit::nodeId(5), 0,
                                                    QD::Testkit::TestNode::Transport::Fake);
    // This constructor takes the node instead of a callback, so the result shows in the node's
    // orchestrators and deliveries_ stays empty.
    resolver_ = std::make_unique<NetworkResolver>(node_->node(), options());
    ASSERT_TRUE(runUntil([&] { return !node_->node().orchestratorIds().empty(); }));
    EXPECT_EQ(node_->node().orchestratorIds(), std::vector<NodeId>{o.id});
    const auto peer = node_->peer(o.id);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->transportAddress(), o.transport());
}

// ---- Lighthouse --------------------------------------------------------------------------------

TEST_F(NetworkResolverTest, LighthouseAnswersAreVerifiedAndRestFor600Seconds) {
    const Orchestrator v4 = orchestrator(1, 51820, "192.0.2.7");
    const Orchestrator v6 = orchestrator(2, 4500, "[2001:db8::1]");
    const Orchestrator forged = orchestrator(3, 4501, "192.0.2.9");
    const KeyPair stranger = QD::Crypto::Secp256R1::generateKeyPair();
    // Two signed entries and a forged one in the same answer: the forged one is left out and the
    // others are delivered in their order.
    lighthouse_.reply(ok(R"({"orchestrators": [)" + lighthouseEntry(v4) + ", " + lighthouseEntry(v6) + ", " +
                         lighthouseEntry(forged, kNetwork, &stranger) + "]}"));
    serve("");
    start();
    ASSERT_TRUE(runUntil([&] { return !deliveries_.empty(); }));
    EXPECT_TRUE(sameList(deliveries_[0], {v4.meta(), v6.meta()}));
    EXPECT_EQ(deliveries_[0][1].transport_address.kind, TransportAddress::kIPv6);
    for (const Orchestrator* o : {&v4, &v6, &forged}) {
        // Logged for the forged entry as well, so this line says that an entry was read, not that
        // it was accepted.
        EXPECT_EQ(log_.count("Info", "Found orchestrator: " + o->id.toString()), 1u);
    }
    EXPECT_EQ(warnings("Failed to verify lighthouse signature for orchestrator with id: " + forged.id.toString()),
              1u);

    // The request: one head, no body, over TLS with the lighthouse's name.
    const auto requests = lighthouse_.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& request = requests[0];
    EXPECT_EQ(request.rfind(fmt::format("GET /network/{} HTTP/1.1\r\n", kNetwork), 0), 0u) << request;
    EXPECT_NE(request.find(fmt::format("\r\nhost: {}:{}\r\n", kLighthouseHost, lighthouse_.port())),
              std::string::npos);
    EXPECT_NE(request.find("\r\nconnection: close\r\n"), std::string::npos);
    // Four lines: the request line, host, connection, and the empty one.
    EXPECT_EQ(std::count(request.begin(), request.end(), '\n'), 4);
    EXPECT_EQ(request.substr(request.size() - 4), "\r\n\r\n");
    EXPECT_EQ(lighthouse_.serverNames(), std::vector<std::string>{kLighthouseHost});

    // A failing refresh 300 s after the delivery does not ask the lighthouse ...
    advance(300s);
    // The second failure of the alias marks the point where the lighthouse would be asked, so the
    // count after it is meaningful.
    ASSERT_TRUE(waitWarning(fmt::format("Failed to resolve {}.{}", kNetwork, kDomain), 2));
    settle();
    EXPECT_EQ(lighthouse_.connections(), 1);
    // ... the one 600 s after it does.
    advance(300s);
    ASSERT_TRUE(runUntil([&] { return deliveries_.size() == 2; }));
    EXPECT_EQ(lighthouse_.connections(), 2);
}

TEST_F(NetworkResolverTest, LighthouseRepliesWithoutOrchestratorsBackOffFor3600Seconds) {
    const std::string none = fmt::format("No orchestrators available for network {}", kNetwork);
    // A 404 and the three forms of an empty answer are all clear statements that the network has
    // no orchestrators, and they share one warning and one rest.
    checkLighthouseReplies({
        {"404", "HTTP/1.1 404 Not Found\r\n\r\n", none, true},
        {"empty list", ok(R"({"orchestrators": []})"), none, true},
        {"null list", ok(R"({"orchestrators": null})"), none, true},
        {"empty object", ok(R"({"orchestrators": {}})"), none, true},
    });
}

TEST_F(NetworkResolverTest, OtherFailedLighthouseRepliesChangeNoLimit) {
    const Orchestrator good = orchestrator(1, 51820, "192.0.2.7");
    const KeyPair stranger = QD::Crypto::Secp256R1::generateKeyPair();
    const std::string unreadable = "Failed to parse lighthouse response: ";
    const std::string invalid = "Received invalid HTTP response from lighthouse server";
    // None of these replies says that the network is empty, so each is asked for again at the next
    // attempt, 20 s later. The list with one good entry and one incomplete entry is refused as a
    // whole.
    checkLighthouseReplies({
        {"500", "HTTP/1.1 500 Internal Server Error\r\n\r\n",
         fmt::format("No orchestrators available for network {}", kNetwork), false},
        {"no list", ok(R"({"nodes": []})"), unreadable, false},
        {"not JSON", ok("<html></html>"), unreadable, false},
        {"second entry without signature",
         ok(R"({"orchestrators": [)" + lighthouseEntry(good) +
            R"(, {"destination": "192.0.2.8:1", "node_id": "0000000000000002", "public_key": ")" +
            fmt::format("{}", good.key) + "\"}]}"),
         unreadable, false},
        {"no blank line after the head", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", invalid, false},
        {"status line that does not parse", "HTTP/1.1\r\n\r\n{}", invalid, false},
        {"nothing at all", "", invalid, false},
        // Nothing verified is a failed lookup, not an empty network.
        {"only forged entries", ok(R"({"orchestrators": [)" + lighthouseEntry(good, kNetwork, &stranger) + "]}"),
         fmt::format("No verified orchestrators in lighthouse response for network {}", kNetwork), false},
    });
}

TEST_F(NetworkResolverTest, OversizedRepliesAreDropped) {
    const Orchestrator good = orchestrator(1, 51820, "192.0.2.7");
    // A valid answer, padded past the limit with white space.
    const std::string body = R"({"orchestrators": [)" + lighthouseEntry(good) + "]}";
    // White space after the JSON text is legal, so the size is the only thing that can make this
    // reply fail.
    lighthouse_.reply(ok(body + std::string(QD::LighthouseReply::kMaxSize, ' ')));
    serve("");
    start();
    ASSERT_TRUE(waitWarning(fmt::format("Lighthouse response exceeds {} bytes; dropped",
                                        QD::LighthouseReply::kMaxSize)));
    settle();
    EXPECT_TRUE(deliveries_.empty());
    // No limit changes: the next attempt asks again, and a reply of normal size is delivered.
    lighthouse_.reply(ok(body));
    advance(20s);
    ASSERT_TRUE(runUntil([&] { return !deliveries_.empty(); }));
    EXPECT_TRUE(sameList(deliveries_[0], {good.meta()}));
}

TEST_F(NetworkResolverTest, AReplyWithoutCloseIsNeverReadAndTheNextAttemptDropsIt) {
    const Orchestrator good = orchestrator(1, 51820, "192.0.2.7");
    // The reply is complete and valid, but the held connection never tells the resolver that it
    // has ended.
    lighthouse_.reply(ok(R"({"orchestrators": [)" + lighthouseEntry(good) + "]}"), true);
    serve("");
    start();
    ASSERT_TRUE(runUntil([&] { return lighthouse_.requests().size() == 1; }));
    settle();
    EXPECT_TRUE(deliveries_.empty());
    // Zero as long as the handler waits for the client to close, which shows that the resolver has
    // kept the connection.
    EXPECT_EQ(lighthouse_.served(), 0);
    advance(20s);
    // The new attempt closed the old connection and asks again.
    ASSERT_TRUE(runUntil([&] { return lighthouse_.served() == 1 && lighthouse_.requests().size() == 2; }));
    EXPECT_TRUE(deliveries_.empty());
}

TEST_F(NetworkResolverTest, AnUntrustedLighthouseIsNotHeard) {
    const Orchestrator good = orchestrator(1, 51820, "192.0.2.7");
    lighthouse_.reply(ok(R"({"orchestrators": [)" + lighthouseEntry(good) + "]}"));
    serve("");
    NetworkResolver::Options untrusting = options();
    // A context without the fixture's root, so the lighthouse's certificate cannot be verified.
    untrusting.tls_context = std::make_shared<QD::SSLContext>(false);
    start(kNetwork, {}, untrusting);
    ASSERT_TRUE(runUntil([&] { return lighthouse_.served() == 1; }));
    settle();
    EXPECT_TRUE(deliveries_.empty());
    EXPECT_EQ(lighthouse_.requests(), std::vector<std::string>{""}) << "no request over an unverified channel";
    // A failed connection changes no limit.
    advance(20s);
    ASSERT_TRUE(runUntil([&] { return lighthouse_.served() == 2; }));
    EXPECT_TRUE(deliveries_.empty());
}

TEST_F(NetworkResolverTest, OnlyTheLastLighthouseRequestOfAnAttemptIsHeard) {
    const Orchestrator first = orchestrator(1, 1000, "192.0.2.1");
    const Orchestrator second = orchestrator(2, 2000, "192.0.2.2");
    const Orchestrator early = orchestrator(3, 3000, "192.0.2.3");
    const Orchestrator late = orchestrator(4, 4000, "192.0.2.4");
    // Neither listed orchestrator has a TXT record; the second one learns it 600 ms later.
    serve(list({first.id.toString(), second.id.toString()}) +
          fmt::format("{}. 60 IN A {}\n", name(first), first.address) +
          fmt::format("{}. 60 IN A {}\n", name(second), second.address) +
          fmt::format(";delay {} TXT 600\n", name(second)));
    // The first request gets its answer but no end of the connection, so it is still pending when
    // the second failure asks again.
    lighthouse_.replyOnce(ok(R"({"orchestrators": [)" + lighthouseEntry(early) + "]}"), true);
    lighthouse_.reply(ok(R"({"orchestrators": [)" + lighthouseEntry(late) + "]}"));
    start();
    ASSERT_TRUE(runUntil([&] { return !deliveries_.empty(); }));
    // The first connection was dropped when the second one started.
    ASSERT_TRUE(runUntil([&] { return lighthouse_.served() == 2; }));
    settle();

    ASSERT_EQ(deliveries_.size(), 1u);
    EXPECT_TRUE(sameList(deliveries_[0], {late.meta()}));
    EXPECT_EQ(lighthouse_.requests().size(), 2u);
    // The first reply was sent in full, yet its entry was not even read.
    EXPECT_EQ(log_.count("Info", "Found orchestrator: " + early.id.toString()), 0u);
    for (const Orchestrator* o : {&first, &second}) {
        EXPECT_EQ(warnings("Error resolving TXT record for " + name(*o) +
                           ": DNS server returned answer with no data"),
                  1u);
    }
}

TEST_F(NetworkResolverTest, ACriticalErrorOfTheCallbackPassesThroughWithTheRefreshArmed) {
    const Orchestrator o = orchestrator(1, 51820, "192.0.2.7");
    const NodeId viaLighthouse = network(1);
    serve(list({o.id.toString()}) + records(o));
    lighthouse_.reply(ok(R"({"orchestrators": [)" + lighthouseEntry(o, viaLighthouse) + "]}"));
    critical_ = true;

    // From a DNS completion and from the lighthouse connection's close callback, which the
    // delivery destroys before the error leaves it.
    for (const NodeId& net : {kNetwork, viaLighthouse}) {
        SCOPED_TRACE(net.toString());
        deliveries_.clear();
        const int asked = lighthouse_.connections();
        start(net);
        std::optional<std::string> critical;
        try {
            // The error leaves the callback, passes through the resolver and the loop, and comes
            // out here.
            runUntil([&] { return !deliveries_.empty(); });
        } catch (const QD::Log::CriticalError& error) {
            critical = error.message;
        }
        ASSERT_EQ(critical, "Failed to add orchestration node");
        ASSERT_EQ(deliveries_.size(), 1u);
        EXPECT_TRUE(sameList(deliveries_[0], {o.meta()}));

        // The refresh was armed before the callback ran: no retry after 20 s, one after 300 s.
        critical_ = false;
        // Read after the delivery: 20 s later it must be unchanged, and at 20 + 280 = 300 s
        // exactly one higher.
        const int listed = listQueries(net);
        advance(20s);
        settle();
        EXPECT_EQ(listQueries(net), listed);
        advance(280s);
        ASSERT_TRUE(runUntil([&] { return listQueries(net) == listed + 1; }));
        if (net == kNetwork) {
            ASSERT_TRUE(runUntil([&] { return deliveries_.size() == 2; }));
            EXPECT_EQ(lighthouse_.connections(), asked);
        } else {
            // DNS fails again, and the lighthouse rests for 600 s after a delivery.
            ASSERT_TRUE(waitWarning(fmt::format("Failed to resolve {}.{}", net, kDomain), 2));
            settle();
            EXPECT_EQ(deliveries_.size(), 1u);
            // The one connection is that of the delivery; the refresh at 300 s falls within the
            // rest.
            EXPECT_EQ(lighthouse_.connections(), asked + 1);
        }
        critical_ = true;
    }
}

TEST_F(NetworkResolverTest, DestroyingTheResolverCallsNothing) {
    serve(fmt::format(";silent {}\n", listName()));
    start();
    ASSERT_TRUE(runUntil([&] { return listQueries() == 1; }));
    resolver_.reset();
    // Three seconds pass the lookup's time-out of 1000 ms, so a lookup that still reported to the
    // destroyed resolver would write its warning now.
    for (int i = 0; i < 3; ++i) {
        advance(1s);
        settle();
    }
    EXPECT_TRUE(log_.lines().empty());

    // With a lighthouse request waiting for its reply.
    lighthouse_.reply("", true);
    setZone("");
    start();
    ASSERT_TRUE(runUntil([&] { return lighthouse_.requests().size() == 1; }));
    // Drops the warnings of the failed DNS lookups that led to the lighthouse, so that the log
    // shows just what the destruction causes.
    log_.clear();
    resolver_.reset();
    // The handler was waiting for the client to close; its return shows that destroying the
    // resolver closed the connection.
    ASSERT_TRUE(runUntil([&] { return lighthouse_.served() == 1; }));
    settle();
    EXPECT_TRUE(log_.lines().empty());
    EXPECT_TRUE(deliveries_.empty());
}

}  // namespace
