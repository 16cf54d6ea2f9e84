#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "qd/ipv6address.h"
#include "qd/moveonlyfunction.h"
#include "qd/octetarray.h"
#include "qd/raiiholder.h"
#include "qd/settings.h"
#include "qd/textutils.h"

struct ares_addrinfo;

namespace QD {

class EventLoop;

// The process's DNS resolver, driven by the event loop: socket addresses of a host for a port, the
// canonical-name chain of a name, and the TXT records of a name. Each lookup reads the system's
// resolver configuration afresh (it runs on a resolver channel of its own), so changed DNS
// settings apply to the next lookup.
//
// Every lookup returns a handle whose value is the lookup id (0 for an answer given at once).
// Releasing the handle before the result has been delivered cancels delivery: the callback is then
// never called. Results of DNS lookups are delivered on the loop thread with the resolver's
// (recursive) mutex held, so a callback may start lookups and release handles. Errors reach the
// callback as the DNS library's text, with an empty list; the resolver logs nothing.
//
// All operations may be called from any thread. The resolver is destroyed on the loop thread or
// while the loop is not running; a handle released after that does nothing.
class AsyncDNS {
public:
    using Address = std::variant<sockaddr_in, sockaddr_in6>;
    using HostAddress = std::variant<IPv4Address, IPv6Address>;
    using AddressCallback =
        MoveOnlyFunction<void(std::optional<std::string> error, std::vector<Address> addresses)>;
    using NamesCallback =
        MoveOnlyFunction<void(std::optional<std::string> error, std::vector<std::string> names)>;

    struct Options {
        // Resolver configuration file; empty means the DNS library's default (the system's).
        std::string resolv_conf{Settings::kResolvConf};
        int timeout_ms = 1000;  // per try
        int tries = 3;
    };

    // Throws std::runtime_error when the DNS library cannot be initialised.
    explicit AsyncDNS(EventLoop& loop);
    AsyncDNS(EventLoop& loop, Options options);
    ~AsyncDNS();

    AsyncDNS(const AsyncDNS&) = delete;
    AsyncDNS& operator=(const AsyncDNS&) = delete;

    // The addresses of `host`, each with `port`. An IPv4 or IPv6 literal, or a name of the
    // override table, is answered before this returns, on the calling thread.
    RAIIHolder<std::uint64_t> resolve(std::string host, std::uint16_t port,
                                      AddressCallback callback);
    // The canonical-name chain of `name`: the target of each alias followed, in order; empty when
    // the name is no alias.
    RAIIHolder<std::uint64_t> resolveCNAME(const std::string& name, NamesCallback callback);
    // One text per TXT record of `name`, its character-strings joined without separator.
    RAIIHolder<std::uint64_t> resolveTXT(const std::string& name, NamesCallback callback);
    // Sets or replaces the override for `name` (matched without regard to case).
    void addHost(std::string name, HostAddress address);
    // Lookups started from now on read this resolver configuration file instead of the one in
    // the options (empty: the DNS library's default); those already running keep theirs.
    void setResolvConf(std::string path);

private:
    enum class Kind { Address, CNAME, TXT };
    struct Lookup;

    RAIIHolder<std::uint64_t> request(Kind kind, std::string name, std::uint16_t port,
                                      AddressCallback addressCallback, NamesCallback namesCallback);
    RAIIHolder<std::uint64_t> handle(std::uint64_t id);
    void start(std::unique_ptr<Lookup> lookup);
    void deliver(Lookup& lookup, std::optional<std::string> error, std::vector<Address> addresses,
                 std::vector<std::string> names);
    void processAll();
    void processSocket(Lookup* lookup, int fd, unsigned events);
    void reapFinished();
    void socketState(Lookup& lookup, int fd, bool read, bool write);
    void rethrowPending();

    static void onSocketState(void* data, int fd, int read, int write);
    static void onAddrInfo(void* arg, int status, int timeouts, ares_addrinfo* result);
    static void onTXT(void* arg, int status, int timeouts, unsigned char* answer, int length);

    struct SocketWatch {
        Lookup* lookup;
        RAIIHolder<std::uint64_t> watch;
    };

    // What lookup handles reach: shared with them, so that a handle released after the resolver
    // is gone does nothing.
    struct Shared {
        // Guards everything below and every call into the DNS library. Recursive: results are
        // delivered with it held, and callbacks may start lookups and release handles.
        std::recursive_mutex mutex;
        bool alive = true;
        // Lookups whose result may still be delivered, each with the posted job that starts it.
        std::unordered_map<std::uint64_t, RAIIHolder<std::uint64_t>> requests;
    };

    EventLoop& loop_;
    Options options_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::recursive_mutex& mutex_ = shared_->mutex;
    std::unordered_map<std::uint64_t, RAIIHolder<std::uint64_t>>& requests_ = shared_->requests;
    std::uint64_t next_id_ = 1;
    std::unordered_map<int, SocketWatch> sockets_;
    std::unordered_map<std::string, HostAddress, CaseInsensitiveHash, CaseInsensitiveCmp> hosts_;
    // Lookups handed to the DNS library, each with its channel, until their channel is destroyed.
    std::vector<std::unique_ptr<Lookup>> lookups_;
    // An exception thrown by a result callback, held until the DNS library has returned.
    std::exception_ptr pending_exception_;
    RAIIHolder<std::uint64_t> timer_;
};

}  // namespace QD
