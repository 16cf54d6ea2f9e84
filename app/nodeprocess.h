#pragma once

#include "invitation.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkProxy>
#include <QObject>
#include <QPointer>
#include <QStringListModel>
#include <QTcpServer>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QTcpSocket;
namespace QD::Platform {
class TunnelProviderManager;
}

// The app's end of the control channel to the extension: activates the extension, starts its
// VPN configuration with the loopback port, serves the one connection the extension opens back,
// forwards the user interface's commands, tails the extension's log and reports every failure of
// the link through error().
class NodeProcess : public QObject {
    Q_OBJECT
    Q_PROPERTY(QJsonArray networks READ networks WRITE setNetworks NOTIFY networksChanged)
    Q_PROPERTY(QJsonArray peers READ peers WRITE setPeers NOTIFY peersChanged)
    Q_PROPERTY(QStringListModel* logModel READ logModel CONSTANT)
    Q_PROPERTY(bool systemExtensionLoading READ systemExtensionLoading WRITE
                   setSystemExtensionLoading NOTIFY systemExtensionLoadingChanged)
    Q_PROPERTY(bool orchestratorAccess READ orchestratorAccess WRITE setOrchestratorAccess NOTIFY
                   orchestratorAccessChanged)
    Q_PROPERTY(bool orchestratorTunnel READ orchestratorTunnel WRITE setOrchestratorTunnel NOTIFY
                   orchestratorTunnelChanged)
    Q_PROPERTY(bool endpointAddress READ endpointAddress WRITE setEndpointAddress NOTIFY
                   endpointAddressChanged)
    Q_PROPERTY(QString systemExtensionHint READ systemExtensionHint NOTIFY systemExtensionHintChanged)
    Q_PROPERTY(QStringList systemExtensionCommands READ systemExtensionCommands NOTIFY systemExtensionHintChanged)
public:
    enum Severity { Warning = 0, Error = 1, Critical = 2 };
    Q_ENUM(Severity)

    // The longest line the extension may send, without its line feed; a longer one ends the link.
    static constexpr qint64 kMaxLineLength = 1024 * 1024;

    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using ProxyQuery = std::function<QList<QNetworkProxy>(const QNetworkProxyQuery&)>;

    // What a NodeProcess is built with; QML-created objects use defaultConfig().
    struct Config {
        QString extensionId;    // bundle identifier of the extension
        QString nodeProgram;    // the program that stands for the extension
        QUrl proxyQueryUrl;     // the web address the system proxy query is made for
        ProxyQuery proxyQuery;  // the system's proxy configuration
        Clock clock;            // the steady clock
        // How long a started extension may take to connect, and then to send its first line;
        // beyond it, it counts as hung.
        std::chrono::milliseconds startTimeout{30000};
    };
    static Config builtInConfig();
    static Config defaultConfig();
    // Replaces the configuration of NodeProcess objects created afterwards (tests).
    static void setDefaultConfig(Config config);

    explicit NodeProcess(QObject* parent = nullptr);
    NodeProcess(Config config, QObject* parent);
    ~NodeProcess() override;

    QJsonArray networks() const { return networks_; }
    void setNetworks(const QJsonArray& networks);
    QJsonArray peers() const { return peers_; }
    void setPeers(const QJsonArray& peers);
    QStringListModel* logModel() const { return logModel_; }
    bool systemExtensionLoading() const { return systemExtensionLoading_; }
    void setSystemExtensionLoading(bool loading);
    bool orchestratorAccess() const { return orchestratorAccess_; }
    void setOrchestratorAccess(bool access);
    bool orchestratorTunnel() const { return orchestratorTunnel_; }
    void setOrchestratorTunnel(bool tunnel);
    bool endpointAddress() const { return endpointAddress_; }
    void setEndpointAddress(bool address);
    // While the activation waits for approval: what the system says must be done first, for the
    // extension screen; empty otherwise.
    QString systemExtensionHint() const { return systemExtensionHint_; }
    // The commands that do what the hint says, one each (they change with the hint).
    QStringList systemExtensionCommands() const { return systemExtensionCommands_; }

    // What the user is shown for a text of the extension ("critical", "auth_error"): for the
    // texts that say what went wrong but not what to do, the app's own translated sentence;
    // every other text as it stands.
    static QString shownText(const QString& text);

    // The loopback port that the extension connects to.
    quint16 port() const { return server_.serverPort(); }
    bool connected() const { return !connection_.isNull(); }

    Q_INVOKABLE void sendCommand(const QString& command, const QJsonObject& args = {});
    Q_INVOKABLE Invitation readInvitation(const QUrl& filename) const;
    Q_INVOKABLE void registerNew(const QString& name, const Invitation& invitation);
    Q_INVOKABLE void renameNetwork(const QString& networkId, const QString& nodeId,
                                   const QString& newName);
    Q_INVOKABLE void removeNetwork(const QString& networkId, const QString& nodeId);
    Q_INVOKABLE void start();
    Q_INVOKABLE void stop();
    Q_INVOKABLE void openMacOSPrivacyPreferences();

signals:
    void receivedCommand(QString command, QJsonObject args);
    void networksChanged(QJsonArray networks);
    void networkRenamed(QString networkId, QString nodeId, QString newName);
    void networkRemoved(QString networkId, QString nodeId);
    void peersChanged(QJsonArray peers);
    void systemExtensionLoadingChanged(bool loading);
    void orchestratorAccessChanged(bool access);
    void orchestratorTunnelChanged(bool tunnel);
    void endpointAddressChanged(bool address);
    void error(NodeProcess::Severity severity, QString error);
    void systemExtensionHintChanged(QString hint);

private slots:
    void readLog();

private:
    void acceptConnection();
    void readCommands();
    void handleCommand(const QByteArray& line);
    void handleStatus(const QJsonObject& args);
    // Appends the complete lines that the log file holds beyond the current position.
    void readLogLines();
    void sendProxy();
    void socketDisconnected();
    void extensionFinished(int exitCode, bool crashed, const QString& lastLine);
    void startTimedOut();
    void dropConnection();
    void setSystemExtensionHint(const QString& hint, const QStringList& commands);
    Severity linkSeverity() const;
    void requestSystemExtension();
    void startTunnelManager(quint16 port);
    void startTunnel(QD::Platform::TunnelProviderManager& manager, quint16 port);

    Config config_;
    QTcpServer server_;
    QPointer<QTcpSocket> connection_;
    QJsonArray networks_;
    QJsonArray peers_;
    bool signedOn_ = false;
    bool systemExtensionLoading_ = false;
    bool orchestratorAccess_ = false;
    bool orchestratorTunnel_ = false;
    bool endpointAddress_ = false;
    QString systemExtensionHint_;
    QStringList systemExtensionCommands_;
    // A started extension has not connected yet.
    bool awaitingConnection_ = false;
    // Runs from a start until the extension's connection, and again until its first line.
    QTimer startTimer_;
    // Brings the server back to accepting after a failed accept (out of descriptors).
    QTimer acceptRetry_;
    QTimer* logTimer_ = nullptr;
    QFile logFile_;
    QByteArray logPending_;
    QStringListModel* logModel_;
    std::optional<std::chrono::steady_clock::time_point> startTime_;
};
