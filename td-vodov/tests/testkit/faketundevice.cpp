/*
 * Keeps a record of what an owner does to its tunnel device. Packets and settings are appended in
 * call order under one mutex, and the getters return copies, so a test can look at them while
 * other threads go on writing. The settings lists only grow: the same address added twice is
 * listed twice.
 */
#include "faketundevice.h"

#include <utility>

namespace QD::Testkit {

FakeTunDevice::~FakeTunDevice() {
    // Runs before the members are destroyed, so the hook can still read the records. It must not
    // throw, because an exception that leaves a destructor ends the program.
    if (on_destroy_) {
        on_destroy_();
    }
}

void FakeTunDevice::addIPv4Address(const IPv4Address& address, unsigned prefixLength) {
    std::lock_guard lock(mutex_);
    ipv4_addresses_.push_back({address, prefixLength});
}

void FakeTunDevice::addIPv6Address(const IPv6Address& address) {
    std::lock_guard lock(mutex_);
    ipv6_addresses_.push_back(address);
}

void FakeTunDevice::setDNSServer(const IPv4Address& server, std::vector<std::string> domains) {
    std::lock_guard lock(mutex_);
    dns_settings_.push_back({server, std::move(domains)});
}

// Proxy settings are accepted and dropped; no getter shows them.
void FakeTunDevice::setProxyDomains(std::string /*pacUrl*/, std::vector<std::string> /*domains*/,
                                    std::vector<Proxy> /*proxies*/) {}

void FakeTunDevice::send(PacketBuffer&& packet) {
    std::lock_guard lock(mutex_);
    // Builds a new vector from the packet's current range, so the record does not depend on the
    // buffer's lifetime.
    written_.emplace_back(packet.data(), packet.data() + packet.length());
    cond_.notify_all();
}

std::vector<std::vector<std::uint8_t>> FakeTunDevice::written() const {
    std::lock_guard lock(mutex_);
    return written_;
}

std::vector<std::vector<std::uint8_t>> FakeTunDevice::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(written_, {});
}

bool FakeTunDevice::waitForWritten(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Returns at once if enough packets are there already; those removed by take no longer count.
    return cond_.wait_for(lock, timeout, [&] { return written_.size() >= count; });
}

std::vector<IPv6Address> FakeTunDevice::ipv6Addresses() const {
    std::lock_guard lock(mutex_);
    return ipv6_addresses_;
}

std::vector<FakeTunDevice::IPv4Setting> FakeTunDevice::ipv4Addresses() const {
    std::lock_guard lock(mutex_);
    return ipv4_addresses_;
}

std::vector<FakeTunDevice::DNSSetting> FakeTunDevice::dnsSettings() const {
    std::lock_guard lock(mutex_);
    return dns_settings_;
}

}  // namespace QD::Testkit
