#pragma once

#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tindrel/engine/tundevice.h"

namespace QD::Testkit {

// A tunnel device that keeps the packets written to it and the settings it was given. A test
// plays the system by calling the receive handlers itself. Thread-safe.
class FakeTunDevice : public TunDevice {
public:
    FakeTunDevice() = default;
    ~FakeTunDevice() override;

    void addIPv4Address(const IPv4Address& address, unsigned prefixLength) override;
    void addIPv6Address(const IPv6Address& address) override;
    void setDNSServer(const IPv4Address& server, std::vector<std::string> domains) override;
    void setProxyDomains(std::string pacUrl, std::vector<std::string> domains,
                         std::vector<Proxy> proxies) override;
    void send(PacketBuffer&& packet) override;

    // One call of addIPv4Address, and of setDNSServer.
    struct IPv4Setting {
        IPv4Address address;
        unsigned prefixLength = 0;
        bool operator==(const IPv4Setting&) const = default;
    };
    struct DNSSetting {
        IPv4Address server;
        std::vector<std::string> domains;
        bool operator==(const DNSSetting&) const = default;
    };

    std::vector<std::vector<std::uint8_t>> written() const;
    // Removes and returns what was written so far.
    std::vector<std::vector<std::uint8_t>> take();
    bool waitForWritten(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    std::vector<IPv6Address> ipv6Addresses() const;
    std::vector<IPv4Setting> ipv4Addresses() const;
    std::vector<DNSSetting> dnsSettings() const;

    // Called by the destructor, for tests of the order in which an owner tears things down.
    std::function<void()> on_destroy_;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cond_;
    std::vector<std::vector<std::uint8_t>> written_;
    std::vector<IPv6Address> ipv6_addresses_;
    std::vector<IPv4Setting> ipv4_addresses_;
    std::vector<DNSSetting> dns_settings_;
};

}  // namespace QD::Testkit
