#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/tunnelsettings.h"

namespace QD::Platform {

class LinuxTun;
class TunnelConfigurator;

// An error as the provider reports it to the system.
struct ProviderError {
    std::string domain;
    std::int64_t code = 0;
    std::string description;

    bool operator==(const ProviderError&) const = default;
};

// A start option: a number or a string, never confused.
using TunnelOption = std::variant<std::int64_t, std::string>;
using TunnelOptions = std::map<std::string, TunnelOption, std::less<>>;

// The base of a packet-tunnel provider. The system calls the start and stop requests; the
// provider sets the tunnel's network settings and may cancel the tunnel itself. Here the tunnel
// is a Linux TUN interface that the layer opens before the start request; settings are applied
// to it at once and every call is kept in a history.
class TunnelProvider {
public:
    using StartCompletion = std::function<void(std::optional<ProviderError>)>;
    using StopCompletion = std::function<void()>;
    using SettingsCompletion = std::function<void(std::optional<ProviderError>)>;
    using CancelHandler = std::function<void(const std::optional<ProviderError>&)>;

    enum class StopReason { None, UserInitiated, ProviderFailed };

    // One call of setTunnelNetworkSettings and its outcome.
    struct SettingsRecord {
        std::optional<TunnelNetworkSettings> settings;
        std::optional<ProviderError> error;
    };

    static constexpr std::string_view kErrorDomain = "QD.Platform.TunnelProvider";

    TunnelProvider();
    TunnelProvider(const TunnelProvider&) = delete;
    TunnelProvider& operator=(const TunnelProvider&) = delete;
    virtual ~TunnelProvider();

    virtual void startTunnel(TunnelOptions options, StartCompletion completion) = 0;
    virtual void stopTunnel(StopReason reason, StopCompletion completion) = 0;

    // Ends the tunnel from the provider's side: recorded, and handed to the cancel handler.
    void cancelTunnelWithError(std::optional<ProviderError> error);

    // Replaces the tunnel's settings (empty clears them) and applies them to the TUN interface,
    // when there is one, before it returns. `completion`, when given, gets the outcome. Settings
    // that refuseSettings refuses are not applied: the tunnel keeps what it had, and the call is
    // recorded with the refusal as its error (code EPERM).
    void setTunnelNetworkSettings(std::optional<TunnelNetworkSettings> settings,
                                  SettingsCompletion completion = {});

    // The layer's side.
    // Opens the tunnel's TUN interface in the calling thread's network namespace, with checksum
    // and TCP segmentation offload where the kernel grants them, and `queues` queues (see
    // LinuxTun). Throws std::system_error.
    void openTunnel(std::string_view nameTemplate = "tindrel%d", unsigned queues = 1);
    void closeTunnel();
    // -1 while no tunnel is open.
    int tunnelDescriptor() const;
    std::string interfaceName() const;

    std::vector<SettingsRecord> settingsHistory() const;
    bool cancelled() const;
    std::optional<ProviderError> cancelError() const;
    // Replaces the handler; returns only after a call of the previous one on another thread has
    // returned, so its owner may go away afterwards.
    void setCancelHandler(CancelHandler handler);

protected:
    // Why a provider will not have `settings` on its tunnel, or nothing when it will (every
    // setting, by default). Called on the caller's thread, without the provider's lock.
    virtual std::optional<std::string> refuseSettings(const TunnelNetworkSettings& settings) const;

private:
    mutable std::mutex mutex_;
    // Held while the handler runs (recursive: the handler may replace itself).
    std::recursive_mutex handler_call_mutex_;
    std::unique_ptr<LinuxTun> tun_;
    std::unique_ptr<TunnelConfigurator> configurator_;
    std::vector<SettingsRecord> history_;
    bool cancelled_ = false;
    std::optional<ProviderError> cancel_error_;
    CancelHandler cancel_handler_;
};

}  // namespace QD::Platform
