/*
 * Keeps a tunnel provider's shared state: the tunnel device with its configurator, the history of
 * settings and the cancellation. mutex_ guards these, while handler_call_mutex_ covers a whole
 * cancel call and is taken first where both are needed. openTunnel has to come before settings can
 * reach an interface; until then they are recorded without being applied.
 */
#include "platform/tunnelprovider.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "platform/linuxtun.h"
#include "platform/tunnelconfigurator.h"

namespace QD::Platform {

TunnelProvider::TunnelProvider() = default;
TunnelProvider::~TunnelProvider() = default;

// The handler is copied and called after mutex_ is released, so it can call accessors such as
// cancelError. handler_call_mutex_ stays held meanwhile.
void TunnelProvider::cancelTunnelWithError(std::optional<ProviderError> error) {
    std::lock_guard call(handler_call_mutex_);
    CancelHandler handler;
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        cancel_error_ = error;
        handler = cancel_handler_;
    }
    if (handler) {
        handler(error);
    }
}

// Refused or failed settings are recorded with their error too, and the completion, if given, is
// called on this thread after mutex_ is released.
void TunnelProvider::setTunnelNetworkSettings(std::optional<TunnelNetworkSettings> settings,
                                              SettingsCompletion completion) {
    std::optional<ProviderError> outcome;
    if (settings) {
        if (auto refusal = refuseSettings(*settings)) {
            outcome = ProviderError{std::string(kErrorDomain), EPERM, std::move(*refusal)};
        }
    }
    {
        std::lock_guard lock(mutex_);
        if (configurator_ && !outcome) {
            try {
                configurator_->apply(settings);
            } catch (const std::system_error& e) {
                outcome = ProviderError{std::string(kErrorDomain), e.code().value(), e.what()};
            } catch (const std::exception& e) {
                outcome = ProviderError{std::string(kErrorDomain), EINVAL, e.what()};
            }
        }
        history_.push_back({std::move(settings), outcome});
    }
    if (completion) {
        completion(std::move(outcome));
    }
}

std::optional<std::string> TunnelProvider::refuseSettings(const TunnelNetworkSettings& /*settings*/) const {
    return std::nullopt;
}

// Both objects are built before either member changes, so a constructor that throws leaves an open
// tunnel as it was.
void TunnelProvider::openTunnel(std::string_view nameTemplate, unsigned queues) {
    auto tun = std::make_unique<LinuxTun>(nameTemplate, true, queues);
    auto configurator = std::make_unique<TunnelConfigurator>(tun->index());
    std::lock_guard lock(mutex_);
    configurator_ = std::move(configurator);
    tun_ = std::move(tun);
}

void TunnelProvider::closeTunnel() {
    std::lock_guard lock(mutex_);
    configurator_.reset();
    tun_.reset();
}

int TunnelProvider::tunnelDescriptor() const {
    std::lock_guard lock(mutex_);
    return tun_ ? tun_->fd() : -1;
}

std::string TunnelProvider::interfaceName() const {
    std::lock_guard lock(mutex_);
    return tun_ ? tun_->name() : std::string();
}

std::vector<TunnelProvider::SettingsRecord> TunnelProvider::settingsHistory() const {
    std::lock_guard lock(mutex_);
    return history_;
}

bool TunnelProvider::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

std::optional<ProviderError> TunnelProvider::cancelError() const {
    std::lock_guard lock(mutex_);
    return cancel_error_;
}

// Blocks until a cancel call in progress has returned; after that the old handler is not called
// again, and its owner can be destroyed.
void TunnelProvider::setCancelHandler(CancelHandler handler) {
    std::lock_guard call(handler_call_mutex_);
    std::lock_guard lock(mutex_);
    cancel_handler_ = std::move(handler);
}

}  // namespace QD::Platform
