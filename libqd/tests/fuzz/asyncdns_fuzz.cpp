// DNS answers at the wire level, as the resolver reads them for an address lookup, an alias chain
// and TXT records: a name server on port 53 of a loopback address of 127/8 of its own (binding
// port 53 needs root) answers every query with a reply made from the input. The first input byte
// picks the lookup; the next two are the reply's flags (truncation cleared, so that no retry over
// TCP follows), the next three its answer, authority and additional counts; the reply then
// carries the query's id and question, and the rest of the input as its records. Every lookup
// ends with exactly one result, an error or a list, and an address carries the port asked for.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "manualclock.h"
#include "qd/asyncdns.h"
#include "qd/eventloop.h"
#include "qd/raiiholder.h"
#include "qd/socket.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr std::uint16_t kPort = 4000;
constexpr const char* kName = "orchestrators.fuzz.example.";

struct Server {
    Server() {
        std::mt19937 random{std::random_device{}()};
        std::uniform_int_distribution<int> octet(1, 254);
        address = fmt::format("127.{}.{}.{}", octet(random), octet(random), octet(random));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(53);
        ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
        if (!socket.valid() || ::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
            std::fprintf(stderr, "No name server on %s port 53 (it needs root).\n", address.c_str());
            std::exit(1);
        }
        char dir[] = "/tmp/asyncdns-fuzz-XXXXXX";
        if (::mkdtemp(dir) == nullptr) {
            std::exit(1);
        }
        resolvConf = std::string(dir) + "/resolv.conf";
        std::ofstream(resolvConf) << "nameserver " << address << "\n";
    }
    ~Server() {
        ::unlink(resolvConf.c_str());
        ::rmdir(resolvConf.substr(0, resolvConf.rfind('/')).c_str());
    }

    // Answers one pending query, if there is one, with `records` behind its id and question.
    void answer(const std::uint8_t* head, const Bytes& records) {
        Bytes query(512);
        sockaddr_in from{};
        socklen_t length = sizeof(from);
        const ssize_t got = ::recvfrom(socket.fd(), query.data(), query.size(), MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&from), &length);
        if (got < 12) {
            return;
        }
        query.resize(static_cast<std::size_t>(got));
        // Id, flags (a response, never truncated), one question and the counts of the input.
        Bytes reply{query[0], query[1], static_cast<std::uint8_t>((head[0] | 0x80) & ~0x02), head[1], 0, 1,
                    0, head[2], 0, head[3], 0, head[4]};
        reply.insert(reply.end(), query.begin() + 12, query.end());
        reply.insert(reply.end(), records.begin(), records.end());
        ::sendto(socket.fd(), reply.data(), reply.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&from),
                 length);
    }

    QD::Socket socket{AF_INET, SOCK_DGRAM, 0};
    std::string address;
    std::string resolvConf;
};

Server& server() {
    static Server instance;
    return instance;
}

QD::AsyncDNS::Options options() {
    QD::AsyncDNS::Options o;
    o.resolv_conf = server().resolvConf;
    o.timeout_ms = 50;
    o.tries = 1;
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 6) {
        return 0;
    }
    static QD::Test::ManualClock clock;
    static QD::EventLoop loop(clock, options());
    static QD::RAIIHolder<std::uint64_t> tick = loop.addTimer(0, 5, [] { return true; });
    Server& s = server();
    const Bytes records(data + 6, data + size);

    int results = 0;
    std::optional<std::string> error;
    QD::RAIIHolder<std::uint64_t> lookup;
    switch (data[0] % 3) {
    case 0:
        lookup = loop.asyncDNS().resolve(kName, kPort, [&](std::optional<std::string> e, std::vector<QD::AsyncDNS::Address> addresses) {
            ++results;
            error = std::move(e);
            for (const auto& address : addresses) {
                const std::uint16_t port = std::visit(
                    [](const auto& a) {
                        if constexpr (std::is_same_v<std::decay_t<decltype(a)>, sockaddr_in>) {
                            return ntohs(a.sin_port);
                        } else {
                            return ntohs(a.sin6_port);
                        }
                    },
                    address);
                if (port != kPort || error) {
                    __builtin_trap();
                }
            }
        });
        break;
    case 1:
        lookup = loop.asyncDNS().resolveCNAME(kName, [&](std::optional<std::string> e, std::vector<std::string> names) {
            ++results;
            error = std::move(e);
            if (error && !names.empty()) {
                __builtin_trap();
            }
        });
        break;
    default:
        lookup = loop.asyncDNS().resolveTXT(kName, [&](std::optional<std::string> e, std::vector<std::string> texts) {
            ++results;
            error = std::move(e);
            if (error && !texts.empty()) {
                __builtin_trap();
            }
        });
        break;
    }
    // Every query is answered; a reply that the resolver throws away ends the lookup at its
    // time-out, which the fake clock lets pass once the real one has.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (results == 0 && std::chrono::steady_clock::now() < deadline) {
        loop.step();
        s.answer(data + 1, records);
        clock.advance(5ms);
    }
    if (results != 1) {
        __builtin_trap();
    }
    lookup = {};
    return 0;
}
