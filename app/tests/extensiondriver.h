#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <optional>

// The test's side of the extension stand-in: the stand-in connects here and relays everything
// between this connection and the app's control channel.
class ExtensionDriver {
public:
    ExtensionDriver() {
        server_.listen(QHostAddress::LocalHost, 0);
        qputenv("TINDREL_TEST_DRIVER_PORT", QByteArray::number(server_.serverPort()));
    }

    // Waits until the stand-in has connected (bounded).
    bool waitConnected(int timeoutMs = 10000) {
        // The event loop keeps running meanwhile: the app starts the stand-in from it.
        if (!socket_ && !QTest::qWaitFor([this] { return server_.hasPendingConnections(); }, timeoutMs)) {
            return false;
        }
        if (!socket_) {
            socket_ = server_.nextPendingConnection();
        }
        return socket_ != nullptr;
    }

    void send(const QByteArray& bytes) {
        socket_->write(bytes);
        socket_->flush();
    }

    void sendCommand(const QString& command, const QJsonValue& args) {
        const QJsonObject object{{QStringLiteral("cmd"), command}, {QStringLiteral("args"), args}};
        send(QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n');
    }

    // The next line that the app wrote, with its line feed; empty after the timeout.
    QByteArray readLine(int timeoutMs = 10000) {
        QElapsedTimer timer;
        timer.start();
        while (socket_ && !socket_->canReadLine() && timer.elapsed() < timeoutMs) {
            if (socket_->state() != QAbstractSocket::ConnectedState && socket_->bytesAvailable() == 0) {
                break;
            }
            QTest::qWait(10);
        }
        if (!socket_ || !socket_->canReadLine()) {
            return {};
        }
        return socket_->readLine();
    }

    // Waits until the app's side has closed the channel (the stand-in then closes this end).
    bool waitClosed(int timeoutMs = 10000) {
        QElapsedTimer timer;
        timer.start();
        while (socket_ && socket_->state() == QAbstractSocket::ConnectedState && timer.elapsed() < timeoutMs) {
            QTest::qWait(10);
        }
        return !socket_ || socket_->state() != QAbstractSocket::ConnectedState;
    }

    // Nothing more arrives within the time. What the app would wrongly write it writes in the events
    // that the test's last step queued, within milliseconds: the callers' 50 to 200 ms show it on an
    // idle machine, and load can only hide such a line, never fail a correct run.
    bool quietFor(int ms) {
        QTest::qWait(ms);
        return !socket_ || socket_->bytesAvailable() == 0;
    }

    void close() {
        if (socket_) {
            socket_->disconnectFromHost();
        }
    }

    quint16 port() const { return server_.serverPort(); }

private:
    QTcpServer server_;
    QPointer<QTcpSocket> socket_;
};
