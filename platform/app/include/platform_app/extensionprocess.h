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
    // Ends the child: asks it to end at once and kills it when it has not ended within 3 s.
    // Returns at once; the ending child is no longer reported.
    void stop();
    // Ends every child that still runs (the current one and those still ending) the same way,
    // and waits for them: when the app quits, nothing is left to kill them later.
    void stopAllAndWait();
    // The child's process id while it runs, else 0.
    qint64 processId() const;
    // Whether a loopback TCP connection to our port localPort from peerPort belongs to the
    // running child (or a process it started).
    bool ownsConnection(quint16 peerPort, quint16 localPort) const;

signals:
    // The running child ended by itself: its exit code, whether it crashed (ended by a signal),
    // and the last non-empty line it wrote to its standard error (control characters made
    // spaces, cut to 1000 bytes), empty when it wrote none.
    void finished(int exitCode, bool crashed, QString lastLine);

private:
    ExtensionProcess();
    void takeOutput(const QByteArray& data);
    void takeLine(const QByteArray& line);

    QPointer<QProcess> process_;
    QByteArray partialLine_;
    QString lastLine_;
};

// Whether the loopback TCP connection 127.0.0.1:peerPort -> 127.0.0.1:localPort is held by one
// of the processes' descriptors: the socket's inode from the kernel's TCP table, looked up among
// /proc/<pid>/fd of the process and its descendants. A process whose descriptors are hidden from
// this user (it gained capabilities from its program file) counts when it runs as this user and
// the socket was opened by this user.
bool connectionBelongsToProcess(quint16 peerPort, quint16 localPort, qint64 pid);

}  // namespace QD::Platform
