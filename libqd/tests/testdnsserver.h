#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace QD::Test {

// The scripted DNS server (dns_server.py) on port 53 of a loopback address of its own, with a
// resolver configuration that names it. Records are given in zone-file syntax; a line
// ";silent NAME" makes the server ignore queries for NAME.
class TestDNSServer {
public:
    explicit TestDNSServer(const std::string& zone);
    // The server on port 53 of `address` (IPv4 or IPv6), which the caller has made available;
    // throws std::runtime_error when it does not start there.
    TestDNSServer(const std::string& zone, const std::string& address);
    ~TestDNSServer();
    TestDNSServer(const TestDNSServer&) = delete;
    TestDNSServer& operator=(const TestDNSServer&) = delete;

    const std::string& address() const { return address_; }
    // A resolver configuration file whose only name server is this server.
    const std::string& resolvConf() const { return resolv_conf_; }
    // Replaces the records; queries that arrive after this returns are answered from `zone`.
    void setZone(const std::string& zone);
    // The queries received so far, as "name TYPE" (name in lower case).
    std::vector<std::string> queries() const;

private:
    bool start(const std::string& address);
    void stop();

    std::string dir_;
    std::string address_;
    std::string resolv_conf_;
    std::string log_;
    pid_t pid_ = -1;
};

}  // namespace QD::Test
