/*
 * Sets up a network interface over an rtnetlink socket: link state, MTU, addresses and routes.
 * apply turns the settings into prefixes, compares them with addresses_ and routes_, which record
 * what it installed before, removes what is no longer wanted and then adds the wanted ones. Each
 * change is built as a NetlinkMessage and passed to request, which sends it and waits for the
 * kernel's answer with the same sequence number.
 */
#include "platform/tunnelconfigurator.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace QD::Platform {

namespace {

// A netlink request under construction: header, fixed part, attributes.
class NetlinkMessage {
public:
    // NLM_F_ACK makes the kernel answer a successful request too, which request needs in order to
    // return.
    NetlinkMessage(std::uint16_t type, std::uint16_t flags) {
        header()->nlmsg_len = NLMSG_LENGTH(0);
        header()->nlmsg_type = type;
        header()->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
    }

    nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(buffer_); }

    // Call it once, before the first attribute, because it sets the length back to header plus
    // fixed part. With the 8 bytes of ifaddrmsg that is 16 + 8 = 24.
    template <typename T>
    T* body() {
        header()->nlmsg_len = NLMSG_LENGTH(sizeof(T));
        return reinterpret_cast<T*>(NLMSG_DATA(header()));
    }

    // Appends at the aligned end and moves the end on. After an ifaddrmsg the end is 24; a 4-byte
    // address takes 4 + 4 = 8 bytes with its attribute header, so nlmsg_len becomes 32. The size
    // is checked before the buffer is written.
    void attribute(std::uint16_t type, const void* data, std::size_t size) {
        const std::uint32_t offset = NLMSG_ALIGN(header()->nlmsg_len);
        const auto length = static_cast<std::uint32_t>(RTA_LENGTH(size));
        if (offset + RTA_ALIGN(length) > sizeof(buffer_)) {
            throw std::length_error("Netlink request too long");
        }
        auto* rta = reinterpret_cast<rtattr*>(buffer_ + offset);
        rta->rta_type = type;
        rta->rta_len = static_cast<std::uint16_t>(length);
        std::memcpy(RTA_DATA(rta), data, size);
        header()->nlmsg_len = offset + RTA_ALIGN(length);
    }

    void attribute32(std::uint16_t type, std::uint32_t value) { attribute(type, &value, sizeof(value)); }

private:
    alignas(nlmsghdr) unsigned char buffer_[256]{};
};

std::size_t addressSize(int family) { return family == AF_INET ? 4 : 16; }

TunnelConfigurator::Prefix parsePrefix(int family, const std::string& text, unsigned length) {
    TunnelConfigurator::Prefix prefix;
    prefix.family = family;
    prefix.length = length;
    if (::inet_pton(family, text.c_str(), prefix.address.data()) != 1) {
        throw std::invalid_argument("Invalid address: " + text);
    }
    // At most 32 for IPv4 and 128 for IPv6, so the length also fits the 8-bit netlink fields.
    if (length > addressSize(family) * 8) {
        throw std::invalid_argument("Invalid prefix length for " + text);
    }
    return prefix;
}

unsigned maskLength(const std::string& text) {
    in_addr mask{};
    if (::inet_pton(AF_INET, text.c_str(), &mask) != 1) {
        throw std::invalid_argument("Invalid subnet mask: " + text);
    }
    const std::uint32_t bits = ntohl(mask.s_addr);
    const std::uint32_t host = ~bits;
    if ((host & (host + 1)) != 0) {
        throw std::invalid_argument("Subnet mask is not contiguous: " + text);
    }
    unsigned length = 0;
    for (std::uint32_t b = bits; b != 0; b <<= 1) {
        ++length;
    }
    return length;
}

// Clears the host bits.
TunnelConfigurator::Prefix network(TunnelConfigurator::Prefix prefix) {
    for (std::size_t i = 0; i < addressSize(prefix.family); ++i) {
        const unsigned first = static_cast<unsigned>(i) * 8;
        if (prefix.length <= first) {
            prefix.address[i] = 0;
        } else if (prefix.length < first + 8) {
            prefix.address[i] &= static_cast<std::uint8_t>(0xff00u >> (prefix.length - first));
        }
    }
    return prefix;
}

void addUnique(std::vector<TunnelConfigurator::Prefix>& list, const TunnelConfigurator::Prefix& prefix) {
    if (std::find(list.begin(), list.end(), prefix) == list.end()) {
        list.push_back(prefix);
    }
}

}  // namespace

std::string TunnelConfigurator::Prefix::toString() const {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(family, address.data(), text, sizeof(text));
    return std::string(text) + "/" + std::to_string(length);
}

// Pairs addresses with masks or prefix lengths by index. An address without a partner gets 32 for
// IPv4 or 64 for IPv6, and a surplus mask is ignored.
std::vector<TunnelConfigurator::Prefix> TunnelConfigurator::addressesOf(const TunnelNetworkSettings& settings) {
    std::vector<Prefix> out;
    if (settings.ipv4Settings) {
        const auto& ipv4 = *settings.ipv4Settings;
        for (std::size_t i = 0; i < ipv4.addresses.size(); ++i) {
            const unsigned length = i < ipv4.subnetMasks.size() ? maskLength(ipv4.subnetMasks[i]) : 32;
            addUnique(out, parsePrefix(AF_INET, ipv4.addresses[i], length));
        }
    }
    if (settings.ipv6Settings) {
        const auto& ipv6 = *settings.ipv6Settings;
        for (std::size_t i = 0; i < ipv6.addresses.size(); ++i) {
            const unsigned length = i < ipv6.networkPrefixLengths.size() ? ipv6.networkPrefixLengths[i] : 64;
            addUnique(out, parsePrefix(AF_INET6, ipv6.addresses[i], length));
        }
    }
    return out;
}

std::vector<TunnelConfigurator::Prefix> TunnelConfigurator::routesOf(const TunnelNetworkSettings& settings) {
    std::vector<Prefix> out;
    if (settings.ipv4Settings && settings.ipv4Settings->includedRoutes) {
        for (const auto& route : *settings.ipv4Settings->includedRoutes) {
            addUnique(out, network(parsePrefix(AF_INET, route.destinationAddress, maskLength(route.subnetMask))));
        }
    }
    if (settings.ipv6Settings && settings.ipv6Settings->includedRoutes) {
        for (const auto& route : *settings.ipv6Settings->includedRoutes) {
            addUnique(out, network(parsePrefix(AF_INET6, route.destinationAddress, route.networkPrefixLength)));
        }
    }
    return out;
}

TunnelConfigurator::TunnelConfigurator(int ifindex) : ifindex_(ifindex) {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ == -1) {
        throw std::system_error(errno, std::generic_category(), "Failed to open route netlink socket");
    }
    timeval timeout{5, 0};  // the kernel answers at once; this only bounds a lost answer
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        const int error = errno;
        ::close(fd_);
        throw std::system_error(error, std::generic_category(), "Failed to bind route netlink socket");
    }
}

TunnelConfigurator::~TunnelConfigurator() { ::close(fd_); }

// Without settings it removes what earlier calls installed and leaves the link alone. A failed
// change throws, and the changes made before it stay in place.
void TunnelConfigurator::apply(const std::optional<TunnelNetworkSettings>& settings) {
    std::vector<Prefix> addresses;
    std::vector<Prefix> routes;
    if (settings) {
        addresses = addressesOf(*settings);  // parse everything before changing anything
        routes = routesOf(*settings);
        setLink(settings->mtu);
    }
    auto stale = [](const std::vector<Prefix>& wanted) {
        return [&wanted](const Prefix& p) { return std::find(wanted.begin(), wanted.end(), p) == wanted.end(); };
    };
    // Routes are removed before addresses, the reverse of the order in which they are added.
    for (const auto& route : routes_) {
        if (stale(routes)(route)) {
            changeRoute(route, false);
        }
    }
    // Records are erased after all the removals have succeeded. If one throws, the whole list
    // remains and the next apply repeats it; routes already gone then answer ESRCH, which
    // changeRoute accepts.
    std::erase_if(routes_, stale(routes));
    for (const auto& address : addresses_) {
        if (stale(addresses)(address)) {
            changeAddress(address, false);
        }
    }
    std::erase_if(addresses_, stale(addresses));
    // Addresses that were already present are sent again, which NLM_F_REPLACE allows. An address
    // is recorded once the kernel has accepted it, so a refused one does not enter the list.
    for (const auto& address : addresses) {
        changeAddress(address, true);
        addUnique(addresses_, address);
    }
    for (const auto& route : routes) {
        changeRoute(route, true);
        addUnique(routes_, route);
    }
}

// ifi_change is the mask of flags to alter, so IFF_UP is set and the other flags keep their state.
// Without an MTU the current one stays. The link has to be up before routes are added, because the
// kernel refuses a route over an interface that is down.
void TunnelConfigurator::setLink(std::optional<unsigned> mtu) {
    NetlinkMessage message(RTM_NEWLINK, 0);
    auto* info = message.body<ifinfomsg>();
    info->ifi_family = AF_UNSPEC;
    info->ifi_index = ifindex_;
    info->ifi_flags = IFF_UP;
    info->ifi_change = IFF_UP;
    if (mtu) {
        message.attribute32(IFLA_MTU, *mtu);
    }
    if (int error = request(message.header(), message.header()->nlmsg_len)) {
        throw std::system_error(error, std::generic_category(), "Failed to set up the tunnel link");
    }
}

void TunnelConfigurator::changeAddress(const Prefix& prefix, bool add) {
    NetlinkMessage message(add ? RTM_NEWADDR : RTM_DELADDR, add ? NLM_F_CREATE | NLM_F_REPLACE : 0);
    auto* info = message.body<ifaddrmsg>();
    info->ifa_family = static_cast<std::uint8_t>(prefix.family);
    info->ifa_prefixlen = static_cast<std::uint8_t>(prefix.length);
    info->ifa_index = static_cast<std::uint32_t>(ifindex_);
    const std::size_t size = addressSize(prefix.family);
    // IPv4 carries the interface's own address in IFA_LOCAL and the peer's in IFA_ADDRESS; giving
    // both the same value means that there is no separate peer.
    if (prefix.family == AF_INET) {
        message.attribute(IFA_LOCAL, prefix.address.data(), size);
    } else if (add) {
        // Skips duplicate address detection, so that the new address does not start out tentative.
        info->ifa_flags = IFA_F_NODAD;
        message.attribute32(IFA_FLAGS, IFA_F_NODAD);
    }
    message.attribute(IFA_ADDRESS, prefix.address.data(), size);
    const int error = request(message.header(), message.header()->nlmsg_len);
    // A removal that finds no such address counts as done, for instance when the address was
    // already deleted from outside.
    if (error != 0 && (add || error != EADDRNOTAVAIL)) {
        throw std::system_error(error, std::generic_category(),
                                (add ? "Failed to add address " : "Failed to remove address ") + prefix.toString());
    }
}

void TunnelConfigurator::changeRoute(const Prefix& prefix, bool add) {
    NetlinkMessage message(add ? RTM_NEWROUTE : RTM_DELROUTE, add ? NLM_F_CREATE | NLM_F_REPLACE : 0);
    auto* info = message.body<rtmsg>();
    info->rtm_family = static_cast<std::uint8_t>(prefix.family);
    info->rtm_dst_len = static_cast<std::uint8_t>(prefix.length);
    info->rtm_table = RT_TABLE_MAIN;
    info->rtm_type = RTN_UNICAST;
    if (add) {
        info->rtm_protocol = RTPROT_STATIC;
        // There is no gateway, so an IPv4 destination is taken as directly on the link.
        info->rtm_scope = prefix.family == AF_INET ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    } else {
        // In an IPv4 deletion this scope matches a route of any scope.
        info->rtm_scope = RT_SCOPE_NOWHERE;
    }
    // A default route has length 0 and is described by leaving RTA_DST out.
    if (prefix.length != 0) {
        message.attribute(RTA_DST, prefix.address.data(), addressSize(prefix.family));
    }
    // Limits a deletion to this interface, so the same prefix routed elsewhere survives.
    message.attribute32(RTA_OIF, static_cast<std::uint32_t>(ifindex_));
    const int error = request(message.header(), message.header()->nlmsg_len);
    if (error != 0 && (add || error != ESRCH)) {
        throw std::system_error(error, std::generic_category(),
                                (add ? "Failed to add route " : "Failed to remove route ") + prefix.toString());
    }
}

// Sends one request and returns 0 or an errno value; a lost answer ends as EAGAIN after the
// receive timeout. Nothing here locks sequence_ or the socket, so calls must not overlap;
// TunnelProvider calls apply under its mutex.
int TunnelConfigurator::request(void* message, std::uint32_t length) {
    auto* header = static_cast<nlmsghdr*>(message);
    header->nlmsg_seq = ++sequence_;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, message, length, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
        return errno;
    }
    alignas(nlmsghdr) unsigned char answer[8192];
    for (;;) {
        const ssize_t received = ::recv(fd_, answer, sizeof(answer), 0);
        if (received < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        auto remaining = static_cast<std::uint32_t>(received);
        for (auto* reply = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(reply, remaining);
             reply = NLMSG_NEXT(reply, remaining)) {
            if (reply->nlmsg_seq != sequence_ || reply->nlmsg_type != NLMSG_ERROR) {
                continue;  // an answer to an earlier request that timed out
            }
            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(reply));
            // The kernel reports a negative errno, or 0 as the acknowledgement: -EPERM becomes
            // EPERM, and 0 stays 0.
            return -error->error;
        }
    }
}

}  // namespace QD::Platform
