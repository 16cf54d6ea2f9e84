#include "scriptedprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "qd/textutils.h"

namespace QD::Test {

ScriptedProcess::ScriptedProcess(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"python3", script};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : all) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) {
        throw std::runtime_error("ScriptedProcess: no pipe");
    }
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        throw std::runtime_error("ScriptedProcess: no pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const int spawned =
        posix_spawn(&pid_, "/usr/bin/python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (spawned != 0) {
        pid_ = -1;
        stop();
        throw std::runtime_error("ScriptedProcess: python3 did not start");
    }
    const auto line = nextLine(std::chrono::seconds(20));
    if (!line || line->rfind("ready ", 0) != 0) {
        stop();
        throw std::runtime_error("ScriptedProcess: the script did not start: " + script);
    }
    port_ = static_cast<std::uint16_t>(std::stoi(line->substr(6)));
}

ScriptedProcess::~ScriptedProcess() { stop(); }

void ScriptedProcess::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    for (int* fd : {&in_, &out_}) {
        if (*fd != -1) {
            ::close(*fd);
            *fd = -1;
        }
    }
}

void ScriptedProcess::writeLine(const std::string& line) {
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
        if (n <= 0) {
            throw std::runtime_error("ScriptedProcess: write failed");
        }
        done += static_cast<std::size_t>(n);
    }
}

std::optional<std::string> ScriptedProcess::nextLine(std::chrono::milliseconds timeout) {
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

TestAuthServer::TestAuthServer(const Credential& credential) {
    char pattern[] = "/tmp/td_auth_XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("TestAuthServer: no temporary directory");
    }
    dir_ = pattern;
    writeFile(dir_ + "/cert.pem", credential.certificatePem());
    writeFile(dir_ + "/key.pem", credential.keyPem());
    process_.emplace(TD_TEST_AUTH_SERVER_SCRIPT,
                     std::vector<std::string>{dir_ + "/cert.pem", dir_ + "/key.pem"});
}

TestAuthServer::~TestAuthServer() {
    process_.reset();
    std::error_code error;
    std::filesystem::remove_all(dir_, error);
}

void TestAuthServer::send(int n, const std::string& text) {
    process_->writeLine("send " + std::to_string(n) + " " + nlohmann::json(text).dump());
}

void TestAuthServer::sendBinary(int n, const std::string& bytes) {
    process_->writeLine("binary " + std::to_string(n) + " " + QD::hexEncode(bytes));
}

void TestAuthServer::close(int n) { process_->writeLine("close " + std::to_string(n)); }

void TestAuthServer::abort(int n) { process_->writeLine("abort " + std::to_string(n)); }

namespace {

std::vector<std::string> proxyArguments(const std::vector<std::string>& modes, std::uint16_t targetPort) {
    std::vector<std::string> args = {std::to_string(targetPort)};
    args.insert(args.end(), modes.begin(), modes.end());
    return args;
}

}  // namespace

TestConnectProxy::TestConnectProxy(const std::vector<std::string>& modes, std::uint16_t targetPort)
    : process_(TD_TEST_CONNECT_PROXY_SCRIPT, proxyArguments(modes, targetPort)) {}

}  // namespace QD::Test
