#pragma once

#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QStringList>

namespace QD::Platform {

// The running extension: the child process that the last tunnel start launched. A new start
// ends an earlier child first.
class ExtensionProcess : public QObject {
    Q_OBJECT
public:
    static ExtensionProcess& instance();

    // Starts the program with the arguments; false with the error text when it cannot run.
    bool start(const QString& program, const QStringList& arguments, QString* error);
    // Ends the child, politely first; bounded.
    void stop();
    // The child's process id while it runs, else 0.
    qint64 processId() const;
    // Whether a loopback TCP connection to our port localPort from peerPort belongs to the
    // running child (or a process it started).
    bool ownsConnection(quint16 peerPort, quint16 localPort) const;

signals:
    void finished(int exitCode);

private:
    ExtensionProcess() = default;
    QPointer<QProcess> process_;
};

// Whether the loopback TCP connection 127.0.0.1:peerPort -> 127.0.0.1:localPort is held by one
// of the processes' descriptors: the socket's inode from the kernel's TCP table, looked up among
// /proc/<pid>/fd of the process and its descendants.
bool connectionBelongsToProcess(quint16 peerPort, quint16 localPort, qint64 pid);

}  // namespace QD::Platform
