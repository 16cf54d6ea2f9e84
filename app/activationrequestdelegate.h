#pragma once

#include "platform_app/systemextension.h"

#include <functional>
#include <optional>

// Turns the outcome of an extension activation request into one callback: no text when the
// extension is active, else a text for the user. Waiting for the user's approval calls nothing.
class ActivationRequestDelegate : public QD::Platform::SystemExtensionRequestDelegate {
public:
    using Callback = std::function<void(std::optional<QString>)>;

    explicit ActivationRequestDelegate(Callback callback);

    ReplacementAction actionForReplacingExtension(const QD::Platform::SystemExtensionRequest& request,
        const QD::Platform::SystemExtensionProperties& existing,
        const QD::Platform::SystemExtensionProperties& replacement) override;
    void requestDidFail(const QD::Platform::SystemExtensionRequest& request, const QString& error) override;
    void requestDidFinish(const QD::Platform::SystemExtensionRequest& request, int result) override;
    void requestNeedsUserApproval(const QD::Platform::SystemExtensionRequest& request) override;

private:
    Callback callback_;
};
