#include "singleapplication.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QDir>
#include <QElapsedTimer>
#include <QLocalSocket>

namespace {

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
        if (!options.testFlag(System)) {
            seed += '|' + qgetenv("USER");
        }
        key_ = QString::fromLatin1(
            QCryptographicHash::hash(seed, QCryptographicHash::Sha256).toHex().left(24));
    } else {
        key_ = key;
    }

    lock_ = std::make_unique<QLockFile>(QDir::temp().filePath(key_ + QLatin1String(".lock")));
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
    if (server_) {
        server_->close();
    }
}

QString SingleApplication::serverName() const {
    return QDir::temp().filePath(key_ + QLatin1String(".socket"));
}

void SingleApplication::becomePrimary() {
    primary_ = true;
    QLocalServer::removeServer(serverName());
    server_ = new QLocalServer(this);
    server_->setSocketOptions(options_.testFlag(System) ? QLocalServer::WorldAccessOption
                                                         : QLocalServer::UserAccessOption);
    server_->listen(serverName());
    connect(server_, &QLocalServer::newConnection, this, &SingleApplication::acceptSecondary);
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

void SingleApplication::acceptSecondary() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        const quint32 id = nextInstanceId_++;
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QLocalSocket::readyRead, this, [this, socket, id, buffer] {
            buffer->append(socket->readAll());
            while (buffer->size() >= 5) {
                QDataStream in(*buffer);
                quint8 type = 0;
                quint32 length = 0;
                in >> type >> length;
                if (length > kMaxMessage) {
                    // Not one of ours: drop the connection unread.
                    buffer->clear();
                    socket->abort();
                    return;
                }
                if (buffer->size() < 5 + static_cast<qint64>(length)) {
                    return;
                }
                const QByteArray payload = buffer->mid(5, length);
                buffer->remove(0, 5 + length);
                if (type == static_cast<quint8>(FrameType::Started)) {
                    emit instanceStarted();
                } else if (type == static_cast<quint8>(FrameType::Message)) {
                    emit receivedMessage(id, payload);
                }
            }
        });
    }
}
