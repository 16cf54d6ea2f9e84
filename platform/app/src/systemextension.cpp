/*
 * Takes requests to activate an extension, works out an outcome for each and tells the request's
 * delegate later, from the event loop. submitRequest uses the next outcome left by scriptOutcomes,
 * or else has ExtensionInstallCheck look at the registered program. run turns the outcome into
 * delegate calls and puts requests that need approval into waiting_. From there recheckPending
 * takes those whose check now gives something else, and approvePending completes all of them.
 */
#include "platform_app/systemextension.h"

#include "platform_app/extensionregistry.h"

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
    // Remembers where the outcome came from, since only checked requests are looked at again by
    // recheckPending. With two scripted outcomes, the third request is the first to be checked.
    const bool checked = script_.isEmpty();
    const Outcome outcome = checked ? checkInstallation(request->identifier()) : script_.takeFirst();
    // Outcomes arrive later, through the event loop, like the system's delegate calls.
    QTimer::singleShot(0, this, [this, request, outcome, checked] { run(request, outcome, checked); });
}

SystemExtensionManager::Outcome SystemExtensionManager::checkInstallation(const QString& identifier) const {
    // An identifier without a registered program passes an empty path, which the check reports as
    // missing.
    const auto problem = ExtensionInstallCheck::check(ExtensionRegistry::program(identifier),
        requirements_ ? *requirements_ : ExtensionInstallCheck::forThisProcess());
    if (!problem) {
        return Outcome{};
    }
    Outcome outcome;
    // Any problem asks for approval rather than failing, because an administrator can still mend
    // the installation and a later recheck then finds it.
    outcome.kind = Outcome::Kind::NeedsApproval;
    outcome.hint = problem->text;
    outcome.commands = problem->commands;
    return outcome;
}

void SystemExtensionManager::recheckPending() {
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        // A scripted request waits for approvePending; the real installation says nothing about
        // it.
        if (!it->checked) {
            ++it;
            continue;
        }
        const std::shared_ptr<SystemExtensionRequest> request = it->request;
        const Outcome outcome = checkInstallation(request->identifier());
        // The same hint and commands as run last stored mean that nothing has changed, so the
        // delegate is not told again.
        if (outcome.kind == Outcome::Kind::NeedsApproval && outcome.hint == request->approvalHint_ &&
            outcome.commands == request->approvalCommands_) {
            ++it;
            continue;
        }
        // Finished, or waiting for something else now: reported as a new outcome.
        it = waiting_.erase(it);
        // The request has left the list before run sees it, as run adds it again when approval is
        // still needed. Going through the event loop also keeps delegates from changing waiting_
        // during this loop.
        QTimer::singleShot(0, this, [this, request, outcome] { run(request, outcome, true); });
    }
}

void SystemExtensionManager::setInstallRequirements(
    std::optional<ExtensionInstallCheck::Requirements> requirements) {
    // An empty value brings back the requirements of forThisProcess.
    requirements_ = std::move(requirements);
}

void SystemExtensionManager::run(const std::shared_ptr<SystemExtensionRequest>& request,
                                 const Outcome& outcome, bool checked) {
    auto* delegate = request->delegate();
    // Without a delegate the outcome is dropped, and the request does not join the waiting ones
    // either.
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
        // Stored before the delegate is called, so that a delegate which calls recheckPending or
        // approvePending from there finds the request complete in the list.
        request->approvalHint_ = outcome.hint;
        request->approvalCommands_ = outcome.commands;
        waiting_.push_back({request, checked});
        delegate->requestNeedsUserApproval(*request);
        break;
    case Kind::Replace: {
        // The delegate decides at once, within this call, and a refusal ends the request as
        // failed.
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
    // A moved-from list has no promised content, so it is emptied explicitly.
    waiting_.clear();
    for (const auto& [request, checked] : waiting) {
        QTimer::singleShot(0, this, [request = request] {
            if (auto* delegate = request->delegate()) {
                delegate->requestDidFinish(*request, SystemExtensionRequestDelegate::Completed);
            }
        });
    }
}

// Outcomes already queued in the event loop are not withdrawn and still reach run.
void SystemExtensionManager::reset() {
    script_.clear();
    waiting_.clear();
    requirements_.reset();
    submitted_ = 0;
}

}  // namespace QD::Platform
