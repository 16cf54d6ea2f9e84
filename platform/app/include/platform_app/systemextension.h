#pragma once

#include <QList>
#include <QObject>
#include <QString>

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

private:
    explicit SystemExtensionRequest(QString identifier) : identifier_(std::move(identifier)) {}

    QString identifier_;
    // The request keeps its delegate alive until the request has finished.
    std::shared_ptr<SystemExtensionRequestDelegate> delegate_;
};

// The system's extension manager. Here an extension is active when its registered program
// exists and can be run; tests script other outcomes.
class SystemExtensionManager : public QObject {
    Q_OBJECT
public:
    // An outcome that a test wants the next submitted request to have.
    struct Outcome {
        enum class Kind { Complete, CompleteAfterReboot, Fail, NeedsApproval, Replace };
        Kind kind = Kind::Complete;
        QString error;                         // Fail
        QString installedVersion, newVersion;  // Replace
    };

    static SystemExtensionManager& sharedManager();

    void submitRequest(std::shared_ptr<SystemExtensionRequest> request);

    // Test hooks: outcomes for the next requests, in order (afterwards the real check applies),
    // the requests that wait for the user's approval, and how many requests were submitted.
    void scriptOutcomes(QList<Outcome> outcomes);
    void approvePending();
    int pendingApprovals() const { return static_cast<int>(waiting_.size()); }
    int submittedCount() const { return submitted_; }
    void reset();

private:
    SystemExtensionManager() = default;
    void run(const std::shared_ptr<SystemExtensionRequest>& request, const Outcome& outcome);

    QList<Outcome> script_;
    std::vector<std::shared_ptr<SystemExtensionRequest>> waiting_;
    int submitted_ = 0;
};

}  // namespace QD::Platform
