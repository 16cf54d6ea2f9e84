/*
 * Runs the app's side of the link to the extension: a local TCP connection that carries one JSON
 * object per line. start() has the tunnel started with the server's port, the extension connects
 * back to that port, and acceptConnection() takes the link and sends the proxies. readCommands()
 * then cuts the input into lines, which handleCommand() turns into state and signals.
 * awaitingConnection_, startTimer_ and connection_ record how far a start has come, and so decide
 * whether extensionFinished(), startTimedOut() or socketDisconnected() reports its failure.
 */
#include "nodeprocess.h"

#include <sys/stat.h>

#include "activationrequestdelegate.h"
#include "appconfig.h"
#include "commandnames.h"
#include "platform_app/desktopintegration.h"
#include "platform_app/extensionprocess.h"
#include "platform_app/extensionregistry.h"
#include "platform_app/systemextension.h"
#include "platform_app/tunnelprovidermanager.h"
#include "tindrel/identity/usermessages.h"
#include "urlopener.h"

#include <QJsonDocument>
#include <QNetworkProxyFactory>
#include <QTcpSocket>

namespace {

// Two seconds: a link that ends sooner than this after start() is reported as Critical, see
// linkSeverity().
constexpr std::chrono::nanoseconds kQuickFailure{2'000'000'000};
constexpr int kLogIntervalMs = 1000;
// How long the server waits before it accepts again when an accept failed (no descriptor left);
// the extension's connection waits in the socket's queue meanwhile.
constexpr int kAcceptRetryMs = 50;

QLatin1String latin1(std::string_view text) { return QLatin1String(text.data(), static_cast<qsizetype>(text.size())); }

// A static inside a function is created at its first use, so it does not depend on the order in
// which other globals are set up. The reference lets setDefaultConfig() assign to it.
std::optional<NodeProcess::Config>& configOverride() {
    static std::optional<NodeProcess::Config> config;
    return config;
}

}  // namespace

// The values go by position, so their order must follow that of Config's members. The proxy lookup
// and the clock are functions, which lets another configuration replace them.
NodeProcess::Config NodeProcess::builtInConfig() {
    return Config{
        QString::fromLatin1(AppConfig::kExtensionId),
        QString::fromLatin1(AppConfig::kNodeProgram),
        QUrl(QString::fromLatin1(AppConfig::kProxyQueryUrl)),
        [](const QNetworkProxyQuery& query) { return QNetworkProxyFactory::systemProxyForQuery(query); },
        [] { return std::chrono::steady_clock::now(); },
    };
}

NodeProcess::Config NodeProcess::defaultConfig() {
    return configOverride() ? *configOverride() : builtInConfig();
}

// Must be called before the NodeProcess it is meant for is created, because the constructor copies
// the configuration.
void NodeProcess::setDefaultConfig(Config config) {
    configOverride() = std::move(config);
}

NodeProcess::NodeProcess(QObject* parent) : NodeProcess(defaultConfig(), parent) {}

NodeProcess::NodeProcess(Config config, QObject* parent)
    : QObject(parent), config_(std::move(config)), logModel_(new QStringListModel(this)) {
    // The program is registered before the activation request below, which names the same
    // extension id.
    QD::Platform::ExtensionRegistry::setProgram(config_.extensionId, config_.nodeProgram);
    connect(&QD::Platform::ExtensionProcess::instance(), &QD::Platform::ExtensionProcess::finished, this,
            &NodeProcess::extensionFinished);
    requestSystemExtension();
    connect(&server_, &QTcpServer::newConnection, this, &NodeProcess::acceptConnection);
    // After a failed accept the server stops accepting for good; out of descriptors, that would
    // lose the extension's connection, and retrying at once would spin: it tries again shortly.
    acceptRetry_.setSingleShot(true);
    acceptRetry_.setInterval(kAcceptRetryMs);
    connect(&acceptRetry_, &QTimer::timeout, &server_, &QTcpServer::resumeAccepting);
    connect(&server_, &QTcpServer::acceptError, &acceptRetry_, qOverload<>(&QTimer::start));
    // One timeout per start; acceptConnection() and start() set the timer going again themselves.
    startTimer_.setSingleShot(true);
    connect(&startTimer_, &QTimer::timeout, this, &NodeProcess::startTimedOut);
    // Port 0 lets the system choose a free port, which start() reads back from the server.
    // Listening on the loopback address keeps the port off the network.
    server_.listen(QHostAddress::LocalHost, 0);
}

// An extension that has not sent its first line yet is ended by stop(); one that has just loses
// its connection.
NodeProcess::~NodeProcess() {
    stop();
}

// An equal list emits nothing, so a receiver that writes the same value back starts no loop.
// handleCommand() sets the field itself and announces every list that arrives.
void NodeProcess::setNetworks(const QJsonArray& networks) {
    if (networks_ != networks) {
        networks_ = networks;
        emit networksChanged(networks_);
    }
}

void NodeProcess::setPeers(const QJsonArray& peers) {
    if (peers_ != peers) {
        peers_ = peers;
        emit peersChanged(peers_);
    }
}

// requestSystemExtension() and its callback do not come through here: they set the field and emit
// even when the value stays the same.
void NodeProcess::setSystemExtensionLoading(bool loading) {
    if (systemExtensionLoading_ != loading) {
        systemExtensionLoading_ = loading;
        emit systemExtensionLoadingChanged(loading);
    }
}

void NodeProcess::setOrchestratorAccess(bool access) {
    if (orchestratorAccess_ != access) {
        orchestratorAccess_ = access;
        emit orchestratorAccessChanged(access);
    }
}

void NodeProcess::setOrchestratorTunnel(bool tunnel) {
    if (orchestratorTunnel_ != tunnel) {
        orchestratorTunnel_ = tunnel;
        emit orchestratorTunnelChanged(tunnel);
    }
}

void NodeProcess::setEndpointAddress(bool address) {
    if (endpointAddress_ != address) {
        endpointAddress_ = address;
        emit endpointAddressChanged(address);
    }
}

// One signal stands for both values but carries the hint alone. Both fields are set before it, so
// a receiver can read the matching commands.
void NodeProcess::setSystemExtensionHint(const QString& hint, const QStringList& commands) {
    if (systemExtensionHint_ != hint || systemExtensionCommands_ != commands) {
        systemExtensionHint_ = hint;
        systemExtensionCommands_ = commands;
        emit systemExtensionHintChanged(hint);
    }
}

// The time, the flag and the timer are set before the tunnel is started, so an extension that ends
// at once is still noticed by extensionFinished() and timed from the right moment.
void NodeProcess::start() {
    startTime_ = config_.clock();
    awaitingConnection_ = true;
    startTimer_.start(config_.startTimeout);
    startTunnelManager(server_.serverPort());
}

void NodeProcess::acceptConnection() {
    // One newConnection signal can stand for several waiting connections, so the queue is emptied.
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
        // Only the extension that this app started may talk to it.
        if (!QD::Platform::ExtensionProcess::instance().ownsConnection(socket->peerPort(),
                                                                        socket->localPort())) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // A later connection from the extension replaces the earlier one, which is detached first
        // and therefore not reported as closed.
        dropConnection();
        awaitingConnection_ = false;
        // Connected, it has the same time again for its first line.
        if (startTimer_.isActive()) {
            startTimer_.start();
        }
        // Set before the signals are connected and the proxies sent: readCommands() ignores a
        // socket that is not connection_, and sendCommand() writes to it.
        connection_ = socket;
        // Bounded like the extension's own reading: a line that outgrows it ends the link.
        socket->setReadBufferSize(kMaxLineLength + 1);
        connect(socket, &QTcpSocket::readyRead, this, &NodeProcess::readCommands);
        connect(socket, &QTcpSocket::disconnected, this, &NodeProcess::socketDisconnected);
        sendProxy();
    }
}

// Sends one command for each HTTP proxy that the query returns, in the order returned. Other
// kinds, such as "no proxy", are skipped, so a direct connection sends nothing.
void NodeProcess::sendProxy() {
    const QList<QNetworkProxy> proxies = config_.proxyQuery(QNetworkProxyQuery(config_.proxyQueryUrl));
    for (const QNetworkProxy& proxy : proxies) {
        if (proxy.type() != QNetworkProxy::HttpProxy) {
            continue;
        }
        QJsonObject args{
            {QStringLiteral("hostname"), proxy.hostName()},
            {QStringLiteral("port"), static_cast<int>(proxy.port())},
        };
        // Credentials go along as a pair; a user name without a password is left out.
        if (!proxy.user().isEmpty() && !proxy.password().isEmpty()) {
            args.insert(QStringLiteral("user"), proxy.user());
            args.insert(QStringLiteral("password"), proxy.password());
        }
        sendCommand(commandName(Command::kProxySettings), args);
    }
}

// Without a connection the command is dropped, not kept for the next one.
void NodeProcess::sendCommand(const QString& command, const QJsonObject& args) {
    if (!connection_) {
        return;
    }
    const QJsonObject message{{QStringLiteral("cmd"), command}, {QStringLiteral("args"), args}};
    // Compact JSON has no raw line feed, since one inside a string is escaped, so the one added
    // marks the end of the message. A command "x" without arguments becomes {"args":{},"cmd":"x"}
    // and a line feed.
    QByteArray line = QJsonDocument(message).toJson(QJsonDocument::Compact);
    line.append('\n');
    connection_->write(line);
}

// Must run as a slot of the socket, because sender() tells which socket has data.
void NodeProcess::readCommands() {
    const QPointer<QTcpSocket> socket = qobject_cast<QTcpSocket*>(sender());
    // Checked anew for each line: handling one can call stop() or replace the connection, and the
    // lines left in the old socket must then not be handled.
    while (socket && socket == connection_ && socket->canReadLine()) {
        QByteArray line = socket->readLine();
        line.chop(1);  // the line feed
        // The extension has answered, so the start is over. This comes before the line is handled
        // because stop(), which a critical message calls, ends the process while the timer is
        // active.
        startTimer_.stop();
        handleCommand(line);
    }
    // No complete line is left here. The read buffer holds one byte more than kMaxLineLength, so a
    // line that is too long can be seen: exactly kMaxLineLength bytes still wait for their line
    // feed, one more ends the link.
    if (socket && socket == connection_ && socket->bytesAvailable() > kMaxLineLength) {
        // Worked out before stop(), whose signal could make a receiver call start() and so reset
        // the time.
        const Severity severity = linkSeverity();
        stop();
        emit error(severity, QStringLiteral("Background service sent a line longer than %1 bytes")
                                 .arg(kMaxLineLength));
    }
}

// A line that is not a JSON object gives an empty command and empty arguments instead of an error,
// and missing members read as empty values in the same way.
void NodeProcess::handleCommand(const QByteArray& line) {
    const QJsonObject message = QJsonDocument::fromJson(line).object();
    const QString command = message.value(QLatin1String("cmd")).toString();
    const QJsonObject args = message.value(QLatin1String("args")).toObject();

    if (command == commandName(Command::kLogFilename)) {
        // Everything from the previous log goes, including a half-read line that would otherwise
        // be joined to the first line of the new file.
        logFile_.close();
        logPending_.clear();
        logModel_->removeRows(0, logModel_->rowCount());
        logFile_.setFileName(args.value(QLatin1String("filename")).toString());
        logFile_.open(QIODevice::ReadOnly);
        // Created once and then reused, so that a second log name does not connect readLog()
        // twice.
        if (!logTimer_) {
            logTimer_ = new QTimer(this);
            connect(logTimer_, &QTimer::timeout, this, &NodeProcess::readLog);
        }
        logTimer_->start(kLogIntervalMs);
        // Shows what the file already holds without waiting for the first tick.
        readLog();
    } else if (command == commandName(Command::kCritical)) {
        const Severity severity = linkSeverity();
        // The link is closed before the error is emitted, so a receiver that calls start() in
        // answer is not undone by a stop() after it.
        stop();
        emit error(severity, shownText(args.value(QLatin1String("message")).toString()));
    } else if (command == commandName(Command::kAuthNetworkList)) {
        networks_ = args.value(QLatin1String("networks")).toArray();
        emit networksChanged(networks_);
    } else if (command == commandName(Command::kAuthError)) {
        const bool recoverable = args.value(QLatin1String("recoverable")).toBool(false);
        // After sign-on, or when the extension calls it recoverable, a failure is a Warning.
        // Before sign-on, without that member, it is an Error.
        emit error(signedOn_ || recoverable ? Warning : Error,
                   shownText(args.value(QLatin1String("message")).toString()));
    } else if (command == commandName(Command::kAuthDone)) {
        // Remembered for the severity of later authentication errors; the command itself is still
        // passed on.
        signedOn_ = true;
        emit receivedCommand(command, args);
    } else if (command == commandName(Command::kCredentialsRenamed)) {
        emit networkRenamed(args.value(QLatin1String("network_id")).toString(),
                            args.value(QLatin1String("node_id")).toString(),
                            args.value(QLatin1String("name")).toString());
    } else if (command == commandName(Command::kCredentialsRemoved)) {
        emit networkRemoved(args.value(QLatin1String("network_id")).toString(),
                            args.value(QLatin1String("node_id")).toString());
    } else if (command == commandName(Command::kStatus)) {
        handleStatus(args);
    } else if (command == commandName(Command::kOpenURL)) {
        // Only web pages: any other scheme would hand the extension's text to whatever program the
        // desktop has for it.
        const QUrl url(args.value(QLatin1String("url")).toString(), QUrl::StrictMode);
        if (url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty()) {
            UrlOpener::openUrl(url);
        }
    } else {
        emit receivedCommand(command, args);
    }
}

// Peers are announced with every status, changed or not, while the setters below emit on a change.
// Missing peers read as an empty list, and a missing orchestrator_access or endpoint_address as
// false.
void NodeProcess::handleStatus(const QJsonObject& args) {
    peers_ = args.value(QLatin1String("peers")).toArray();
    emit peersChanged(peers_);
    setOrchestratorAccess(args.value(QLatin1String("orchestrator_access")).toBool(false));
    setOrchestratorTunnel(!args.value(QLatin1String("orchestrator_id")).isNull());
    setEndpointAddress(args.value(QLatin1String("endpoint_address")).toBool(false));
}

void NodeProcess::readLog() {
    if (!logFile_.isOpen()) {
        return;
    }
    readLogLines();
    // Once the extension's log passes its size it is moved aside and begun again under the same
    // name: the rest of the moved file has just been read, the new one is read from its start. The
    // name then stands for another file than the one open, however far the new one has grown.
    struct stat open {};
    struct stat named {};
    const QByteArray path = QFile::encodeName(logFile_.fileName());
    // Inode numbers are unique within one device only, so both are compared. If no file has the
    // name at the moment, stat() fails and the open file is kept until the next tick.
    if (::fstat(logFile_.handle(), &open) == 0 && ::stat(path.constData(), &named) == 0 &&
        (open.st_dev != named.st_dev || open.st_ino != named.st_ino)) {
        logFile_.close();
        logFile_.open(QIODevice::ReadOnly);
        readLogLines();
    }
}

// Appends the finished lines to the model and keeps an unfinished one in logPending_ for the next
// call: "abc" read now and "def" with its line feed a second later make the single row "abcdef".
void NodeProcess::readLogLines() {
    while (true) {
        const QByteArray chunk = logFile_.readLine();
        // Empty means that there is nothing more to read for now; a blank line would still hold
        // its line feed.
        if (chunk.isEmpty()) {
            break;
        }
        logPending_.append(chunk);
        if (!logPending_.endsWith('\n')) {
            // The writer has not finished this line yet; it is shown once it has.
            break;
        }
        // Takes the finished line and leaves logPending_ empty for the next one in a single step.
        QByteArray line = std::exchange(logPending_, {});
        while (line.endsWith('\n') || line.endsWith('\r')) {
            line.chop(1);
        }
        if (line.isEmpty()) {
            continue;
        }
        const int row = logModel_->rowCount();
        logModel_->insertRows(row, 1);
        logModel_->setData(logModel_->index(row), QString::fromUtf8(line));
    }
}

// The socket is detached first, so that its closing does not reach socketDisconnected() and show
// as an unexpected end. It is deleted later because this can run inside the socket's own readyRead
// signal.
void NodeProcess::dropConnection() {
    if (QTcpSocket* socket = connection_) {
        socket->disconnect(this);
        socket->deleteLater();
    }
    connection_.clear();
}

// Ends the link without reporting an error; callers that have one emit it afterwards. The flag is
// cleared first, so that extensionFinished() stays silent about a process ended here.
void NodeProcess::stop() {
    awaitingConnection_ = false;
    if (startTimer_.isActive()) {
        // Started and not heard from yet: one that hangs would not notice the link going
        // either, so it is ended.
        startTimer_.stop();
        QD::Platform::ExtensionProcess::instance().stop();
    }
    dropConnection();
    orchestratorTunnel_ = false;
    endpointAddress_ = false;
    setOrchestratorAccess(false);
}

// An end 1.5 seconds after start() is Critical, one at exactly 2 seconds or later is an Error, and
// so is one without any start.
NodeProcess::Severity NodeProcess::linkSeverity() const {
    if (startTime_ && config_.clock() - *startTime_ < kQuickFailure) {
        return Critical;
    }
    return Error;
}

// Reached when no connection came or when the connected extension sent no line in time. The
// single-shot timer is no longer active by now, so stop() alone would leave the process running.
void NodeProcess::startTimedOut() {
    QD::Platform::ExtensionProcess::instance().stop();
    stop();
    emit error(Critical, tr("The network background service did not respond. Please try again; if this keeps "
                            "happening, restart your computer."));
}

// Replaces two known messages, compared as whole texts, with translated advice. Any other text is
// shown as it came.
QString NodeProcess::shownText(const QString& text) {
    if (text == latin1(QD::UserMessages::kNoSecurityKey)) {
        return tr("No security key was found. Please plug in your security key and try again.");
    }
    if (text == latin1(QD::UserMessages::kInvalidTenant)) {
        return tr("The single sign-on tenant name is not valid. Please check the name with your network "
                  "administrator and try again.");
    }
    return text;
}

// Runs when the connection ends from the other side or by a failure, since dropConnection()
// detaches the sockets that the app gives up. The timer is stopped so that the same end is not
// reported again as a timeout.
void NodeProcess::socketDisconnected() {
    startTimer_.stop();
    if (QTcpSocket* socket = connection_) {
        socket->disconnect(this);
        socket->deleteLater();
    }
    connection_.clear();
    emit error(linkSeverity(), QStringLiteral("Background service closed unexpectedly"));
    // Checks the activation again, which puts the app back into its loading state until the
    // delegate answers.
    requestSystemExtension();
}

void NodeProcess::extensionFinished(int exitCode, bool crashed, const QString& lastLine) {
    // Once connected, the end of the extension shows as the connection closing.
    if (!awaitingConnection_) {
        return;
    }
    // Both are cleared before the error goes out, so one failed start is not reported a second
    // time by the timer.
    awaitingConnection_ = false;
    startTimer_.stop();
    QString text = crashed ? tr("Background service crashed before it connected")
                           : tr("Background service stopped before it connected (exit status %1)").arg(exitCode);
    // With exit status 3 and the last line "no device", the text ends in "(exit status 3): no
    // device".
    if (!lastLine.isEmpty()) {
        text += QStringLiteral(": ") + lastLine;
    }
    emit error(Critical, text);
    // As when it closes the connection: the activation is checked again, so that what keeps the
    // extension from running shows on the extension screen.
    requestSystemExtension();
}

void NodeProcess::openMacOSPrivacyPreferences() {
    QD::Platform::openSecurityPreferences({QStringLiteral("-b"), QStringLiteral("com.apple.systempreferences"),
                                           QStringLiteral("/System/Library/PreferencePanes/Security.prefPane")});
}

// Problems come back inside the returned value, not through the error signal. A URL that is not a
// local file gives an empty path, so opening it fails.
Invitation NodeProcess::readInvitation(const QUrl& filename) const {
    QFile file(filename.toLocalFile());
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return Invitation::failed(QStringLiteral("Failed to open invitation file"));
    }
    return Invitation::parse(file.readAll());
}

// A failed invitation is refused before anything is sent. The call does not wait for an answer,
// and without a connection sendCommand() drops the request.
void NodeProcess::registerNew(const QString& name, const Invitation& invitation) {
    if (!invitation.valid()) {
        emit error(Error, QStringLiteral("Invalid invitation passed to registerNew"));
        return;
    }
    sendCommand(commandName(Command::kAuthNewCredentials), {
        {QStringLiteral("network_name"), name},
        {QStringLiteral("network_id"), invitation.networkId()},
        {QStringLiteral("node_id"), invitation.nodeId()},
        {QStringLiteral("registration_token"), invitation.registrationToken()},
    });
}

// networks_ stays as it is here; networkRenamed is emitted when the extension reports the
// renaming.
void NodeProcess::renameNetwork(const QString& networkId, const QString& nodeId, const QString& newName) {
    sendCommand(commandName(Command::kAuthRenameCredentials), {
        {QStringLiteral("network_id"), networkId},
        {QStringLiteral("node_id"), nodeId},
        {QStringLiteral("name"), newName},
    });
}

// As with renaming, this is a request: networkRemoved follows when the extension reports the
// removal.
void NodeProcess::removeNetwork(const QString& networkId, const QString& nodeId) {
    sendCommand(commandName(Command::kAuthRemoveCredentials), {
        {QStringLiteral("network_id"), networkId},
        {QStringLiteral("node_id"), nodeId},
    });
}

void NodeProcess::requestSystemExtension() {
    systemExtensionLoading_ = true;
    emit systemExtensionLoadingChanged(true);
    auto request = QD::Platform::SystemExtensionRequest::activationRequest(config_.extensionId);
    // The answer can come after this object is gone, for example when the user approves late, so
    // the callbacks hold a guarded pointer.
    const QPointer<NodeProcess> self(this);
    request->setDelegate(std::make_shared<ActivationRequestDelegate>(
        [self](std::optional<QString> text) {
            if (!self) {
                return;
            }
            // Any text, also the one about a reboot, means that the extension is not active yet,
            // so the loading state stays on.
            if (text) {
                emit self->error(Critical, *text);
            } else {
                // The hint for the user goes before loading ends, so receivers of the second
                // signal no longer find an old request for approval.
                self->setSystemExtensionHint({}, {});
                self->systemExtensionLoading_ = false;
                emit self->systemExtensionLoadingChanged(false);
            }
        },
        [self](const QString& hint, const QStringList& commands) {
            if (self) {
                self->setSystemExtensionHint(hint, commands);
            }
        }));
    // Submitted last, when the delegate that takes the answers is in place.
    QD::Platform::SystemExtensionManager::sharedManager().submitRequest(request);
}

// Finds or creates the VPN configuration and then starts the tunnel with the port. The steps run
// as nested callbacks, each of which first checks that this object still exists.
void NodeProcess::startTunnelManager(quint16 port) {
    using QD::Platform::TunnelProviderManager;
    TunnelProviderManager::loadAllFromPreferences(
        [self = QPointer<NodeProcess>(this), port](
            std::optional<QList<std::shared_ptr<TunnelProviderManager>>> managers,
            TunnelProviderManager::Error loadError) {
            if (!self) {
                return;
            }
            if (loadError) {
                emit self->error(Critical, tr("Failed to load VPN configurations: %1").arg(*loadError));
            }
            // The first saved configuration is used again, so repeated starts do not add more of
            // them.
            if (managers && !managers->isEmpty()) {
                const auto manager = managers->first();
                if (!manager->isEnabled()) {
                    manager->setEnabled(true);
                    manager->saveToPreferences({});
                }
                self->startTunnel(*manager, port);
                return;
            }
            auto manager = TunnelProviderManager::create();
            manager->setLocalizedDescription(QStringLiteral("Tindrel"));
            manager->setEnabled(true);
            manager->setProtocolConfiguration({QStringLiteral("Tindrel P2P Network"),
                                               self->config_.extensionId, {}});
            // The callbacks hold the manager as a shared pointer, which keeps it alive until the
            // last of them has run.
            manager->saveToPreferences([self, manager, port](TunnelProviderManager::Error saveError) {
                if (!self) {
                    return;
                }
                if (saveError) {
                    emit self->error(Critical, tr("Failed to add VPN configuration: %1").arg(*saveError));
                    return;
                }
                // The saved configuration is loaded back before it is used. An error in loading is
                // not reported here; the start is tried all the same and reports its own failure.
                manager->loadFromPreferences([self, manager, port](TunnelProviderManager::Error) {
                    if (self) {
                        self->startTunnel(*manager, port);
                    }
                });
            });
        });
}

// Hands the port over as the option "port", where the extension finds the server to connect to.
// Success means that the start was accepted; the link exists once acceptConnection() has taken the
// connection.
void NodeProcess::startTunnel(QD::Platform::TunnelProviderManager& manager, quint16 port) {
    QString text;
    if (!manager.connection().startTunnelWithOptions({{QStringLiteral("port"), QVariant::fromValue(port)}},
                                                     &text)) {
        emit error(Critical, tr("Failed to start VPN manager: %1").arg(text));
    }
}
