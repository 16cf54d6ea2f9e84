/*
 * Runs a tunnel provider on a thread of its own while the calling thread serves the main queue.
 * startSystemExtensionMode parses the options and starts the host, and dispatchMain runs the queue
 * until the host thread stops it with an exit status. That thread opens the tunnel if configured,
 * starts the provider, waits for a stop request, a signal or a cancellation, then stops the
 * provider and closes the tunnel. The first event is kept in event_ under mutex_, and a write to
 * event_fd_ wakes the waiting thread.
 */
#include "platform/systemextension.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <future>
#include <system_error>
#include <utility>

namespace QD::Platform {

namespace {

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// Turns decimal text into a number and leaves the rest as text: "-42" gives -42, while "-", "+5"
// and "1.5" stay text. So does "99999999999999999999", which is all digits but makes from_chars
// report an out-of-range error.
TunnelOption optionValue(const std::string& text) {
    std::int64_t number = 0;
    const char* begin = text.data();
    const char* end = begin + text.size();
    const bool digits = !text.empty() && text != "-" &&
                        text.find_first_not_of("0123456789", text[0] == '-' ? 1 : 0) == std::string::npos;
    if (digits) {
        const auto [ptr, ec] = std::from_chars(begin, end, number);
        if (ec == std::errc() && ptr == end) {
            return number;
        }
    }
    return text;
}

// Waits for a completion that the provider may call on any thread, exactly once.
template <typename T>
class Completion {
public:
    // The returned function shares ownership of the promise, so a call that comes after the
    // Completion is gone still has something to write to. Its copies share one flag, which drops a
    // second call that would otherwise make set_value throw. A further callback() would get a flag
    // of its own, so take one per Completion.
    std::function<void(T)> callback() {
        auto promise = promise_;
        auto once = std::make_shared<std::once_flag>();
        return [promise, once](T value) {
            std::call_once(*once, [&] { promise->set_value(std::move(value)); });
        };
    }
    T wait() { return future_.get(); }

private:
    std::shared_ptr<std::promise<T>> promise_ = std::make_shared<std::promise<T>>();
    std::future<T> future_ = promise_->get_future();
};

}  // namespace

SystemExtensionHost::SystemExtensionHost(std::unique_ptr<TunnelProvider> provider, Config config,
                                         MainQueue& mainQueue)
    : provider_(std::move(provider)), config_(std::move(config)), main_queue_(mainQueue) {
    event_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (event_fd_ == -1) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    if (config_.handleSignals) {
        const sigset_t set = stopSignals();
        signal_fd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
        if (signal_fd_ == -1) {
            // close may overwrite errno, and the destructor does not run for a constructor that
            // throws, so the first descriptor is closed here.
            const int error = errno;
            ::close(event_fd_);
            throw std::system_error(error, std::generic_category(), "signalfd");
        }
    }
    // The error is stored before notify wakes the host thread, which reads it after it sees
    // Event::Cancel. A cancellation that follows another event leaves the stored error alone.
    provider_->setCancelHandler([this](const std::optional<ProviderError>& error) {
        {
            std::lock_guard lock(mutex_);
            if (event_ == Event::None) {
                cancel_error_ = error;
            }
        }
        notify(Event::Cancel);
    });
}

SystemExtensionHost::~SystemExtensionHost() {
    if (thread_.joinable()) {
        requestStop();
        thread_.join();
        // The host's thread ended the main queue; take that stop so that it does not end the
        // next run of the queue.
        main_queue_.run();
    }
    // Waits for a cancel call in progress and drops the handler, which captures this and writes to
    // event_fd_, so it has to go before the descriptor is closed.
    provider_->setCancelHandler({});
    if (signal_fd_ != -1) {
        ::close(signal_fd_);
    }
    ::close(event_fd_);
}

// Call it once: assigning to a std::thread that is still joinable terminates the process.
void SystemExtensionHost::start() { thread_ = std::thread([this] { hostThread(); }); }

void SystemExtensionHost::requestStop() { notify(Event::Stop); }

// Keeps the first event and ignores later ones, so a signal after a cancellation does not change
// the reason given to the provider. event_ is set before the write so that the woken thread finds
// it.
void SystemExtensionHost::notify(Event event) {
    {
        std::lock_guard lock(mutex_);
        if (event_ != Event::None) {
            return;
        }
        event_ = event;
    }
    const std::uint64_t one = 1;
    while (::write(event_fd_, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
}

SystemExtensionHost::Event SystemExtensionHost::waitForEvent() {
    for (;;) {
        {
            // Checked before each poll, so an event raised while the provider was still starting
            // is picked up without blocking.
            std::lock_guard lock(mutex_);
            if (event_ != Event::None) {
                return event_;
            }
        }
        pollfd fds[2] = {{event_fd_, POLLIN, 0}, {signal_fd_, POLLIN, 0}};
        const int n = ::poll(fds, signal_fd_ == -1 ? 1 : 2, -1);
        if (n < 0) {
            continue;
        }
        if (fds[0].revents != 0) {
            std::uint64_t count;
            (void)!::read(event_fd_, &count, sizeof(count));
        }
        if (signal_fd_ != -1 && fds[1].revents != 0) {
            signalfd_siginfo info;
            if (::read(signal_fd_, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
                notify(Event::Stop);
            }
        }
    }
}

// Each return path calls finish, since run() blocks on the main queue until then.
void SystemExtensionHost::hostThread() {
    if (config_.openTunnel) {
        try {
            provider_->openTunnel(config_.tunnelName);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Failed to open the tunnel interface: %s\n", e.what());
            finish(kExitNoTunnel);
            return;
        }
    }

    Completion<std::optional<ProviderError>> started;
    provider_->startTunnel(config_.options, started.callback());
    if (auto error = started.wait()) {
        std::fprintf(stderr, "Start request failed: %s (code %lld)\n", error->description.c_str(),
                     static_cast<long long>(error->code));
        {
            std::lock_guard lock(mutex_);
            start_error_ = std::move(error);
        }
        provider_->closeTunnel();
        finish(kExitStartFailed);
        return;
    }

    const Event event = waitForEvent();
    Completion<bool> stopped;
    auto done = stopped.callback();
    provider_->stopTunnel(event == Event::Cancel ? TunnelProvider::StopReason::ProviderFailed
                                                 : TunnelProvider::StopReason::UserInitiated,
                          [done] { done(true); });
    // The tunnel stays open until the provider reports that it has stopped, as it may still be
    // using the descriptor.
    stopped.wait();
    provider_->closeTunnel();

    if (event == Event::Cancel) {
        const auto error = cancelError();
        std::fprintf(stderr, "Tunnel cancelled: %s\n", error ? error->description.c_str() : "no error");
        finish(kExitCancelled);
    } else {
        finish(kExitStopped);
    }
}

void SystemExtensionHost::finish(int status) { main_queue_.stop(status); }

int SystemExtensionHost::run() {
    const int status = main_queue_.run();
    // Joining here leaves the destructor no thread to stop and no queue stop to take.
    if (thread_.joinable()) {
        thread_.join();
    }
    return status;
}

std::optional<ProviderError> SystemExtensionHost::startError() const {
    std::lock_guard lock(mutex_);
    return start_error_;
}

std::optional<ProviderError> SystemExtensionHost::cancelError() const {
    std::lock_guard lock(mutex_);
    return cancel_error_;
}

// Accepts "--name=value" and "--name value" and gives up at the first bad argument, with a message
// in error if that is not null. A repeated name keeps its last value.
std::optional<TunnelOptions> SystemExtensionHost::parseOptions(const std::vector<std::string>& args,
                                                                std::string* error) {
    TunnelOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
            if (error != nullptr) {
                *error = "unexpected argument '" + arg + "'";
            }
            return std::nullopt;
        }
        std::string name;
        std::string value;
        // The first equals sign splits: "--port=80" has it at index 6, so the name is substr(2,
        // 4), "port", and "--a=b=c" gives a the value "b=c".
        const std::size_t equals = arg.find('=');
        if (equals != std::string::npos) {
            name = arg.substr(2, equals - 2);
            value = arg.substr(equals + 1);
        } else if (i + 1 < args.size()) {
            name = arg.substr(2);
            // The next argument is taken whatever it looks like, so "--a --b" gives a the value
            // "--b".
            value = args[++i];
        } else {
            if (error != nullptr) {
                *error = "option '" + arg + "' needs a value";
            }
            return std::nullopt;
        }
        if (name.empty()) {
            if (error != nullptr) {
                *error = "unexpected argument '" + arg + "'";
            }
            return std::nullopt;
        }
        options[name] = optionValue(value);
    }
    return options;
}

// The mask is per thread and inherited by new ones, so call this before other threads are started;
// an unblocked thread could take the signal with its default action.
void SystemExtensionHost::blockStopSignals() {
    const sigset_t set = stopSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

namespace {

std::unique_ptr<SystemExtensionHost>& processHost() {
    static std::unique_ptr<SystemExtensionHost> host;
    return host;
}

int g_exit_status = kExitUsage;

}  // namespace

void startSystemExtensionMode(const std::vector<std::string>& args,
                              SystemExtensionHost::ProviderFactory makeProvider) {
    std::string error;
    auto options = SystemExtensionHost::parseOptions(args, &error);
    if (!options) {
        std::fprintf(stderr, "%s\nusage: --port N [--name value ...]\n", error.c_str());
        g_exit_status = kExitUsage;
        return;
    }
    // Comes before makeProvider and start, so that threads begun by either inherit the mask.
    SystemExtensionHost::blockStopSignals();
    SystemExtensionHost::Config config;
    config.options = std::move(*options);
    config.handleSignals = true;
    auto& host = processHost();
    host = std::make_unique<SystemExtensionHost>(makeProvider(), std::move(config));
    host->start();
}

int dispatchMain() {
    auto& host = processHost();
    if (!host) {
        return g_exit_status;
    }
    const int status = host->run();
    host.reset();
    return status;
}

}  // namespace QD::Platform
