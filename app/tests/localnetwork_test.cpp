/*
 * Builds a process environment by hand for each row, passes it to LocalNetwork::fromEnvironment
 * and compares the program path and the tenant that come back. A value that is refused is expected
 * as an empty string, so a caller sees no difference between a refused variable and one that was
 * not set. Both values have columns of their own, which lets a row test one of them alone.
 */
#include "localnetwork.h"

#include <QTest>

// What the main job's environment may ask of the app: only a program that is named in full, and
// only a tenant that the tenant screen would accept.
class LocalNetworkTest : public QObject {
    Q_OBJECT

private slots:
    void takesOnlyFullPathsAndValidTenants_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("tenant");
        QTest::addColumn<QString>("expectedProgram");
        QTest::addColumn<QString>("expectedTenant");
        // The accepted path. The refused program rows vary it: one drops the folder, one goes
        // through a .. step and one doubles a slash.
        const QString lab = QStringLiteral("/usr/local/bin/td-vodov-lab");
        QTest::newRow("both") << lab << QStringLiteral("lab") << lab << QStringLiteral("lab");
        QTest::newRow("neither") << QString() << QString() << QString() << QString();
        QTest::newRow("dotted tenant") << QString() << QStringLiteral("a-1.b_2") << QString()
                                       << QStringLiteral("a-1.b_2");
        QTest::newRow("relative program") << QStringLiteral("td-vodov-lab") << QString() << QString() << QString();
        QTest::newRow("program through ..") << QStringLiteral("/usr/local/bin/../td-vodov-lab") << QString()
                                            << QString() << QString();
        QTest::newRow("program with //") << QStringLiteral("/usr//local/bin/td-vodov-lab") << QString() << QString()
                                         << QString();
        QTest::newRow("two dots") << QString() << QStringLiteral("lab..x") << QString() << QString();
        QTest::newRow("leading dot") << QString() << QStringLiteral(".lab") << QString() << QString();
        QTest::newRow("slash") << QString() << QStringLiteral("lab/x") << QString() << QString();
        QTest::newRow("space") << QString() << QStringLiteral("lab x") << QString() << QString();
    }

    void takesOnlyFullPathsAndValidTenants() {
        QFETCH(QString, program);
        QFETCH(QString, tenant);
        QFETCH(QString, expectedProgram);
        QFETCH(QString, expectedTenant);
        QProcessEnvironment environment;
        // An empty column leaves the variable out altogether, so the row "neither" stands for
        // variables that are not set, not for variables set to an empty text.
        if (!program.isEmpty()) {
            environment.insert(QStringLiteral("TINDREL_LAB_NODE_PROGRAM"), program);
        }
        if (!tenant.isEmpty()) {
            environment.insert(QStringLiteral("TINDREL_LAB_TENANT"), tenant);
        }
        const LocalNetwork network = LocalNetwork::fromEnvironment(environment);
        QCOMPARE(network.nodeProgram, expectedProgram);
        QCOMPARE(network.tenant, expectedTenant);
    }
};

QTEST_GUILESS_MAIN(LocalNetworkTest)
#include "localnetwork_test.moc"
