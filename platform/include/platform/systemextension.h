#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/mainqueue.h"
#include "platform/tunnelprovider.h"

namespace QD::Platform {

// How a program in system-extension mode ended.
enum ExtensionExitStatus : int {
    kExitStopped = 0,      // the system stopped the tunnel (SIGTERM or SIGINT)
    kExitStartFailed = 1,  // the start request failed
    kExitCancelled = 2,    // the provider cancelled the tunnel
    kExitNoTunnel = 3,     // the tunnel interface could not be opened
    kExitUsage = 64,       // the command line could not be read
};

// The system's side of one packet-tunnel provider: it opens the tunnel interface, makes the start
// request from a thread of its own and, when the provider cancels the tunnel or a stop is asked
// for, the stop request from the same thread; then it ends the main queue with the exit status.
// Every start and stop request is made from that one thread, one after the other.
class SystemExtensionHost {
public:
    using ProviderFactory = std::function<std::unique_ptr<TunnelProvider>()>;

    struct Config {
        // The start options, as the app would pass them.
        TunnelOptions options;
        // Whether to open a TUN interface before the start request.
        bool openTunnel = true;
        std::string tunnelName = "tindrel%d";
        // Whether SIGTERM and SIGINT make the stop request; they must be blocked in every thread
        // (blockStopSignals, before any thread is made).
        bool handleSignals = false;
    };

    SystemExtensionHost(std::unique_ptr<TunnelProvider> provider, Config config,
                        MainQueue& mainQueue = MainQueue::main());
    // Asks for the stop and joins the host's thread when run() has not.
    ~SystemExtensionHost();

    SystemExtensionHost(const SystemExtensionHost&) = delete;
    SystemExtensionHost& operator=(const SystemExtensionHost&) = delete;

    // Starts the host's thread, which opens the tunnel and makes the start request.
    void start();
    // The system's stop request, as for a signal; only the first request or cancel counts.
    void requestStop();
    // Runs the main queue on the calling thread until the tunnel has been stopped or cancelled,
    // or the start failed; returns the exit status.
    int run();

    TunnelProvider& provider() noexcept { return *provider_; }
    // What the start request or the cancel reported, once the host has seen it.
    std::optional<ProviderError> startError() const;
    std::optional<ProviderError> cancelError() const;

    // Start options from command-line arguments "--name value" or "--name=value": a value of
    // decimal digits (with an optional '-') that fits 64 bits is a number, any other a string.
    // Empty, with `error` set, for any other argument or a name without value.
    static std::optional<TunnelOptions> parseOptions(const std::vector<std::string>& args,
                                                     std::string* error);
    // Blocks SIGTERM and SIGINT in the calling thread and the threads it starts afterwards.
    static void blockStopSignals();

private:
    enum class Event { None, Stop, Cancel };

    void hostThread();
    void notify(Event event);
    Event waitForEvent();
    void finish(int status);

    std::unique_ptr<TunnelProvider> provider_;
    Config config_;
    MainQueue& main_queue_;
    int event_fd_ = -1;
    int signal_fd_ = -1;
    mutable std::mutex mutex_;
    Event event_ = Event::None;  // mutex_
    std::optional<ProviderError> start_error_;   // mutex_
    std::optional<ProviderError> cancel_error_;  // mutex_
    std::thread thread_;
};

// The program's entry into system-extension mode: reads the start options from the command line
// (the arguments after the program name), blocks the stop signals, makes the provider and starts
// the host. A command line that cannot be read is reported on standard error.
void startSystemExtensionMode(const std::vector<std::string>& args,
                              SystemExtensionHost::ProviderFactory makeProvider);
// Parks the main thread in the main queue until the tunnel is stopped or cancelled; returns the
// exit status.
int dispatchMain();

}  // namespace QD::Platform
