#include "testwebsocketserver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

namespace QD::Test {

TestWebSocketServer::TestWebSocketServer(std::optional<Credential> tls) {
    std::vector<std::string> args = {"python3", QD_TEST_WEBSOCKET_SERVER_SCRIPT};
    if (tls) {
        char pattern[] = "/tmp/qd_ws_XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("TestWebSocketServer: no temporary directory");
        }
        dir_ = pattern;
        writeFile(dir_ + "/cert.pem", tls->certificatePem());
        writeFile(dir_ + "/key.pem", tls->keyPem());
        args.push_back(dir_ + "/cert.pem");
        args.push_back(dir_ + "/key.pem");
    }
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("TestWebSocketServer: no pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const int spawned =
        posix_spawn(&pid_, "/usr/bin/python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
    if (spawned != 0) {
        pid_ = -1;
        stop();
        throw std::runtime_error("TestWebSocketServer: python3 did not start");
    }
    const auto line = nextLine(std::chrono::seconds(20));
    if (!line || line->rfind("ready ", 0) != 0) {
        stop();
        throw std::runtime_error("TestWebSocketServer: the server did not start");
    }
    port_ = static_cast<std::uint16_t>(std::stoi(line->substr(6)));
}

TestWebSocketServer::~TestWebSocketServer() { stop(); }

void TestWebSocketServer::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    if (out_ != -1) {
        ::close(out_);
        out_ = -1;
    }
    if (!dir_.empty()) {
        std::error_code error;
        std::filesystem::remove_all(dir_, error);
        dir_.clear();
    }
}

std::optional<std::string> TestWebSocketServer::nextLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto newline = pending_.find('\n');
        if (newline != std::string::npos) {
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0) <= 0) {
            return std::nullopt;
        }
        char buffer[4096];
        const ssize_t n = ::read(out_, buffer, sizeof(buffer));
        if (n <= 0) {
            return std::nullopt;
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace QD::Test
