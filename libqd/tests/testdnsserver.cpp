/*
 * Runs a Python DNS server as a child process and exchanges data with it through files in a
 * temporary directory. Both constructors write the zone and an empty query log before start()
 * spawns the script, and write the resolver configuration only once the server has reported that
 * it is ready. From then on setZone() swaps the zone file and queries() reads the log. The
 * destructor ends the child and deletes the directory.
 */
#include "testdnsserver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

#include "testcerts.h"

namespace QD::Test {

namespace {

// Reads one line from `fd` within `timeoutMs`; empty on timeout or end of file.
std::string readLine(int fd, int timeoutMs) {
    // One deadline covers the whole line, so bytes that trickle in can't extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string line;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd p{fd, POLLIN, 0};
        // `left` is tested first because a negative timeout would make poll() wait forever.
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
            return {};
        }
        char c;
        // Reading single bytes leaves anything after the newline in the pipe. If the stream ends
        // before a newline, the partial line is dropped.
        if (::read(fd, &c, 1) != 1) {
            return {};
        }
        if (c == '\n') {
            return line;
        }
        line += c;
    }
}

}  // namespace

TestDNSServer::TestDNSServer(const std::string& zone) {
    // mkdtemp() replaces the X's in place, so this must be a writable array.
    char pattern[] = "/tmp/qd_dns_XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("TestDNSServer: no temporary directory");
    }
    dir_ = pattern;
    writeFile(dir_ + "/zone", zone);
    log_ = dir_ + "/queries";
    writeFile(log_, "");
    resolv_conf_ = dir_ + "/resolv.conf";

    // Resolver configurations take no port, so the server takes port 53 of a loopback address
    // that no other test is likely to use; an address in use is replaced by another.
    std::random_device random;
    // Each of the three octets is 1 to 254, which gives 254^3, about 16 million, addresses such as
    // 127.17.203.5.
    std::uniform_int_distribution<int> octet(1, 254);
    for (int attempt = 0; attempt < 20; ++attempt) {
        const std::string address =
            fmt::format("127.{}.{}.{}", octet(random), octet(random), octet(random));
        if (start(address)) {
            writeFile(resolv_conf_, fmt::format("nameserver {}\n", address));
            return;
        }
    }
    // The destructor doesn't run for an object whose constructor throws, so the directory is
    // removed here.
    std::filesystem::remove_all(dir_);
    throw std::runtime_error("TestDNSServer: the DNS server did not start");
}

TestDNSServer::TestDNSServer(const std::string& zone, const std::string& address) {
    char pattern[] = "/tmp/qd_dns_XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("TestDNSServer: no temporary directory");
    }
    dir_ = pattern;
    writeFile(dir_ + "/zone", zone);
    log_ = dir_ + "/queries";
    writeFile(log_, "");
    resolv_conf_ = dir_ + "/resolv.conf";
    // The caller chose this address, so there is no second attempt with another.
    if (!start(address)) {
        std::filesystem::remove_all(dir_);
        throw std::runtime_error("TestDNSServer: the DNS server did not start on " + address);
    }
    writeFile(resolv_conf_, fmt::format("nameserver {}\n", address));
}

TestDNSServer::~TestDNSServer() {
    // The child goes first, so it can't use the directory while it is being deleted. The
    // error_code overload then keeps a failed removal from throwing out of the destructor.
    stop();
    std::error_code error;
    std::filesystem::remove_all(dir_, error);
}

bool TestDNSServer::start(const std::string& address) {
    int out[2];
    // Both pipe ends close on exec; only the duplicate on the child's standard output survives.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return false;
    }
    const std::string zone = dir_ + "/zone";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string port = "53";
    char* const argv[] = {const_cast<char*>("python3"), const_cast<char*>(QD_TEST_DNS_SERVER_SCRIPT),
                          const_cast<char*>(address.c_str()), const_cast<char*>(port.c_str()),
                          const_cast<char*>(zone.c_str()), const_cast<char*>(log_.c_str()), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, "/usr/bin/python3", &actions, nullptr, argv, environ);
    // The parent's copy of the write end must be closed before reading. Otherwise a child that
    // exits early would not produce end of file, and readLine() would wait its full 20 seconds.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        return false;
    }
    // Stored before the wait, so that stop() can end a child that never becomes ready.
    pid_ = pid;
    const std::string line = readLine(out[0], 20000);
    ::close(out[0]);
    // A timeout or an early exit yields an empty line and fails here too; stop() resets pid_,
    // leaving the object ready for another start().
    if (line != "ready 53") {
        stop();
        return false;
    }
    address_ = address;
    return true;
}

void TestDNSServer::stop() {
    // The guard matters: kill() with -1 would signal every process we may signal. Resetting pid_
    // afterwards makes a repeated call harmless, and waitpid() keeps the child from lingering as a
    // zombie.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

void TestDNSServer::setZone(const std::string& zone) {
    // One rename, so that the server never reads a half-written file.
    const std::string next = dir_ + "/zone.next";
    writeFile(next, zone);
    // Both paths lie in dir_, hence on one file system, which rename() needs to replace the old
    // file in a single step.
    std::filesystem::rename(next, dir_ + "/zone");
}

std::vector<std::string> TestDNSServer::queries() const {
    std::vector<std::string> lines;
    // The log is read from the start on each call, so a later result includes the earlier queries
    // again.
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace QD::Test
