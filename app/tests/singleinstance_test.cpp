#include "apptest.h"

#include "secondaryinstance.h"
#include "tindrelapp.h"

#include <QDataStream>
#include <QDir>
#include <QFileInfo>
#include <QFileOpenEvent>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

namespace {
// Keys of this process only: test runs of other checkouts on the machine have their own.
QString key(const char* name) {
    return QStringLiteral("%1-%2").arg(QLatin1String(name)).arg(QCoreApplication::applicationPid());
}

QByteArray frame(SingleApplication::FrameType type, const QByteArray& payload) {
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << static_cast<quint8>(type) << static_cast<quint32>(payload.size());
    return bytes + payload;
}
}

class SingleInstanceTest : public QObject {
    Q_OBJECT

    TindrelApp& app() { return *static_cast<TindrelApp*>(QCoreApplication::instance()); }

    static int startSecondary(const QString& key, const QStringList& arguments,
                              const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
        QProcess process;
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start(QStringLiteral(SECONDARY_HELPER), QStringList{key} + arguments);
        // The primary keeps serving meanwhile.
        if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 20000)) {
            process.kill();
            process.waitForFinished();
            return -100;
        }
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -200;
    }

private slots:
    void initTestCase() {
        QVERIFY(app().isPrimary());
    }

    void redirectIsForwarded_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("message");
        QTest::newRow("after -noshow") << QStringList{QStringLiteral("-noshow"), QStringLiteral("td-sso-authorized:///eyJhIjoxfQ==/")}
                                       << QByteArray("td-sso-authorized:///eyJhIjoxfQ==/");
        QTest::newRow("first of two") << QStringList{QStringLiteral("td-sso-authorized://first"), QStringLiteral("td-sso-authorized://second")}
                                      << QByteArray("td-sso-authorized://first");
        QTest::newRow("single slash") << QStringList{QStringLiteral("td-sso-authorized:/abc")} << QByteArray();
        QTest::newRow("no arguments") << QStringList{} << QByteArray();
    }

    void redirectIsForwarded() {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, message);
        QSignalSpy started(&app(), &SingleApplication::instanceStarted);
        QSignalSpy received(&app(), &SingleApplication::receivedMessage);
        QCOMPARE(startSecondary(key("tindrel-single-instance-test"), arguments), 0);
        QTRY_COMPARE_WITH_TIMEOUT(started.size(), 1, 5000);
        if (message.isEmpty()) {
            // A message would come in the same connection, right after the start: 200 ms of events
            // show it on an idle machine; load can only hide it, never fail a correct run.
            QTest::qWait(200);
            QCOMPARE(received.size(), 0);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, 5000);
            QVERIFY(received[0][0].toUInt() > 0);
            QCOMPARE(received[0][1].toByteArray(), message);
        }
    }

    // The lock and the socket sit in the user's runtime folder, which only the user may enter;
    // none of it is in the shared temporary folder.
    void lockAndSocketArePrivate() {
        const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
        QCOMPARE(SingleApplication::privateFolder(), runtime);
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(runtime).constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, 0700u);
        const QString name = key("tindrel-single-instance-test");
        QCOMPARE(app().serverName(), runtime + QLatin1Char('/') + name + QStringLiteral(".socket"));
        QVERIFY(QFileInfo::exists(app().serverName()));
        QVERIFY(QFileInfo::exists(runtime + QLatin1Char('/') + name + QStringLiteral(".lock")));
        QVERIFY(QDir::temp().entryList({name + QLatin1Char('*')}, QDir::AllEntries | QDir::System | QDir::Hidden).isEmpty());
    }

    // A runtime folder that others may enter is not used: a second start with it is a primary on
    // its own (in the private folder it falls back to), and leaves nothing there.
    void openRuntimeFolderIsNotUsed() {
        const QString open = AppTest::isolateFolders().filePath(QStringLiteral("open-runtime"));
        QVERIFY(QDir().mkpath(open));
        QCOMPARE(::chmod(QFile::encodeName(open).constData(), 0777), 0);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), open);
        environment.insert(QStringLiteral("TINDREL_TEST_RUNTIME_BASE"),
                           AppTest::isolateFolders().filePath(QStringLiteral("no-run-user")));
        QSignalSpy started(&app(), &SingleApplication::instanceStarted);
        QCOMPARE(startSecondary(key("tindrel-single-instance-test"), {}, environment), 3);
        QCOMPARE(started.size(), 0);
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(open).constData(), &info), 0);
        if ((info.st_mode & 077) != 0) {
            QVERIFY(QDir(open).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
        }
    }

    // Started without XDG_RUNTIME_DIR (from sudo, su or cron), a second start looks where the
    // user's session keeps its runtime folder, finds the running instance there and hands it the
    // redirect, rather than starting a second full instance.
    void startWithoutRuntimeVariableFindsTheSessionsInstance() {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        environment.insert(QStringLiteral("TINDREL_TEST_RUNTIME_BASE"), AppTest::runtimeBase());
        QSignalSpy started(&app(), &SingleApplication::instanceStarted);
        QSignalSpy received(&app(), &SingleApplication::receivedMessage);
        QCOMPARE(startSecondary(key("tindrel-single-instance-test"), {QStringLiteral("td-sso-authorized:///outside")},
                                environment), 0);
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, 5000);
        QCOMPARE(received[0][1].toByteArray(), QByteArray("td-sso-authorized:///outside"));
        QCOMPARE(started.size(), 1);
    }

    // Where the system keeps no runtime folder for the user either, the folder is a private one
    // in the home folder, the same for every start, not one in the temporary folder.
    void withoutAnyRuntimeFolderAPrivateHomeFolder() {
        const QString noBase = AppTest::isolateFolders().filePath(QStringLiteral("no-run-user"));
        const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
        qunsetenv("XDG_RUNTIME_DIR");
        SingleApplication::setSystemRuntimeBase(noBase);
        const QString first = SingleApplication::privateFolder();
        const QString second = SingleApplication::privateFolder();
        SingleApplication::setSystemRuntimeBase(QStringLiteral("/run/user"));
        qputenv("XDG_RUNTIME_DIR", saved);
        QVERIFY2(first.startsWith(QDir::homePath() + QLatin1Char('/')), qPrintable(first));
        QVERIFY(!first.startsWith(QDir::tempPath()));
        QCOMPARE(second, first);
        struct stat info {};
        QCOMPARE(::lstat(QFile::encodeName(first).constData(), &info), 0);
        QVERIFY(S_ISDIR(info.st_mode));
        QCOMPARE(info.st_mode & 0777, 0700u);
        QCOMPARE(info.st_uid, ::geteuid());
    }

    // Connections that never finish a frame are bounded: each new one beyond the limit ends the
    // oldest, and a secondary that starts meanwhile still gets its message through.
    void heldConnectionsAreBounded() {
        std::vector<std::unique_ptr<QLocalSocket>> holders;
        for (int i = 0; i < 40; ++i) {
            auto holder = std::make_unique<QLocalSocket>();
            holder->connectToServer(app().serverName());
            QVERIFY(holder->waitForConnected(1000));
            holder->write(frame(SingleApplication::FrameType::Message, QByteArray(60000, 'h')).left(30000));
            holder->flush();
            holders.push_back(std::move(holder));
            QTest::qWait(5);
        }
        QTRY_COMPARE_WITH_TIMEOUT(app().connectionCount(), SingleApplication::kMaxConnections, 5000);
        const auto closed = [&] {
            return std::count_if(holders.begin(), holders.end(), [](const auto& holder) {
                return holder->state() == QLocalSocket::UnconnectedState;
            });
        };
        QTRY_COMPARE_WITH_TIMEOUT(closed(), 40 - SingleApplication::kMaxConnections, 5000);
        // The newest are the ones kept.
        for (int i = 40 - SingleApplication::kMaxConnections; i < 40; ++i) {
            QCOMPARE(holders[i]->state(), QLocalSocket::ConnectedState);
        }

        QSignalSpy received(&app(), &SingleApplication::receivedMessage);
        QCOMPARE(startSecondary(key("tindrel-single-instance-test"), {QStringLiteral("td-sso-authorized:///bounded")}), 0);
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, 5000);
        QCOMPARE(received[0][1].toByteArray(), QByteArray("td-sso-authorized:///bounded"));
        QVERIFY(app().connectionCount() <= SingleApplication::kMaxConnections);
    }

    // With no descriptor left the primary cannot take a connection; it keeps listening and takes
    // it once descriptors are free again.
    void keepsListeningWithoutDescriptors() {
        QSignalSpy received(&app(), &SingleApplication::receivedMessage);
        // One taken as usual first.
        QLocalSocket first;
        first.connectToServer(app().serverName());
        QVERIFY(first.waitForConnected(1000));
        first.write(frame(SingleApplication::FrameType::Message, "td-sso-authorized:///first"));
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, 5000);
        received.clear();

        QLocalSocket client;
        client.connectToServer(app().serverName());
        QVERIFY(client.waitForConnected(1000));
        client.write(frame(SingleApplication::FrameType::Message, "td-sso-authorized:///late"));
        QVERIFY(client.waitForBytesWritten(1000));

        // Before the primary has taken it, the process runs out of descriptors.
        bool exhausted = false;
        {
            AppTest::DescriptorExhaustion exhaustion;
            exhausted = exhaustion.exhausted();
            // The primary tries to take the waiting connection in these events and cannot; a
            // message it took anyway would show within them (200 ms; load can only hide it).
            QTest::qWait(200);
        }
        QVERIFY(exhausted);
        QCOMPARE(received.size(), 0);

        QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, 5000);
        QCOMPARE(received[0][1].toByteArray(), QByteArray("td-sso-authorized:///late"));
        // And later secondaries are still heard.
        QCOMPARE(startSecondary(key("tindrel-single-instance-test"), {QStringLiteral("td-sso-authorized:///after")}), 0);
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), 2, 5000);
    }

    void otherKeyIsItsOwnPrimary() {
        QCOMPARE(startSecondary(key("tindrel-another-key"), {}), 3);
    }

    void redirectArgument() {
        QCOMPARE(ssoRedirectArgument({QStringLiteral("Tindrel"), QStringLiteral("td-sso-authorized://x")}),
                 std::optional<QByteArray>("td-sso-authorized://x"));
        // The program name is never taken.
        QCOMPARE(ssoRedirectArgument({QStringLiteral("td-sso-authorized://x")}), std::nullopt);
        QCOMPARE(ssoRedirectArgument({QStringLiteral("Tindrel"), QStringLiteral("TD-SSO-AUTHORIZED://x")}), std::nullopt);
    }

    void openedUrlArrivesAsAMessage() {
        QSignalSpy received(&app(), &SingleApplication::receivedMessage);
        QFileOpenEvent event(QUrl(QStringLiteral("td-sso-authorized:///e30= x/")));
        QCoreApplication::sendEvent(&app(), &event);
        QCOMPARE(received.size(), 1);
        QCOMPARE(received[0][0].toUInt(), 0u);
        QCOMPARE(received[0][1].toByteArray(), QByteArray("td-sso-authorized:///e30=%20x/"));
    }
};

int main(int argc, char** argv) {
    AppTest::prepareProcess();
    TindrelApp app(argc, argv, true,
                   SingleApplication::System | SingleApplication::SecondaryNotification |
                       SingleApplication::ExcludeAppVersion | SingleApplication::ExcludeAppPath,
                   1000, key("tindrel-single-instance-test"));
    SingleInstanceTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "singleinstance_test.moc"
