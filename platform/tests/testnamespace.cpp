/*
 * Makes a throwaway network namespace with the ip tool and reads its state back as JSON. Every
 * command ends up in shell(), which adds the time limit and collects the output: run() wraps a
 * command in "ip netns exec", ip() parses what run() returns, and addresses() and routes() filter
 * that. Only enter() bypasses the tool, moving the calling thread into the namespace by system
 * call.
 */
#include "testnamespace.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace QD::Testing {

namespace {

// Names are this prefix, the process id and a counter, such as "tdtest-4711-0". removeLeftovers()
// reads the process id back out, so the two must agree on the form.
constexpr std::string_view kPrefix = "tdtest-";
std::atomic<int> g_counter{0};

// Makes one shell word of any text: it's becomes 'it'\''s'. Commands from run() are quoted twice,
// once for each sh they pass through.
std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

void removeLeftovers() {
    std::error_code ec;
    // With the error code given, a missing directory yields an empty loop instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(kPrefix, 0) != 0) {
            continue;
        }
        // atol stops at the second dash, so "4711-0" gives 4711. A name without a number gives 0
        // and is skipped, as kill() would take 0 for the caller's process group.
        const pid_t owner = static_cast<pid_t>(std::atol(name.c_str() + kPrefix.size()));
        // Signal 0 only probes. ESRCH means that the process is gone; EPERM means that it lives
        // under another user, so its namespace stays.
        if (owner > 0 && ::kill(owner, 0) != 0 && errno == ESRCH) {
            TestNamespace::shell("ip netns del " + name);
        }
    }
}

}  // namespace

TestNamespace::TestNamespace() {
    removeLeftovers();
    name_ = std::string(kPrefix) + std::to_string(::getpid()) + "-" + std::to_string(g_counter++);
    auto made = shell("ip netns add " + name_);
    if (made.status != 0) {
        throw std::runtime_error("ip netns add failed: " + made.output);
    }
    auto up = run("ip link set lo up");
    if (up.status != 0) {
        // The destructor does not run when a constructor throws, so the namespace is removed here.
        shell("ip netns del " + name_);
        throw std::runtime_error("ip link set lo up failed: " + up.output);
    }
}

TestNamespace::~TestNamespace() { shell("ip netns del " + name_); }

void TestNamespace::enter() const {
    const std::string path = "/run/netns/" + name_;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        throw std::system_error(errno, std::generic_category(), "open " + path);
    }
    // Moves the calling thread only; the rest of the process stays in its namespace.
    const int result = ::setns(fd, CLONE_NEWNET);
    // Saved at once, because close() may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (result != 0) {
        throw std::system_error(error, std::generic_category(), "setns " + path);
    }
}

TestNamespace::Result TestNamespace::run(const std::string& command, int seconds) const {
    return shell("ip netns exec " + name_ + " sh -c " + quote(command), seconds);
}

nlohmann::json TestNamespace::ip(const std::string& arguments) const {
    auto result = run("ip -j " + arguments);
    if (result.status != 0) {
        throw std::runtime_error("ip " + arguments + " failed: " + result.output);
    }
    return nlohmann::json::parse(result.output);
}

std::vector<std::string> TestNamespace::addresses(const std::string& interface) const {
    std::vector<std::string> out;
    for (const auto& link : ip("addr show dev " + interface)) {
        for (const auto& info : link.at("addr_info")) {
            // An entry without a scope counts as not link-local and is kept.
            if (info.value("scope", "") != "link") {
                out.push_back(info.at("local").get<std::string>() + "/" +
                              std::to_string(info.at("prefixlen").get<int>()));
            }
        }
    }
    return out;
}

std::vector<std::string> TestNamespace::routes(const std::string& interface) const {
    std::vector<std::string> out;
    // Without a family, "ip route show" lists IPv4 routes only, so each family is asked for.
    for (const char* family : {"-4", "-6"}) {
        for (const auto& route : ip(std::string(family) + " route show dev " + interface)) {
            const std::string destination = route.at("dst");
            if (destination.rfind("fe80:", 0) != 0) {
                out.push_back(destination + " " + route.value("protocol", ""));
            }
        }
    }
    return out;
}

TestNamespace::Result TestNamespace::shell(const std::string& command, int seconds) {
    // After the given seconds timeout sends TERM, and KILL 2 seconds later if the command still
    // runs.
    const std::string line = "timeout -k 2 " + std::to_string(seconds) + " sh -c " + quote(command) + " 2>&1";
    Result result;
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        result.output.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    // A shell ended by a signal has no exit status and gives -1, the same as when popen fails.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace QD::Testing
