/*
 * Reports the course of a system extension activation through the two callbacks given at
 * construction. Failing and finishing both end in callback_, while a wait for approval goes to
 * waiting_ and leaves the outcome open, so callback_ can still follow it.
 */
#include "activationrequestdelegate.h"

#include <QCoreApplication>
#include <QDebug>

// callback must hold a function, because it is called without a check and an empty std::function
// throws; waiting may be empty.
ActivationRequestDelegate::ActivationRequestDelegate(Callback callback, WaitingCallback waiting)
    : callback_(std::move(callback)), waiting_(std::move(waiting)) {}

ActivationRequestDelegate::ReplacementAction ActivationRequestDelegate::actionForReplacingExtension(
    const QD::Platform::SystemExtensionRequest& request,
    const QD::Platform::SystemExtensionProperties& existing,
    const QD::Platform::SystemExtensionProperties& replacement) {
    qInfo().noquote() << QStringLiteral("[NetworkExtension-App] Replacing extension %1 version %2 with version %3")
                             .arg(request.identifier(), existing.bundleShortVersion,
                                  replacement.bundleShortVersion);
    // The versions are logged but not compared: 1.9 replaces 2.0 as readily as 2.0 replaces 1.9.
    return ReplacementAction::Replace;
}

void ActivationRequestDelegate::requestDidFail(const QD::Platform::SystemExtensionRequest&,
                                               const QString& error) {
    callback_(QCoreApplication::translate("NodeProcess", "Failed to load system extension: %1").arg(error));
}

void ActivationRequestDelegate::requestDidFinish(const QD::Platform::SystemExtensionRequest&, int result) {
    // Any result other than WillCompleteAfterReboot counts as active and is reported without a
    // text.
    if (result == WillCompleteAfterReboot) {
        callback_(QCoreApplication::translate("NodeProcess",
                                              "System extension will be activated after the next reboot"));
    } else {
        callback_(std::nullopt);
    }
}

void ActivationRequestDelegate::requestNeedsUserApproval(const QD::Platform::SystemExtensionRequest& request) {
    qDebug() << "Waiting for user approval";
    if (waiting_) {
        waiting_(request.approvalHint(), request.approvalCommands());
    }
}
