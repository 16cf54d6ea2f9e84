#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testcerts.h"

namespace QD::Test {

// A python3 script run as a child process for a test: lines go to its standard input, and what it
// prints comes back line by line. It is killed when the object goes.
class ScriptedProcess {
public:
    // Starts "/usr/bin/python3 script args..." and waits (bounded) for its "ready PORT" line.
    ScriptedProcess(const std::string& script, const std::vector<std::string>& args);
    ~ScriptedProcess();
    ScriptedProcess(const ScriptedProcess&) = delete;
    ScriptedProcess& operator=(const ScriptedProcess&) = delete;

    std::uint16_t port() const { return port_; }
    void writeLine(const std::string& line);
    // The next printed line, waiting at most `timeout` (0: only what is already there).
    std::optional<std::string> nextLine(std::chrono::milliseconds timeout);

private:
    void stop();

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string pending_;
    std::uint16_t port_ = 0;
};

// The scripted authentication server (auth_server.py) with TLS under `credential`.
class TestAuthServer {
public:
    explicit TestAuthServer(const Credential& credential);
    ~TestAuthServer();

    std::uint16_t port() const { return process_->port(); }
    // Messages to connection `n` (counted from 1 in the order of acceptance).
    void send(int n, const std::string& text);
    void sendBinary(int n, const std::string& bytes);
    void close(int n);
    void abort(int n);
    std::optional<std::string> nextLine(std::chrono::milliseconds timeout) {
        return process_->nextLine(timeout);
    }

private:
    std::string dir_;
    std::optional<ScriptedProcess> process_;
};

// The scripted CONNECT proxy (connect_proxy.py), tunnelling to 127.0.0.1:`targetPort`. The n-th
// connection is served in the n-th of `modes`, and every later one in the last.
class TestConnectProxy {
public:
    TestConnectProxy(const std::string& mode, std::uint16_t targetPort)
        : TestConnectProxy(std::vector<std::string>{mode}, targetPort) {}
    TestConnectProxy(const std::vector<std::string>& modes, std::uint16_t targetPort);

    std::uint16_t port() const { return process_.port(); }
    std::optional<std::string> nextLine(std::chrono::milliseconds timeout) {
        return process_.nextLine(timeout);
    }

private:
    ScriptedProcess process_;
};

}  // namespace QD::Test
