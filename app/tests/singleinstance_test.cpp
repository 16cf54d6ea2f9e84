#include "apptest.h"

#include "secondaryinstance.h"
#include "tindrelapp.h"

#include <QFileOpenEvent>
#include <QProcess>
#include <QSignalSpy>

namespace {
// Keys of this process only: test runs of other checkouts on the machine have their own.
QString key(const char* name) {
    return QStringLiteral("%1-%2").arg(QLatin1String(name)).arg(QCoreApplication::applicationPid());
}
}

class SingleInstanceTest : public QObject {
    Q_OBJECT

    TindrelApp& app() { return *static_cast<TindrelApp*>(QCoreApplication::instance()); }

    static int startSecondary(const QString& key, const QStringList& arguments) {
        QProcess process;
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
            QTest::qWait(200);
            QCOMPARE(received.size(), 0);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, 5000);
            QVERIFY(received[0][0].toUInt() > 0);
            QCOMPARE(received[0][1].toByteArray(), message);
        }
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
