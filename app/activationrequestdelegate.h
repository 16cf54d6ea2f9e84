#pragma once

#include "platform_app/systemextension.h"

#include <functional>
#include <optional>

// Turns the outcome of an extension activation request into one callback: no text when the
// extension is active, else a text for the user. Waiting for the user's approval calls only the
// second callback, when there is one, with what the system says must be done and the commands
// that do it (often nothing).
class ActivationRequestDelegate : public QD::Platform::SystemExtensionRequestDelegate {
public:
    using Callback = std::function<void(std::optional<QString>)>;
    using WaitingCallback = std::function<void(QString hint, QStringList commands)>;

    explicit ActivationRequestDelegate(Callback callback, WaitingCallback waiting = {});

    ReplacementAction actionForReplacingExtension(const QD::Platform::SystemExtensionRequest& request,
        const QD::Platform::SystemExtensionProperties& existing,
        const QD::Platform::SystemExtensionProperties& replacement) override;
    void requestDidFail(const QD::Platform::SystemExtensionRequest& request, const QString& error) override;
    void requestDidFinish(const QD::Platform::SystemExtensionRequest& request, int result) override;
    void requestNeedsUserApproval(const QD::Platform::SystemExtensionRequest& request) override;

private:
    Callback callback_;
    WaitingCallback waiting_;
};
