/*
 * Starts a program with pipes on its standard input and output and talks to it line by line. The
 * constructor forks and keeps one end of each pipe; writeLine and readLine use them, and buffer_
 * holds output that was read but not yet returned. stop closes the pipes and reaps the process,
 * and the destructor calls it. A descriptor or process id of -1 means closed or gone, which is
 * what lets stop run twice.
 */
#include "childprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace QD::Testing {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& errorFile) {
    int toChild[2];
    int fromChild[2];
    // O_CLOEXEC keeps these ends out of other programs started later. If one of them held the
    // writing end, closing input_ would not end this child's input.
    if (::pipe2(toChild, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(toChild[0]);
        ::close(toChild[1]);
        throw std::system_error(error, std::generic_category(), "pipe");
    }
    // Everything the child needs is prepared before the fork: it only calls async-signal-safe
    // functions afterwards.
    std::vector<char*> args;
    // The pointers refer to the caller's strings, which outlive the constructor's use of them;
    // execvp wants non-const pointers but does not write through them.
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    const pid_t parent = ::getpid();

    pid_ = ::fork();
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, the death signal would never come. A
        // changed parent id shows that case.
        if (::getppid() != parent) {
            ::_exit(127);
        }
        // If the file cannot be opened, the child keeps the caller's standard error. The dup2
        // copies lose the close-on-exec flag, so only the three standard streams come from here
        // into the program.
        const int error = ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        ::dup2(toChild[0], STDIN_FILENO);
        ::dup2(fromChild[1], STDOUT_FILENO);
        if (error != -1) {
            ::dup2(error, STDERR_FILENO);
        }
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    // Saved because the closes may change errno. The parent must give up the child's ends: with
    // fromChild[1] open here, readLine would never see the end of the output.
    const int forkError = errno;
    ::close(toChild[0]);
    ::close(fromChild[1]);
    if (pid_ < 0) {
        ::close(toChild[1]);
        ::close(fromChild[0]);
        throw std::system_error(forkError, std::generic_category(), "fork");
    }
    input_ = toChild[1];
    output_ = fromChild[0];
}

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::writeLine(const std::string& line) {
    if (input_ == -1) {
        return false;
    }
    std::string data = line + "\n";
    std::size_t written = 0;
    // A pipe may take only part of the data, so the rest is written in further rounds.
    while (written < data.size()) {
        const ssize_t n = ::write(input_, data.data() + written, data.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Looked at before the clock and the pipe: after reading "a\nb\n" the first call returns
        // "a", and the next returns "b" at once, even with a timeout of zero.
        const std::size_t end = buffer_.find('\n');
        if (end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return line;
        }
        if (output_ == -1) {
            return std::nullopt;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        pollfd entry{output_, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return std::nullopt;
        }
        char chunk[4096];
        const ssize_t n = ::read(output_, chunk, sizeof(chunk));
        // At the end of the output or on an error the pipe is closed, and the next round returns
        // nothing. A last piece without a line feed stays in buffer_ and is not returned.
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            ::close(output_);
            output_ = -1;
            continue;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

int ChildProcess::stop(std::chrono::milliseconds grace) {
    if (input_ != -1) {
        ::close(input_);
        input_ = -1;
    }
    int result = -1;
    if (pid_ > 0) {
        const auto deadline = std::chrono::steady_clock::now() + grace;
        int status = 0;
        pid_t done = 0;
        // waitpid gives 0 while the child still runs. It is asked at least once, even without
        // grace.
        while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // SIGKILL cannot be ignored, so the blocking wait returns and leaves no zombie. The result
        // stays -1 here, as it does for a child that another signal ended.
        if (done == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        } else if (done == pid_ && WIFEXITED(status)) {
            result = WEXITSTATUS(status);
        }
        // The system may reuse a reaped id, so signal and a second stop must not use it.
        pid_ = -1;
    }
    if (output_ != -1) {
        ::close(output_);
        output_ = -1;
    }
    return result;
}

void ChildProcess::signal(int signal) const {
    if (pid_ > 0) {
        ::kill(pid_, signal);
    }
}

}  // namespace QD::Testing
