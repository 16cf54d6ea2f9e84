#include "qd/asyncdns.h"

#include <ares.h>
#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "qd/eventloop.h"

namespace QD {

// One lookup handed to the DNS library, on a channel of its own that is destroyed once the
// lookup has ended (never from inside one of the library's callbacks).
struct AsyncDNS::Lookup {
    AsyncDNS* resolver;
    std::uint64_t id;
    Kind kind;
    std::string name;
    std::uint16_t port;
    AddressCallback address_callback;
    NamesCallback names_callback;
    ares_channel channel = nullptr;
    bool finished = false;
};

namespace {

sockaddr_in socketAddress(const IPv4Address& address, std::uint16_t port) {
    sockaddr_in result;
    std::memset(&result, 0, sizeof(result));
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    std::memcpy(&result.sin_addr, address.data(), 4);
    return result;
}

sockaddr_in6 socketAddress(const IPv6Address& address, std::uint16_t port) {
    sockaddr_in6 result;
    std::memset(&result, 0, sizeof(result));
    result.sin6_family = AF_INET6;
    result.sin6_port = htons(port);
    std::memcpy(&result.sin6_addr, address.data(), 16);
    return result;
}

// The options of every channel: per-try time-out, tries and the configuration file; the rest is
// the library's default, taken from the system's configuration. Returns the option mask.
int channelOptions(AsyncDNS::Options& options, ares_options& out) {
    std::memset(&out, 0, sizeof(out));
    out.timeout = options.timeout_ms;
    out.tries = options.tries;
    int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
    if (!options.resolv_conf.empty()) {
        out.resolvconf_path = options.resolv_conf.data();
        mask |= ARES_OPT_RESOLVCONF;
    }
    return mask;
}

RAIIHolder<std::uint64_t> answeredAtOnce() {
    return RAIIHolder<std::uint64_t>(0, [](std::uint64_t) {});
}

}  // namespace

AsyncDNS::AsyncDNS(EventLoop& loop) : AsyncDNS(loop, Options{}) {}

AsyncDNS::AsyncDNS(EventLoop& loop, Options options) : loop_(loop), options_(std::move(options)) {
    const int status = ares_library_init(ARES_LIB_INIT_ALL);
    if (status != ARES_SUCCESS) {
        throw std::runtime_error(
            fmt::format("AsyncDNS: failed to initialise the DNS library: {}", ares_strerror(status)));
    }
    // Every lookup makes a channel of its own; make one now so that a resolver that could never
    // look anything up fails here rather than in each lookup.
    ares_options aresOptions;
    const int mask = channelOptions(options_, aresOptions);
    ares_channel probe = nullptr;
    const int probeStatus = ares_init_options(&probe, &aresOptions, mask);
    if (probeStatus != ARES_SUCCESS) {
        ares_library_cleanup();
        throw std::runtime_error(fmt::format("AsyncDNS: failed to create a resolver channel: {}",
                                             ares_strerror(probeStatus)));
    }
    ares_destroy(probe);

    // The DNS library notices its time-outs only when it is called; this timer calls it.
    timer_ = loop_.addTimer(1000, [this] {
        processAll();
        return true;
    });
}

AsyncDNS::~AsyncDNS() {
    // The timer first, before the lock: removing it waits for a running timer job, which takes
    // the lock.
    timer_.reset();
    std::unique_lock lock(mutex_);
    // Open lookups end with the library's cancellation status; callbacks whose handles are still
    // held hear of it.
    for (std::size_t i = 0; i < lookups_.size(); ++i) {
        if (!lookups_[i]->finished) {
            ares_cancel(lookups_[i]->channel);
        }
    }
    for (auto& lookup : lookups_) {
        ares_destroy(lookup->channel);
        lookup->channel = nullptr;
    }
    lookups_.clear();
    pending_exception_ = nullptr;
    hosts_.clear();
    shared_->alive = false;
    // Start jobs that have not run are cancelled with their callbacks, outside the lock.
    auto requests = std::move(requests_);
    requests_.clear();
    auto sockets = std::move(sockets_);
    sockets_.clear();
    lock.unlock();
    requests.clear();
    sockets.clear();
    ares_library_cleanup();
}

void AsyncDNS::setResolvConf(std::string path) {
    std::lock_guard lock(mutex_);
    options_.resolv_conf = std::move(path);
}

RAIIHolder<std::uint64_t> AsyncDNS::resolve(std::string host, std::uint16_t port,
                                           AddressCallback callback) {
    std::optional<IPv4Address> v4;
    try {
        v4.emplace(host);
    } catch (const std::invalid_argument&) {
    }
    if (v4) {
        callback(std::nullopt, std::vector<Address>{socketAddress(*v4, port)});
        return answeredAtOnce();
    }
    std::optional<IPv6Address> v6;
    try {
        v6.emplace(host);
    } catch (const std::runtime_error&) {
    }
    if (v6) {
        callback(std::nullopt, std::vector<Address>{socketAddress(*v6, port)});
        return answeredAtOnce();
    }
    {
        std::lock_guard lock(mutex_);
        const auto found = hosts_.find(host);
        if (found != hosts_.end()) {
            std::vector<Address> addresses;
            std::visit([&](const auto& address) { addresses.emplace_back(socketAddress(address, port)); },
                       found->second);
            callback(std::nullopt, std::move(addresses));
            return answeredAtOnce();
        }
    }
    return request(Kind::Address, std::move(host), port, std::move(callback), nullptr);
}

RAIIHolder<std::uint64_t> AsyncDNS::resolveCNAME(const std::string& name, NamesCallback callback) {
    return request(Kind::CNAME, name, 0, nullptr, std::move(callback));
}

RAIIHolder<std::uint64_t> AsyncDNS::resolveTXT(const std::string& name, NamesCallback callback) {
    return request(Kind::TXT, name, 0, nullptr, std::move(callback));
}

void AsyncDNS::addHost(std::string name, HostAddress address) {
    std::lock_guard lock(mutex_);
    hosts_.insert_or_assign(std::move(name), address);
}

RAIIHolder<std::uint64_t> AsyncDNS::request(Kind kind, std::string name, std::uint16_t port,
                                           AddressCallback addressCallback,
                                           NamesCallback namesCallback) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_id_++;
    auto lookup = std::unique_ptr<Lookup>(new Lookup{this, id, kind, std::move(name), port,
                                                     std::move(addressCallback),
                                                     std::move(namesCallback)});
    auto job = loop_.postEvent([this, lookup = std::move(lookup)]() mutable {
        start(std::move(lookup));
    });
    requests_.insert_or_assign(id, std::move(job));
    return handle(id);
}

RAIIHolder<std::uint64_t> AsyncDNS::handle(std::uint64_t id) {
    return RAIIHolder<std::uint64_t>(id, [shared = shared_](std::uint64_t lookupId) {
        RAIIHolder<std::uint64_t> entry;
        {
            std::lock_guard lock(shared->mutex);
            const auto found = shared->requests.find(lookupId);
            if (!shared->alive || found == shared->requests.end()) {
                return;
            }
            entry = std::move(found->second);
            shared->requests.erase(found);
        }
        // Removing the start job waits for it when it runs on another thread, and the job needs
        // the mutex: release the entry only now.
        entry.reset();
    });
}

void AsyncDNS::start(std::unique_ptr<Lookup> lookup) {
    std::unique_lock lock(mutex_);
    if (requests_.find(lookup->id) == requests_.end()) {
        return;  // the handle was released while the job was about to run
    }
    ares_options aresOptions;
    const int mask = channelOptions(options_, aresOptions) | ARES_OPT_SOCK_STATE_CB;
    aresOptions.sock_state_cb = &AsyncDNS::onSocketState;
    aresOptions.sock_state_cb_data = lookup.get();
    const int status = ares_init_options(&lookup->channel, &aresOptions, mask);
    if (status != ARES_SUCCESS) {
        lookup->channel = nullptr;
        deliver(*lookup, std::string(ares_strerror(status)), {}, {});
        lock.unlock();
        rethrowPending();
        return;
    }
    Lookup* running = lookup.get();
    lookups_.push_back(std::move(lookup));
    switch (running->kind) {
        case Kind::Address: {
            ares_addrinfo_hints hints;
            std::memset(&hints, 0, sizeof(hints));
            hints.ai_flags = ARES_AI_NUMERICSERV;
            hints.ai_family = AF_UNSPEC;
            const std::string service = std::to_string(running->port);
            ares_getaddrinfo(running->channel, running->name.c_str(),
                             running->port != 0 ? service.c_str() : nullptr, &hints,
                             &AsyncDNS::onAddrInfo, running);
            break;
        }
        case Kind::CNAME:
            ares_getaddrinfo(running->channel, running->name.c_str(), nullptr, nullptr,
                             &AsyncDNS::onAddrInfo, running);
            break;
        case Kind::TXT:
            ares_query(running->channel, running->name.c_str(), 1 /* IN */, 16 /* TXT */,
                       &AsyncDNS::onTXT, running);
            break;
    }
    reapFinished();
    lock.unlock();
    rethrowPending();
}

void AsyncDNS::onAddrInfo(void* arg, int status, int, ares_addrinfo* result) {
    auto* lookup = static_cast<Lookup*>(arg);
    std::optional<std::string> error;
    std::vector<Address> addresses;
    std::vector<std::string> names;
    if (status == ARES_SUCCESS && result != nullptr) {
        if (lookup->kind == Kind::Address) {
            for (const ares_addrinfo_node* node = result->nodes; node != nullptr;
                 node = node->ai_next) {
                if (node->ai_family == AF_INET && node->ai_addrlen >= sizeof(sockaddr_in)) {
                    sockaddr_in address;
                    std::memcpy(&address, node->ai_addr, sizeof(address));
                    addresses.emplace_back(address);
                } else if (node->ai_family == AF_INET6 && node->ai_addrlen >= sizeof(sockaddr_in6)) {
                    sockaddr_in6 address;
                    std::memcpy(&address, node->ai_addr, sizeof(address));
                    addresses.emplace_back(address);
                }
            }
        } else {
            // The library gathers the chain from the answer of each address family, so the
            // same links may come twice; each is reported once, in order.
            std::vector<std::pair<std::string, std::string>> links;
            for (const ares_addrinfo_cname* link = result->cnames; link != nullptr;
                 link = link->next) {
                std::pair<std::string, std::string> entry(link->alias ? link->alias : "",
                                                          link->name ? link->name : "");
                if (std::find(links.begin(), links.end(), entry) == links.end()) {
                    names.push_back(entry.second);
                    links.push_back(std::move(entry));
                }
            }
        }
    } else {
        error = ares_strerror(status);
    }
    if (result != nullptr) {
        ares_freeaddrinfo(result);
    }
    lookup->resolver->deliver(*lookup, std::move(error), std::move(addresses), std::move(names));
}

void AsyncDNS::onTXT(void* arg, int status, int, unsigned char* answer, int length) {
    auto* lookup = static_cast<Lookup*>(arg);
    std::optional<std::string> error;
    std::vector<std::string> texts;
    if (status == ARES_SUCCESS) {
        ares_txt_ext* records = nullptr;
        const int parsed = ares_parse_txt_reply_ext(answer, length, &records);
        if (parsed == ARES_SUCCESS) {
            // Each record arrives as its character-strings; the first of a record is marked.
            for (const ares_txt_ext* part = records; part != nullptr; part = part->next) {
                if (part->record_start || texts.empty()) {
                    texts.emplace_back();
                }
                texts.back().append(reinterpret_cast<const char*>(part->txt), part->length);
            }
        } else {
            error = ares_strerror(parsed);
        }
        if (records != nullptr) {
            ares_free_data(records);
        }
    } else {
        error = ares_strerror(status);
    }
    lookup->resolver->deliver(*lookup, std::move(error), {}, std::move(texts));
}

void AsyncDNS::deliver(Lookup& lookup, std::optional<std::string> error,
                       std::vector<Address> addresses, std::vector<std::string> names) {
    std::lock_guard lock(mutex_);
    if (lookup.finished) {
        return;
    }
    lookup.finished = true;
    if (requests_.find(lookup.id) == requests_.end()) {
        return;  // the handle was released: the result is dropped
    }
    // The library's frames are below: an exception must not unwind through them. It is kept and
    // thrown again once the library has returned.
    try {
        if (lookup.kind == Kind::Address) {
            if (lookup.address_callback) {
                lookup.address_callback(std::move(error), std::move(addresses));
            }
        } else if (lookup.names_callback) {
            lookup.names_callback(std::move(error), std::move(names));
        }
    } catch (...) {
        if (!pending_exception_) {
            pending_exception_ = std::current_exception();
        }
    }
    requests_.erase(lookup.id);
}

void AsyncDNS::processAll() {
    std::unique_lock lock(mutex_);
    for (std::size_t i = 0; i < lookups_.size(); ++i) {
        if (!lookups_[i]->finished) {
            ares_process_fd(lookups_[i]->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        }
    }
    reapFinished();
    lock.unlock();
    rethrowPending();
}

void AsyncDNS::processSocket(Lookup* lookup, int fd, unsigned events) {
    std::unique_lock lock(mutex_);
    const auto found = sockets_.find(fd);
    if (found == sockets_.end() || found->second.lookup != lookup || lookup->finished) {
        return;
    }
    // An error or hang-up is handed over as readable: the library learns of it by reading, and
    // a level-triggered error that nobody reads would be reported again at once, forever.
    const bool readable = (events & (EventLoop::kRead | EventLoop::kError)) != 0;
    const bool writable = (events & EventLoop::kWrite) != 0;
    ares_process_fd(lookup->channel, readable ? fd : ARES_SOCKET_BAD,
                    writable ? fd : ARES_SOCKET_BAD);
    reapFinished();
    lock.unlock();
    rethrowPending();
}

void AsyncDNS::reapFinished() {
    for (std::size_t i = 0; i < lookups_.size();) {
        if (lookups_[i]->finished) {
            std::unique_ptr<Lookup> lookup = std::move(lookups_[i]);
            lookups_.erase(lookups_.begin() + static_cast<std::ptrdiff_t>(i));
            // Closes the channel's sockets, which removes their watches.
            ares_destroy(lookup->channel);
        } else {
            ++i;
        }
    }
}

void AsyncDNS::onSocketState(void* data, int fd, int read, int write) {
    auto* lookup = static_cast<Lookup*>(data);
    lookup->resolver->socketState(*lookup, fd, read != 0, write != 0);
}

void AsyncDNS::socketState(Lookup& lookup, int fd, bool read, bool write) {
    std::lock_guard lock(mutex_);
    const unsigned flags = (read ? EventLoop::kRead : 0u) | (write ? EventLoop::kWrite : 0u);
    if (flags == 0) {
        sockets_.erase(fd);
        return;
    }
    Lookup* owner = &lookup;
    auto watch = loop_.addFileDescriptor(fd, flags, [this, owner](int socket, unsigned events) {
        processSocket(owner, socket, events);
    });
    // Replacing an entry removes the earlier watch of the descriptor after the new one exists.
    sockets_.insert_or_assign(fd, SocketWatch{owner, std::move(watch)});
}

void AsyncDNS::rethrowPending() {
    std::exception_ptr pending;
    {
        std::lock_guard lock(mutex_);
        pending = std::exchange(pending_exception_, nullptr);
    }
    if (pending) {
        std::rethrow_exception(pending);
    }
}

}  // namespace QD
