#pragma once

#include <QApplication>
#include <QByteArray>
#include <QList>
#include <QLockFile>
#include <QPointer>

#include <memory>

class QLocalSocket;
class QSocketNotifier;
class QTimer;

// One running instance of the app. The first process to start becomes the primary instance and
// listens on a local socket; later processes are secondary instances: they tell the primary that
// they started and may send it one message before they exit.
//
// The lock and the socket live in a folder that only the user may enter (privateFolder), so that
// no other user can take the primary's place or send it a message; each user therefore has an
// instance of their own. Without such a folder the process runs as a primary on its own, without
// the socket.
class SingleApplication : public QApplication {
    Q_OBJECT
public:
    enum Mode {
        User = 1 << 0,                   // one instance per user
        System = 1 << 1,                 // one instance for the whole machine (here: per user)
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

    // The folder of the lock and the socket, one that belongs to this user and is closed to
    // everyone else: the user's runtime folder (XDG_RUNTIME_DIR); without it, where the user's
    // sessions have theirs (/run/user/<uid>), so that a start from outside the session (sudo,
    // su, cron) finds the instance that runs in it; where the system keeps none, a folder of
    // this user's and this machine's in the home folder, made on first use. Every start of the
    // user's finds the same one. Empty when none of them is fit.
    static QString privateFolder();
    // Where the system keeps the users' runtime folders, "/run/user" (tests point it elsewhere).
    static void setSystemRuntimeBase(const QString& base);
    // The path of the primary's socket; empty without a private folder.
    QString serverName() const;
    // Connections from secondary instances that the primary holds now.
    int connectionCount() const { return static_cast<int>(connections_.size()); }

    // The message frame on the local socket: one type byte, a 32-bit big-endian length, the bytes.
    enum class FrameType : quint8 { Started = 1, Message = 2 };
    static constexpr qint64 kMaxMessage = 64 * 1024;
    // The most connections the primary holds at once; a further one ends the oldest.
    static constexpr int kMaxConnections = 8;

signals:
    void instanceStarted();
    void receivedMessage(quint32 instanceId, QByteArray message);

private:
    void becomePrimary();
    bool listen();
    bool connectToPrimary(int timeoutMs);
    void acceptSecondaries();
    void resumeAccepting();
    void serve(QLocalSocket* socket);

    QString key_;
    QString folder_;
    Options options_;
    bool primary_ = false;
    quint32 instanceId_ = 0;
    quint32 nextInstanceId_ = 1;
    std::unique_ptr<QLockFile> lock_;
    int listenFd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    QTimer* acceptRetry_ = nullptr;
    QList<QPointer<QLocalSocket>> connections_;
    QLocalSocket* socket_ = nullptr;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(SingleApplication::Options)
