#include "platform_app/extensionprocess.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <utility>


namespace QD::Platform {

namespace {

constexpr int kStartTimeoutMs = 5000;
constexpr int kStopTimeoutMs = 3000;
constexpr qsizetype kMaxLine = 1000;

// The sockets in the kernel's TCP table whose local end is 127.0.0.1:local and whose remote end
// is 127.0.0.1:remote: inode and owner's user id.
QHash<quint64, uint> loopbackSockets(quint16 local, quint16 remote) {
    QHash<quint64, uint> sockets;
    const QString localText = QStringLiteral("0100007F:%1").arg(local, 4, 16, QLatin1Char('0')).toUpper();
    const QString remoteText = QStringLiteral("0100007F:%1").arg(remote, 4, 16, QLatin1Char('0')).toUpper();
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly)) {
        return sockets;
    }
    // The file reports size 0; read it line by line.
    table.readLine();  // header
    while (true) {
        const QByteArray line = table.readLine();
        if (line.isEmpty()) {
            break;
        }
        const auto fields = QString::fromLatin1(line).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
        if (fields.size() < 10) {
            continue;
        }
        if (fields[1].toUpper() == localText && fields[2].toUpper() == remoteText) {
            bool inodeOk = false;
            bool uidOk = false;
            const quint64 inode = fields[9].toULongLong(&inodeOk);
            const uint uid = fields[7].toUInt(&uidOk);
            if (inodeOk && uidOk && inode != 0) {
                sockets.insert(inode, uid);
            }
        }
    }
    return sockets;
}

// The real user id of the process, from its status.
std::optional<uint> realUserId(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    while (true) {
        const QByteArray line = status.readLine();
        if (line.isEmpty()) {
            return std::nullopt;
        }
        if (line.startsWith("Uid:")) {
            const auto fields = line.mid(4).simplified().split(' ');
            bool ok = false;
            const uint uid = fields.value(0).toUInt(&ok);
            return ok ? std::optional<uint>(uid) : std::nullopt;
        }
    }
}

// The process and every process below it.
QList<qint64> processTree(qint64 root) {
    QMultiHash<qint64, qint64> children;
    const auto entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        if (!ok) {
            continue;
        }
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly)) {
            continue;
        }
        const QByteArray text = stat.readAll();
        // The command name is in parentheses and may hold spaces; the parent follows the state.
        const int close = text.lastIndexOf(')');
        if (close < 0) {
            continue;
        }
        const auto rest = text.mid(close + 2).split(' ');
        if (rest.size() < 2) {
            continue;
        }
        children.insert(rest[1].toLongLong(), pid);
    }
    QList<qint64> tree{root};
    for (qsizetype i = 0; i < tree.size(); ++i) {
        const auto below = children.values(tree[i]);
        for (qint64 child : below) {
            if (!tree.contains(child)) {
                tree.append(child);
            }
        }
    }
    return tree;
}

}  // namespace

bool connectionBelongsToProcess(quint16 peerPort, quint16 localPort, qint64 pid) {
    if (pid <= 0) {
        return false;
    }
    const QHash<quint64, uint> sockets = loopbackSockets(peerPort, localPort);
    if (sockets.isEmpty()) {
        return false;
    }
    QList<qint64> hidden;
    for (qint64 process : processTree(pid)) {
        const QString fdDir = QStringLiteral("/proc/%1/fd").arg(process);
        if (::access(QFile::encodeName(fdDir).constData(), R_OK | X_OK) != 0) {
            if (errno == EACCES) {
                hidden.append(process);
            }
            continue;
        }
        const auto fds = QDir(fdDir).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
        for (const QString& fd : fds) {
            const QString target = QFile::symLinkTarget(fdDir + QLatin1Char('/') + fd);
            // Socket links read "socket:[inode]"; symLinkTarget makes them absolute paths.
            const qsizetype open = target.lastIndexOf(QLatin1String("socket:["));
            if (open < 0 || !target.endsWith(QLatin1Char(']'))) {
                continue;
            }
            const auto inodeText = QStringView(target).mid(open + 8, target.size() - open - 9);
            bool ok = false;
            const quint64 inode = inodeText.toULongLong(&ok);
            if (ok && sockets.contains(inode)) {
                return true;
            }
        }
    }
    // A process that gained capabilities from its program file hides its descriptors even from
    // its own user. For such a process of this user, the socket's owner is what can be known: the
    // connection is taken when it was opened by this user. Any other process of this user could
    // open such a connection too, but such a process can reach into the app itself as well.
    for (qint64 process : hidden) {
        const auto uid = realUserId(process);
        if (!uid || *uid != ::geteuid()) {
            continue;
        }
        for (auto it = sockets.cbegin(); it != sockets.cend(); ++it) {
            if (it.value() == *uid) {
                return true;
            }
        }
    }
    return false;
}

ExtensionProcess::ExtensionProcess() {
    if (QCoreApplication* app = QCoreApplication::instance()) {
        connect(app, &QCoreApplication::aboutToQuit, this, &ExtensionProcess::stopAllAndWait);
    }
}

ExtensionProcess& ExtensionProcess::instance() {
    static ExtensionProcess* process = new ExtensionProcess;
    return *process;
}

bool ExtensionProcess::start(const QString& program, const QStringList& arguments, QString* error) {
    stop();
    lastLine_.clear();
    partialLine_.clear();
    auto* process = new QProcess(this);
    process->setProgram(program);
    process->setArguments(arguments);
    // Its standard output goes where the app's goes; its errors are read here, passed on to the
    // app's standard error, and the last line is kept to tell why it ended.
    process->setProcessChannelMode(QProcess::ForwardedOutputChannel);
    process->setInputChannelMode(QProcess::ForwardedInputChannel);
    connect(process, &QProcess::readyReadStandardError, this, [this, process] {
        const QByteArray data = process->readAllStandardError();
        std::fwrite(data.constData(), 1, static_cast<size_t>(data.size()), stderr);
        std::fflush(stderr);
        if (process_ == process) {
            takeOutput(data);
        }
    });
    connect(process, &QProcess::finished, this, [this, process](int exitCode, QProcess::ExitStatus status) {
        if (process_ != process) {
            return;
        }
        if (!partialLine_.isEmpty()) {
            takeLine(std::exchange(partialLine_, {}));
        }
        emit finished(exitCode, status == QProcess::CrashExit, lastLine_);
    });
    process->start();
    if (!process->waitForStarted(kStartTimeoutMs)) {
        if (error) {
            *error = process->errorString();
        }
        process->deleteLater();
        return false;
    }
    process_ = process;
    return true;
}

void ExtensionProcess::takeOutput(const QByteArray& data) {
    qsizetype start = 0;
    while (start < data.size()) {
        const qsizetype end = data.indexOf('\n', start);
        const qsizetype stop = end < 0 ? data.size() : end;
        // A line longer than the kept part is cut; the rest of it is dropped.
        partialLine_.append(data.constData() + start,
                            std::min<qsizetype>(stop - start, std::max<qsizetype>(0, kMaxLine - partialLine_.size())));
        if (end < 0) {
            break;
        }
        takeLine(std::exchange(partialLine_, {}));
        start = end + 1;
    }
}

void ExtensionProcess::takeLine(const QByteArray& line) {
    // Shown to the user as plain text: control characters become spaces.
    QString text = QString::fromUtf8(line);
    for (QChar& c : text) {
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format) {
            c = QLatin1Char(' ');
        }
    }
    text = text.simplified();
    if (!text.isEmpty()) {
        lastLine_ = text;
    }
}

void ExtensionProcess::stop() {
    QPointer<QProcess> process = process_;
    process_.clear();
    if (!process) {
        return;
    }
    if (process->state() == QProcess::NotRunning) {
        process->deleteLater();
        return;
    }
    // Asked to end now and killed when it has not ended after a while; nothing here waits for it,
    // and the object goes once the process has ended.
    connect(process, &QProcess::finished, process, &QObject::deleteLater);
    auto* killTimer = new QTimer(process);
    killTimer->setSingleShot(true);
    connect(killTimer, &QTimer::timeout, process, &QProcess::kill);
    killTimer->start(kStopTimeoutMs);
    process->terminate();
}

void ExtensionProcess::stopAllAndWait() {
    // Ending now, the children are no longer reported.
    process_.clear();
    const auto children = findChildren<QProcess*>(Qt::FindDirectChildrenOnly);
    const QDeadlineTimer deadline(kStopTimeoutMs);
    for (QProcess* process : children) {
        if (process->state() != QProcess::NotRunning) {
            process->terminate();
        }
    }
    for (QProcess* process : children) {
        if (process->state() != QProcess::NotRunning &&
            !process->waitForFinished(static_cast<int>(deadline.remainingTime()))) {
            process->kill();
            process->waitForFinished(kStopTimeoutMs);
        }
    }
}

qint64 ExtensionProcess::processId() const {
    if (!process_ || process_->state() != QProcess::Running) {
        return 0;
    }
    return process_->processId();
}

bool ExtensionProcess::ownsConnection(quint16 peerPort, quint16 localPort) const {
    return connectionBelongsToProcess(peerPort, localPort, processId());
}

}  // namespace QD::Platform
