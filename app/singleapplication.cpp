#include "singleapplication.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QSocketNotifier>
#include <QSysInfo>
#include <QTimer>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// How long the primary waits before it accepts again when it has no descriptor left; the
// secondary's connection waits in the socket's queue meanwhile.
constexpr int kSecondaryAcceptRetryMs = 50;
constexpr int kBacklog = 16;

#if defined(__has_attribute) && __has_attribute(no_sanitize)
#define QD_NO_VPTR_CHECK __attribute__((no_sanitize("vptr")))
#else
#define QD_NO_VPTR_CHECK
#endif

QByteArray frame(SingleApplication::FrameType type, const QByteArray& payload) {
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << static_cast<quint8>(type) << static_cast<quint32>(payload.size());
    bytes.append(payload);
    return bytes;
}

}  // namespace

SingleApplication::SingleApplication(int& argc, char** argv, bool allowSecondary, Options options,
                                     int timeoutMs, const QString& key)
    : QApplication(argc, argv), options_(options) {
    if (key.isEmpty()) {
        QByteArray seed = applicationName().toUtf8();
        if (!options.testFlag(ExcludeAppPath)) {
            seed += '|' + applicationFilePath().toUtf8();
        }
        if (!options.testFlag(ExcludeAppVersion)) {
            seed += '|' + applicationVersion().toUtf8();
        }
        key_ = QString::fromLatin1(
            QCryptographicHash::hash(seed, QCryptographicHash::Sha256).toHex().left(24));
    } else {
        key_ = key;
    }

    folder_ = privateFolder();
    if (folder_.isEmpty()) {
        qWarning("No private folder for the single-instance check: running without it");
        primary_ = true;
        return;
    }
    lock_ = std::make_unique<QLockFile>(folder_ + QLatin1Char('/') + key_ + QLatin1String(".lock"));
    lock_->setStaleLockTime(0);
    if (lock_->tryLock(0)) {
        becomePrimary();
        return;
    }
    connectToPrimary(timeoutMs);
    if (!allowSecondary) {
        ::exit(0);
    }
}

SingleApplication::~SingleApplication() {
    if (listenFd_ >= 0) {
        delete acceptRetry_;
        delete notifier_;
        ::close(listenFd_);
        QFile::remove(serverName());
    }
}

namespace {

QString& systemRuntimeBase() {
    static QString base = QStringLiteral("/run/user");
    return base;
}

// A folder (not a link) of this user's that nobody else may enter.
bool isPrivate(const QString& folder) {
    struct stat info {};
    return !folder.isEmpty() && ::lstat(QFile::encodeName(folder).constData(), &info) == 0 &&
           S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

}  // namespace

void SingleApplication::setSystemRuntimeBase(const QString& base) {
    systemRuntimeBase() = base;
}

QString SingleApplication::privateFolder() {
    // Read here rather than through QStandardPaths, whose fallback without the variable is a
    // folder in /tmp that a start from within the session never looks at.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (isPrivate(runtime)) {
        return runtime;
    }
    const QString session = systemRuntimeBase() + QLatin1Char('/') + QString::number(::geteuid());
    if (isPrivate(session)) {
        return session;
    }
    // The machine's name in it: a home folder shared between machines holds one for each.
    const QString home = QDir::homePath();
    if (home.isEmpty() || home == QLatin1String("/")) {
        return {};
    }
    const QString cache = home + QStringLiteral("/.cache");
    const QString folder = cache + QStringLiteral("/tindrel-runtime-") + QSysInfo::machineHostName();
    QDir().mkpath(cache);
    ::mkdir(QFile::encodeName(folder).constData(), 0700);
    return isPrivate(folder) ? folder : QString();
}

QString SingleApplication::serverName() const {
    return folder_.isEmpty() ? QString() : folder_ + QLatin1Char('/') + key_ + QLatin1String(".socket");
}

void SingleApplication::becomePrimary() {
    primary_ = true;
    if (!listen()) {
        qWarning("Cannot listen for other instances of the app");
    }
}

bool SingleApplication::listen() {
    const QByteArray path = QFile::encodeName(serverName());
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (path.size() >= static_cast<qsizetype>(sizeof(address.sun_path))) {
        return false;
    }
    std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
    // A socket left by an earlier primary that ended without removing it; the lock is ours now.
    ::unlink(path.constData());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return false;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd, kBacklog) != 0) {
        ::close(fd);
        return false;
    }
    listenFd_ = fd;
    // Accepted here rather than by QLocalServer, which closes its socket for good when an accept
    // fails, as it does while the process has no descriptor left.
    notifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &SingleApplication::acceptSecondaries);
    acceptRetry_ = new QTimer(this);
    acceptRetry_->setSingleShot(true);
    acceptRetry_->setInterval(kSecondaryAcceptRetryMs);
    connect(acceptRetry_, &QTimer::timeout, this, &SingleApplication::resumeAccepting);
    return true;
}

bool SingleApplication::connectToPrimary(int timeoutMs) {
    socket_ = new QLocalSocket(this);
    socket_->connectToServer(serverName());
    if (!socket_->waitForConnected(timeoutMs)) {
        return false;
    }
    if (options_.testFlag(SecondaryNotification)) {
        socket_->write(frame(FrameType::Started, {}));
        socket_->waitForBytesWritten(timeoutMs);
    }
    return true;
}

bool SingleApplication::sendMessage(const QByteArray& message, int timeoutMs) {
    if (primary_ || !socket_ || socket_->state() != QLocalSocket::ConnectedState ||
        message.size() > kMaxMessage) {
        return false;
    }
    QElapsedTimer timer;
    timer.start();
    socket_->write(frame(FrameType::Message, message));
    while (socket_->bytesToWrite() > 0) {
        const int left = timeoutMs - static_cast<int>(timer.elapsed());
        if (left <= 0 || !socket_->waitForBytesWritten(left)) {
            return false;
        }
    }
    return true;
}

// These two run while the process may have no descriptor left, when the undefined-behaviour
// sanitizer's check of an object's type would itself need descriptors and fail.
QD_NO_VPTR_CHECK void SingleApplication::resumeAccepting() {
    notifier_->setEnabled(true);
    acceptSecondaries();
}

QD_NO_VPTR_CHECK void SingleApplication::acceptSecondaries() {
    while (true) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors or memory: the connection stays queued; try again shortly.
                notifier_->setEnabled(false);
                acceptRetry_->start();
            }
            return;
        }
        auto* socket = new QLocalSocket(this);
        if (!socket->setSocketDescriptor(fd)) {
            ::close(fd);
            delete socket;
            continue;
        }
        serve(socket);
    }
}

void SingleApplication::serve(QLocalSocket* socket) {
    // Bounded: a new connection beyond the limit ends the oldest, so that connections that never
    // finish a frame cannot crowd out a secondary that is starting now.
    connections_.removeIf([](const QPointer<QLocalSocket>& held) { return held.isNull(); });
    while (connections_.size() >= kMaxConnections) {
        if (QLocalSocket* oldest = connections_.takeFirst()) {
            oldest->disconnect(this);
            oldest->abort();
            oldest->deleteLater();
        }
    }
    connections_.append(socket);

    const quint32 id = nextInstanceId_++;
    // Never more than one frame is buffered.
    socket->setReadBufferSize(5 + kMaxMessage);
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket, id] {
        while (socket->bytesAvailable() >= 5) {
            QDataStream in(socket->peek(5));
            quint8 type = 0;
            quint32 length = 0;
            in >> type >> length;
            if (length > kMaxMessage) {
                // Not one of ours: drop the connection unread.
                socket->disconnect(this);
                socket->abort();
                socket->deleteLater();
                return;
            }
            if (socket->bytesAvailable() < 5 + static_cast<qint64>(length)) {
                return;
            }
            socket->skip(5);
            const QByteArray payload = socket->read(length);
            if (type == static_cast<quint8>(FrameType::Started)) {
                emit instanceStarted();
            } else if (type == static_cast<quint8>(FrameType::Message)) {
                emit receivedMessage(id, payload);
            }
        }
    });
}
