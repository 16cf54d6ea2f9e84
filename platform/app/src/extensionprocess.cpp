#include "platform_app/extensionprocess.h"

#include <QDir>
#include <QFile>
#include <QSet>


namespace QD::Platform {

namespace {

constexpr int kStartTimeoutMs = 5000;
constexpr int kStopTimeoutMs = 3000;

// Inodes of the sockets in the kernel's TCP table whose local end is 127.0.0.1:local and whose
// remote end is 127.0.0.1:remote.
QSet<quint64> loopbackSocketInodes(quint16 local, quint16 remote) {
    QSet<quint64> inodes;
    const QString localText = QStringLiteral("0100007F:%1").arg(local, 4, 16, QLatin1Char('0')).toUpper();
    const QString remoteText = QStringLiteral("0100007F:%1").arg(remote, 4, 16, QLatin1Char('0')).toUpper();
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly)) {
        return inodes;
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
            bool ok = false;
            const quint64 inode = fields[9].toULongLong(&ok);
            if (ok && inode != 0) {
                inodes.insert(inode);
            }
        }
    }
    return inodes;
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
    const QSet<quint64> inodes = loopbackSocketInodes(peerPort, localPort);
    if (inodes.isEmpty()) {
        return false;
    }
    for (qint64 process : processTree(pid)) {
        const QString fdDir = QStringLiteral("/proc/%1/fd").arg(process);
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
            if (ok && inodes.contains(inode)) {
                return true;
            }
        }
    }
    return false;
}

ExtensionProcess& ExtensionProcess::instance() {
    static ExtensionProcess* process = new ExtensionProcess;
    return *process;
}

bool ExtensionProcess::start(const QString& program, const QStringList& arguments, QString* error) {
    stop();
    auto* process = new QProcess(this);
    process->setProgram(program);
    process->setArguments(arguments);
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    process->setInputChannelMode(QProcess::ForwardedInputChannel);
    connect(process, &QProcess::finished, this, [this, process](int exitCode) {
        if (process_ == process) {
            emit finished(exitCode);
        }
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

void ExtensionProcess::stop() {
    QPointer<QProcess> process = process_;
    process_.clear();
    if (!process) {
        return;
    }
    process->disconnect(this);
    if (process->state() != QProcess::NotRunning) {
        process->terminate();
        if (!process->waitForFinished(kStopTimeoutMs)) {
            process->kill();
            process->waitForFinished(kStopTimeoutMs);
        }
    }
    process->deleteLater();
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
