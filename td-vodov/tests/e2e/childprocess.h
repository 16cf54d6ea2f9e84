#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace QD::Testing {

// A program that a test or benchmark runs beside itself: its standard input and output are pipes
// to the caller, its standard error goes to a file. It is killed when the caller's process dies,
// and ended when the object goes: its input is closed, and after a grace period it is killed.
class ChildProcess {
public:
    // Starts `argv` (argv[0] looked up in PATH). Throws std::system_error when it cannot start.
    explicit ChildProcess(const std::vector<std::string>& argv, const std::string& errorFile = "/dev/null");
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const noexcept { return pid_; }

    // Writes one line (a line feed is added); false when the program no longer reads.
    bool writeLine(const std::string& line);
    // The next line of its output, without the line feed; empty at the end of the output or when
    // none has come within `timeout`.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);

    // Closes its input, waits up to `grace` for it to end and kills it otherwise. Returns the exit
    // status (-1 when it was killed or had ended already).
    int stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
    // Sends `signal`.
    void signal(int signal) const;

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffer_;
};

}  // namespace QD::Testing
