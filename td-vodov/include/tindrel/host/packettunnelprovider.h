#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/tunnelprovider.h"
#include "qd/settings.h"
#include "tindrel/host/desktop_main.h"

namespace QD {

// The extension's packet-tunnel provider. A start request opens the log, connects the control
// channel to the app's port (start option "port") and starts the node thread, which runs
// node_main; a stop request ends and joins the node thread and closes the channel. When the node
// thread ends on its own (the app closed the channel, or a critical error ended the node), work on
// the main queue joins it and cancels the tunnel.
//
// Threads: start and stop requests come from the system's thread, one at a time; the cancel work
// runs on the main queue. The node thread is joined exactly once, by whichever comes first.
class PacketTunnelProvider : public Platform::TunnelProvider {
public:
    static constexpr std::string_view kErrorDomain = "com.tindrel.td-vodov";
    static constexpr std::int64_t kErrorCode = 1002;
    static constexpr std::string_view kNoPortText = "Please connect using the Tindrel app";
    static constexpr std::string_view kDisconnectedText = "User disconnected from app";

    // Log files go to `logDirectory`. The node thread makes its identity and its orchestrator
    // discovery as `nodeOptions` says (the program's own where empty) and always uses the
    // process-wide event loop and control channel.
    explicit PacketTunnelProvider(std::string logDirectory = std::string(Settings::kLogDirectory),
                                  NodeMainOptions nodeOptions = {});
    // Ends a node thread that still runs.
    ~PacketTunnelProvider() override;

    void startTunnel(Platform::TunnelOptions options, StartCompletion completion) override;
    void stopTunnel(StopReason reason, StopCompletion completion) override;

    // Starts the node thread. Throws std::system_error when it cannot be made.
    void startThreads();
    // Ends and joins the node thread, if there is one, and closes the control channel.
    void stopThreads();

    // Whether a node thread exists that has not been joined.
    bool nodeThreadExists() const;

    static Platform::ProviderError error(std::string_view text);

private:
    // What the cancel work shares with the provider, so that it may run after the provider has
    // gone.
    struct Shared {
        std::mutex thread_mutex;
        std::thread thread;          // thread_mutex
        std::uint64_t generation = 0;  // thread_mutex: counts node threads
        std::mutex provider_mutex;
        PacketTunnelProvider* provider = nullptr;  // provider_mutex; null once it has gone
    };

    void nodeThread(std::uint64_t generation);
    static void cancelWork(const std::shared_ptr<Shared>& shared, std::uint64_t generation);

    std::string log_directory_;
    NodeMainOptions node_options_;
    std::atomic<bool> stop_tunnel_called_{false};
    std::shared_ptr<Shared> shared_;
};

}  // namespace QD
