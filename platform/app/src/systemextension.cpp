#include "platform_app/systemextension.h"

#include "platform_app/extensionregistry.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTimer>

namespace QD::Platform {

std::shared_ptr<SystemExtensionRequest> SystemExtensionRequest::activationRequest(
    const QString& identifier) {
    return std::shared_ptr<SystemExtensionRequest>(new SystemExtensionRequest(identifier));
}

void SystemExtensionRequest::setDelegate(std::shared_ptr<SystemExtensionRequestDelegate> delegate) {
    delegate_ = std::move(delegate);
}

SystemExtensionManager& SystemExtensionManager::sharedManager() {
    static SystemExtensionManager* manager = new SystemExtensionManager;
    return *manager;
}

void SystemExtensionManager::submitRequest(std::shared_ptr<SystemExtensionRequest> request) {
    ++submitted_;
    Outcome outcome;
    if (!script_.isEmpty()) {
        outcome = script_.takeFirst();
    } else {
        const QString program = ExtensionRegistry::program(request->identifier());
        const QFileInfo info(program);
        if (program.isEmpty() || !info.isFile() || !info.isExecutable()) {
            outcome.kind = Outcome::Kind::Fail;
            outcome.error = QStringLiteral("The extension %1 is not installed at \"%2\"")
                                .arg(request->identifier(), program);
        }
    }
    // Outcomes arrive later, through the event loop, like the system's delegate calls.
    QTimer::singleShot(0, this, [this, request, outcome] { run(request, outcome); });
}

void SystemExtensionManager::run(const std::shared_ptr<SystemExtensionRequest>& request,
                                 const Outcome& outcome) {
    auto* delegate = request->delegate();
    if (!delegate) {
        return;
    }
    using Kind = Outcome::Kind;
    switch (outcome.kind) {
    case Kind::Complete:
        delegate->requestDidFinish(*request, SystemExtensionRequestDelegate::Completed);
        break;
    case Kind::CompleteAfterReboot:
        delegate->requestDidFinish(*request, SystemExtensionRequestDelegate::WillCompleteAfterReboot);
        break;
    case Kind::Fail:
        delegate->requestDidFail(*request, outcome.error);
        break;
    case Kind::NeedsApproval:
        delegate->requestNeedsUserApproval(*request);
        waiting_.push_back(request);
        break;
    case Kind::Replace: {
        const auto action = delegate->actionForReplacingExtension(*request,
            {request->identifier(), outcome.installedVersion},
            {request->identifier(), outcome.newVersion});
        if (action == SystemExtensionRequestDelegate::ReplacementAction::Replace) {
            delegate->requestDidFinish(*request, SystemExtensionRequestDelegate::Completed);
        } else {
            delegate->requestDidFail(*request, QStringLiteral("The replacement was cancelled"));
        }
        break;
    }
    }
}

void SystemExtensionManager::scriptOutcomes(QList<Outcome> outcomes) {
    script_ = std::move(outcomes);
}

void SystemExtensionManager::approvePending() {
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (const auto& request : waiting) {
        QTimer::singleShot(0, this, [request] {
            if (auto* delegate = request->delegate()) {
                delegate->requestDidFinish(*request, SystemExtensionRequestDelegate::Completed);
            }
        });
    }
}

void SystemExtensionManager::reset() {
    script_.clear();
    waiting_.clear();
    submitted_ = 0;
}

}  // namespace QD::Platform
