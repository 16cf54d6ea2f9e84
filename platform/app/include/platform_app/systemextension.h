#pragma once

#include "platform_app/extensioninstallcheck.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

namespace QD::Platform {

class SystemExtensionRequest;

// What the system knows of an installed or a new extension.
struct SystemExtensionProperties {
    QString bundleIdentifier;
    QString bundleShortVersion;
};

// Receives the outcome of an activation request. Every call comes later, through the app's
// event loop, never from inside submitRequest.
class SystemExtensionRequestDelegate {
public:
    enum class ReplacementAction { Cancel = 0, Replace = 1 };
    enum Result { Completed = 0, WillCompleteAfterReboot = 1 };

    virtual ~SystemExtensionRequestDelegate() = default;
    virtual ReplacementAction actionForReplacingExtension(const SystemExtensionRequest& request,
        const SystemExtensionProperties& existing, const SystemExtensionProperties& replacement) = 0;
    virtual void requestDidFail(const SystemExtensionRequest& request, const QString& error) = 0;
    virtual void requestDidFinish(const SystemExtensionRequest& request, int result) = 0;
    virtual void requestNeedsUserApproval(const SystemExtensionRequest& request) = 0;
};

// A request to activate the extension with the given bundle identifier.
class SystemExtensionRequest {
public:
    static std::shared_ptr<SystemExtensionRequest> activationRequest(const QString& identifier);

    const QString& identifier() const { return identifier_; }
    void setDelegate(std::shared_ptr<SystemExtensionRequestDelegate> delegate);
    SystemExtensionRequestDelegate* delegate() const { return delegate_.get(); }
    // While the request waits for approval: what the user (an administrator) must do on this
    // system before the extension can run, and the commands that do it; empty when the system
    // does not say.
    const QString& approvalHint() const { return approvalHint_; }
    const QStringList& approvalCommands() const { return approvalCommands_; }

private:
    friend class SystemExtensionManager;
    explicit SystemExtensionRequest(QString identifier) : identifier_(std::move(identifier)) {}

    QString identifier_;
    QString approvalHint_;
    QStringList approvalCommands_;
    // The request keeps its delegate alive until the request has finished.
    std::shared_ptr<SystemExtensionRequestDelegate> delegate_;
};

// The system's extension manager. Here an extension is active when its registered program is
// installed so that it can run as the node needs (ExtensionInstallCheck). Until it is, the request
// waits for approval, with the check's finding as its hint; the administrator fixes the
// installation, and recheckPending (which opening the security preferences does here) finishes
// the request. Tests script other outcomes.
class SystemExtensionManager : public QObject {
    Q_OBJECT
public:
    // An outcome that a test wants the next submitted request to have.
    struct Outcome {
        enum class Kind { Complete, CompleteAfterReboot, Fail, NeedsApproval, Replace };
        Kind kind = Kind::Complete;
        QString error;                         // Fail
        QString installedVersion, newVersion;  // Replace
        QString hint;                          // NeedsApproval
        QStringList commands;                  // NeedsApproval
    };

    static SystemExtensionManager& sharedManager();

    void submitRequest(std::shared_ptr<SystemExtensionRequest> request);
    // Checks the installation again for the requests that wait for it: those that now pass
    // finish, the others wait on (with a new hint when the finding changed). Requests waiting for a
    // scripted approval are left alone.
    void recheckPending();

    // What the check requires; by default ExtensionInstallCheck::forThisProcess(). Tests that are
    // not about the installation relax it.
    void setInstallRequirements(std::optional<ExtensionInstallCheck::Requirements> requirements);

    // Test hooks: outcomes for the next requests, in order (afterwards the real check applies),
    // the requests that wait for the user's approval, and how many requests were submitted.
    void scriptOutcomes(QList<Outcome> outcomes);
    void approvePending();
    int pendingApprovals() const { return static_cast<int>(waiting_.size()); }
    int submittedCount() const { return submitted_; }
    void reset();

private:
    SystemExtensionManager() = default;
    struct Waiting {
        std::shared_ptr<SystemExtensionRequest> request;
        bool checked;  // waits for the installation check, not for a scripted approval
    };

    Outcome checkInstallation(const QString& identifier) const;
    void run(const std::shared_ptr<SystemExtensionRequest>& request, const Outcome& outcome, bool checked);

    QList<Outcome> script_;
    std::vector<Waiting> waiting_;
    std::optional<ExtensionInstallCheck::Requirements> requirements_;
    int submitted_ = 0;
};

}  // namespace QD::Platform
