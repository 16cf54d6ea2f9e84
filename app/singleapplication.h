#pragma once

#include <QApplication>
#include <QByteArray>
#include <QLockFile>
#include <QLocalServer>

#include <memory>

// One running instance of the app. The first process to start becomes the primary instance and
// listens on a local socket; later processes are secondary instances: they tell the primary that
// they started and may send it one message before they exit.
class SingleApplication : public QApplication {
    Q_OBJECT
public:
    enum Mode {
        User = 1 << 0,                   // one instance per user
        System = 1 << 1,                 // one instance for the whole machine
        SecondaryNotification = 1 << 2,  // the primary hears of every secondary start
        ExcludeAppVersion = 1 << 3,      // the version does not separate instances
        ExcludeAppPath = 1 << 4,         // the program's path does not separate instances
    };
    Q_DECLARE_FLAGS(Options, Mode)

    // With an empty key the key derives from the application name and the options.
    SingleApplication(int& argc, char** argv, bool allowSecondary, Options options, int timeoutMs,
                      const QString& key = QString());
    ~SingleApplication() override;

    bool isPrimary() const { return primary_; }
    bool isSecondary() const { return !primary_; }
    // The id that the primary gave this secondary instance (0 in the primary).
    quint32 instanceId() const { return instanceId_; }

    // From a secondary instance: sends the message to the primary; true when it was delivered
    // within the timeout.
    bool sendMessage(const QByteArray& message, int timeoutMs);

    // The message frame on the local socket: one type byte, a 32-bit big-endian length, the bytes.
    enum class FrameType : quint8 { Started = 1, Message = 2 };
    static constexpr qint64 kMaxMessage = 64 * 1024;

signals:
    void instanceStarted();
    void receivedMessage(quint32 instanceId, QByteArray message);

private:
    void becomePrimary();
    bool connectToPrimary(int timeoutMs);
    void acceptSecondary();
    QString serverName() const;

    QString key_;
    Options options_;
    bool primary_ = false;
    quint32 instanceId_ = 0;
    quint32 nextInstanceId_ = 1;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer* server_ = nullptr;
    class QLocalSocket* socket_ = nullptr;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(SingleApplication::Options)
