/*
 * Checks tunnel settings against a list of IPv4 prefixes, and writes the history of settings calls
 * to a file from a thread of its own. The constructor gives the base class its options and then
 * starts the thread, which polls settingsHistory() and appends what is new. A refusal is worked
 * out by LabNetworks, logged by refuseSettings(), and reaches the file as the error of its history
 * entry. The destructor sets stopping_ under mutex_ and joins, and the thread makes a last pass
 * before it ends. openResolvConfBeside() stands apart and checks a configuration file through its
 * open descriptor.
 */
#include "labtunnelprovider.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qd/log.h"
#include "tindrel/host/networkresolver.h"

namespace QD::Lab {

namespace {

using nlohmann::json;

NodeMainOptions labOptions(std::string domain, std::string key, const Peer::TimerLimits& peerTimerLimits) {
    NodeMainOptions options;
    options.peerTimerLimits = peerTimerLimits;
    NetworkResolver::Options where;
    where.orchestrator_domain = std::move(domain);
    where.lighthouse_key = Crypto::Secp256R1::PublicKey(key);
    // Captures `where` by value, because the function outlives this call; each call builds another
    // resolver from the same domain and key.
    options.discovery = [where](const Protocol::NodeId& networkId, OrchestratorsFound found) {
        return std::make_shared<NetworkResolver>(networkId, std::move(found), std::vector<Protocol::NodeId>{}, where);
    };
    return options;
}

std::optional<std::uint32_t> parseAddress(const std::string& text) {
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1) {
        return std::nullopt;
    }
    return ntohl(address.s_addr);
}

// The length of a contiguous mask, or nothing.
std::optional<unsigned> parseMask(const std::string& text) {
    const auto mask = parseAddress(text);
    if (!mask) {
        return std::nullopt;
    }
    const std::uint32_t host = ~*mask;
    if ((host & (host + 1)) != 0) {
        return std::nullopt;
    }
    return static_cast<unsigned>(std::popcount(*mask));
}

// The error and the settings are written independently, so an entry may hold both; a reader must
// look at "error" before taking the addresses as applied.
json settingsJson(const Platform::TunnelProvider::SettingsRecord& record) {
    json entry = json::object();
    if (record.error) {
        entry["error"] = record.error->description;
    }
    if (!record.settings) {
        entry["cleared"] = true;
        return entry;
    }
    const Platform::TunnelNetworkSettings& settings = *record.settings;
    // Null means that the call had no such group; an empty array means that the group was there
    // without addresses.
    entry["ipv4"] = settings.ipv4Settings ? json(settings.ipv4Settings->addresses) : json(nullptr);
    entry["ipv6"] = settings.ipv6Settings ? json(settings.ipv6Settings->addresses) : json(nullptr);
    if (settings.dnsSettings) {
        // Absent match domains are written as an empty list, so the record does not tell the two
        // apart.
        entry["dns"] = {{"servers", settings.dnsSettings->servers},
                        {"match_domains", settings.dnsSettings->matchDomains.value_or(std::vector<std::string>{})}};
    } else {
        entry["dns"] = nullptr;
    }
    if (settings.proxySettings) {
        entry["proxy"] = {{"url", settings.proxySettings->proxyAutoConfigurationURL.value_or("")},
                          {"match_domains", settings.proxySettings->matchDomains.value_or(std::vector<std::string>{})}};
    } else {
        entry["proxy"] = nullptr;
    }
    return entry;
}

// write() may take only part of the text, so the loop goes on from `done`. An interrupted call is
// repeated; after another error the first part of the text may already be in the file.
bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

LabNetworks::LabNetworks(std::string_view prefixes) {
    std::size_t at = 0;
    while (at < prefixes.size()) {
        // Without a further space find() gives npos, which min() turns into the end of the text,
        // so that `end + 1` cannot wrap to 0 and start the loop again. Two spaces in a row give an
        // empty piece, which is skipped.
        const std::size_t end = std::min(prefixes.find(' ', at), prefixes.size());
        const std::string text(prefixes.substr(at, end - at));
        at = end + 1;
        if (text.empty()) {
            continue;
        }
        const std::size_t slash = text.find('/');
        const auto address = slash == std::string::npos ? std::nullopt : parseAddress(text.substr(0, slash));
        const std::string length = slash == std::string::npos ? std::string() : text.substr(slash + 1);
        if (!address || length.empty() || length.size() > 2 ||
            length.find_first_not_of("0123456789") != std::string::npos || std::stoul(length) < 1 ||
            std::stoul(length) > 32) {
            throw std::invalid_argument("Not an IPv4 prefix: " + text);
        }
        const IPv4Prefix prefix(*address, static_cast<unsigned>(std::stoul(length)));
        if ((prefix.address() & ~prefix.mask()) != 0) {
            throw std::invalid_argument("Prefix with host bits: " + text);
        }
        prefixes_.push_back(prefix);
    }
    if (prefixes_.empty()) {
        throw std::invalid_argument("No lab networks");
    }
}

bool LabNetworks::inside(const IPv4Prefix& prefix) const {
    for (const IPv4Prefix& allowed : prefixes_) {
        if (prefix.length() >= allowed.length() && (prefix.address() & allowed.mask()) == allowed.address()) {
            return true;
        }
    }
    return false;
}

// Returns at the first offender: IPv4 addresses come first, then each route with its gateway, then
// IPv6, then DNS servers. Groups that are absent are skipped.
std::optional<std::string> LabNetworks::refusal(const Platform::TunnelNetworkSettings& settings) const {
    // The texts come from the node, but what they say is the orchestrator's: each is checked, and
    // quoted only as a short excerpt.
    const auto outside = [](std::string_view what, const std::string& text) {
        return std::string(what) + " " + Log::excerpt(text) + " lies outside the local network";
    };
    // Text that is no IPv4 address counts as outside, so a host name or "fd00::1" is refused too.
    const auto host = [this](const std::string& text) {
        const auto address = parseAddress(text);
        return address && inside(IPv4Prefix(*address, 32));
    };
    if (settings.ipv4Settings) {
        const Platform::IPv4Settings& ipv4 = *settings.ipv4Settings;
        for (std::size_t i = 0; i < ipv4.addresses.size(); ++i) {
            const auto address = parseAddress(ipv4.addresses[i]);
            const auto length = i < ipv4.subnetMasks.size() ? parseMask(ipv4.subnetMasks[i]) : std::optional(32u);
            if (!address || !length || !inside(IPv4Prefix(*address, *length))) {
                return outside("The address", ipv4.addresses[i]);
            }
        }
        for (const Platform::IPv4Route& route : ipv4.includedRoutes.value_or(std::vector<Platform::IPv4Route>{})) {
            const auto destination = parseAddress(route.destinationAddress);
            const auto length = parseMask(route.subnetMask);
            if (!destination || !length || !inside(IPv4Prefix(*destination & IPv4Prefix::maskForLength(*length), *length))) {
                return outside("The route to", route.destinationAddress + "/" + route.subnetMask);
            }
            if (route.gatewayAddress && !host(*route.gatewayAddress)) {
                return outside("The gateway", *route.gatewayAddress);
            }
        }
    }
    if (settings.ipv6Settings &&
        (!settings.ipv6Settings->addresses.empty() ||
         !settings.ipv6Settings->includedRoutes.value_or(std::vector<Platform::IPv6Route>{}).empty())) {
        return std::string("IPv6 addresses and routes lie outside the local network");
    }
    if (settings.dnsSettings) {
        for (const std::string& server : settings.dnsSettings->servers) {
            if (server != "0.0.0.0" && !host(server)) {
                return outside("The DNS server", server);
            }
        }
    }
    return std::nullopt;
}

LabTunnelProvider::LabTunnelProvider(std::string logDirectory, std::string orchestratorDomain,
                                     std::string lighthouseKey, LabNetworks networks,
                                     const Peer::TimerLimits& peerTimerLimits)
    : PacketTunnelProvider(std::move(logDirectory),
                           labOptions(std::move(orchestratorDomain), std::move(lighthouseKey), peerTimerLimits)),
      networks_(std::move(networks)) {
    // Started in the body, when the base class and the members that the thread uses are ready.
    recorder_ = std::thread([this] { recordSettings(); });
}

LabTunnelProvider::~LabTunnelProvider() {
    {
        std::lock_guard lock(mutex_);
        // The recorder holds mutex_ from reading this flag until it waits, so the notification
        // cannot fall between the two and be lost.
        stopping_ = true;
    }
    wake_.notify_all();
    // The thread uses the base class and record_, so it must have ended before either is taken
    // down.
    recorder_.join();
    if (record_ >= 0) {
        ::close(record_);
    }
}

std::optional<std::string> LabTunnelProvider::refuseSettings(const Platform::TunnelNetworkSettings& settings) const {
    auto refusal = networks_.refusal(settings);
    if (refusal) {
        QD_LOG(Log::Warning, "Refused tunnel settings: {}", *refusal);
    }
    return refusal;
}

int LabTunnelProvider::openRecord() {
    int folder = -1;
    {
        std::lock_guard lock(Log::log_mutex);
        if (Log::log_directory >= 0) {
            // A duplicate made under the log's mutex stays valid even if the log closes its own
            // descriptor afterwards.
            folder = ::fcntl(Log::log_directory, F_DUPFD_CLOEXEC, 0);
        }
    }
    if (folder < 0) {
        std::cerr << "Not recording tunnel settings: the log refused its folder" << std::endl;
        return -1;
    }
    // Non-blocking, so that a FIFO in the file's place cannot hold the open.
    const int fd = ::openat(folder, kRecordName,
                            O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    // Saved at once, because close() may change errno before the message is built.
    const int error = errno;
    ::close(folder);
    struct stat info {};
    // The check is on the open descriptor, not on the name, so what is checked is what will be
    // written.
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        std::cerr << "Not recording tunnel settings: " << kRecordName << " in the log's folder is no plain file"
                  << (fd < 0 ? std::string(" (") + std::strerror(error) + ")" : std::string()) << std::endl;
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    return fd;
}

void LabTunnelProvider::recordSettings() {
    std::size_t written = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
        // Once stopping is seen, this pass still writes what the history holds before the thread
        // returns.
        const bool last = stopping_;
        const std::vector<SettingsRecord> history = settingsHistory();
        if (written < history.size() && !record_opened_) {
            // The first call comes after the start request has opened the log.
            record_opened_ = true;
            // Tried once only. After a failure record_ stays -1 and the loop below still counts
            // the entries as done, so that they are not looked at again.
            record_ = openRecord();
        }
        for (; written < history.size(); ++written) {
            if (record_ >= 0) {
                writeAll(record_, settingsJson(history[written]).dump() + "\n");
            }
        }
        if (last) {
            return;
        }
        // Only the destructor notifies; new calls are found when the wait runs out, after about
        // 100 milliseconds. An early wake-up does no harm, since `written` keeps entries from
        // being repeated.
        wake_.wait_for(lock, std::chrono::milliseconds(100));
    }
}

int openResolvConfBeside(const std::string& program) {
    const std::string path = program + ".resolv.conf";
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // Only a missing file means that there is no configuration. Other failures, such as a link
        // refused by O_NOFOLLOW, throw, so that the program does not quietly go on with another
        // resolver.
        if (errno == ENOENT) {
            return -1;
        }
        throw std::runtime_error(path + ": " + std::strerror(errno));
    }
    struct stat info {};
    // Asked of the open descriptor, so a later change of the name does not matter. Mode 0644
    // passes; 0664 has the group's write bit and fails. A folder can be opened for reading, and
    // fails as no regular file.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0 ||
        (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        ::close(fd);
        throw std::runtime_error(path + ": must be a file that belongs to root and that only root can change");
    }
    // The caller owns the descriptor and must keep it open as long as its /proc/self/fd path is in
    // use.
    return fd;
}

}  // namespace QD::Lab
