/*
 * Checks Settings against real ini stores and a real autostart file, all inside folders that the
 * test redirects. A test seeds the user and system scopes, then builds a Settings, reads it back
 * and compares the stores, the change signals or the autostart file with what it expects. The
 * stores and the autostart file outlive each test function, so both are emptied before the next
 * one starts. Seeding comes before construction throughout, so no test relies on a living Settings
 * noticing outside changes.
 */
#include "apptest.h"

#include "appconfig.h"
#include "platform_app/desktopintegration.h"
#include "settings.h"

#include <QFile>
#include <QSettings>
#include <QSignalSpy>

class SettingsTest : public QObject {
    Q_OBJECT

    static QSettings store(QSettings::Scope scope) {
        // QSettings can't be copied or moved; the braced return builds it directly in the caller.
        // A user-scope store also falls back to the system scope for keys it lacks, while a
        // system-scope store never looks at the user's.
        return {QSettings::IniFormat, scope, QStringLiteral("Quendal Inc."), QStringLiteral("Tindrel")};
    }

    // Adds to what the scope already holds; keys not in the map keep their values.
    static void write(QSettings::Scope scope, const QVariantMap& values) {
        QSettings settings(QSettings::IniFormat, scope, QStringLiteral("Quendal Inc."), QStringLiteral("Tindrel"));
        for (auto it = values.cbegin(); it != values.cend(); ++it) {
            settings.setValue(it.key(), it.value());
        }
        // Puts the values in the ini file before returning, which the file existence checks in
        // storesLiveInTheXdgFolders need.
        settings.sync();
    }

    QString agentPath() const { return AppTest::isolateFolders().filePath(QStringLiteral("agents/tindrel.desktop")); }

    // The default directory lies inside a bundle, so launchAgent can expect
    // "/Applications/Tindrel.app" in the arguments.
    Settings::Options options(const QString& applicationDir = QStringLiteral("/Applications/Tindrel.app/Contents/MacOS")) {
        return {agentPath(), applicationDir};
    }

private slots:
    // Qt Test runs this before every test function and every data row. clear() empties only the
    // scope the store was opened with, hence the loop over both.
    void init() {
        for (auto scope : {QSettings::UserScope, QSettings::SystemScope}) {
            QSettings settings(QSettings::IniFormat, scope, QStringLiteral("Quendal Inc."), QStringLiteral("Tindrel"));
            settings.clear();
            settings.sync();
        }
        QFile::remove(agentPath());
    }

    void storesLiveInTheXdgFolders() {
        write(QSettings::UserScope, {{QStringLiteral("ssoTenant"), QStringLiteral("acme")}});
        write(QSettings::SystemScope, {{QStringLiteral("ssoTenantRO"), true}});
        const QString user = QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME")) + QStringLiteral("/Quendal Inc./Tindrel.ini");
        // XDG_CONFIG_DIRS may be a colon-separated list in general; here it has to name a single
        // folder, because it is used as a path prefix.
        const QString system = QString::fromLocal8Bit(qgetenv("XDG_CONFIG_DIRS")) + QStringLiteral("/Quendal Inc./Tindrel.ini");
        QVERIFY2(QFile::exists(user), qPrintable(user));
        QVERIFY2(QFile::exists(system), qPrintable(system));
    }

    void defaults() {
        Settings settings(options(), nullptr);
        // A version bump has to change this literal as well.
        QCOMPARE(settings.version(), QStringLiteral("1.11.1"));
        QCOMPARE(settings.useBlackSysTrayIcon(), false);
        QVERIFY(settings.fido2AuthAllowed());
        QVERIFY(settings.mobileAppAuthAllowed());
        QVERIFY(settings.ssoAuthAllowed());
        QVERIFY(!settings.ssoTenantRO());
        QCOMPARE(settings.ssoTenant(), QString());
        QVERIFY(!settings.disconnectScreenLock());
        QVERIFY(!settings.autoLaunch());
    }

    // An invalid QVariant means the key is left unset in that scope. The first row shows that the
    // system value wins even when it is the more permissive one. The last row covers a value held
    // as text, where "false" must not count as true merely for being non-empty.
    void policyPrefersTheSystemScope_data() {
        QTest::addColumn<QVariant>("user");
        QTest::addColumn<QVariant>("system");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("user false, system true") << QVariant(false) << QVariant(true) << true;
        QTest::newRow("user true, system false") << QVariant(true) << QVariant(false) << false;
        QTest::newRow("user false only") << QVariant(false) << QVariant() << false;
        QTest::newRow("system false only") << QVariant() << QVariant(false) << false;
        QTest::newRow("text in the system scope") << QVariant() << QVariant(QStringLiteral("false")) << false;
    }

    void policyPrefersTheSystemScope() {
        QFETCH(QVariant, user);
        QFETCH(QVariant, system);
        QFETCH(bool, allowed);
        // Each name serves both as the key in the store and as the Qt property read below.
        for (const char* key : {"fido2AuthAllowed", "mobileAppAuthAllowed", "ssoAuthAllowed"}) {
            // Qt Test calls init only once per row, so this clears the previous key's values and
            // leaves one policy set at a time.
            init();
            if (user.isValid()) {
                write(QSettings::UserScope, {{QLatin1String(key), user}});
            }
            if (system.isValid()) {
                write(QSettings::SystemScope, {{QLatin1String(key), system}});
            }
            Settings settings(options(), nullptr);
            // property() yields an invalid variant for an unknown name, which reads as false; the
            // row expecting true is what catches a misspelled or missing property.
            const bool value = settings.property(key).toBool();
            QVERIFY2(value == allowed, key);
        }
    }

    void lockedTenantComesFromTheSystem() {
        write(QSettings::SystemScope, {{QStringLiteral("ssoTenantRO"), true}, {QStringLiteral("ssoTenant"), QStringLiteral("corp")}});
        write(QSettings::UserScope, {{QStringLiteral("ssoTenant"), QStringLiteral("mine")}});
        Settings settings(options(), nullptr);
        QVERIFY(settings.ssoTenantRO());
        QCOMPARE(settings.ssoTenant(), QStringLiteral("corp"));
        QSignalSpy changed(&settings, &Settings::ssoTenantChanged);
        settings.setSSOTenant(QStringLiteral("other"));
        // With the lock on, the setter is silent: no signal, "corp" still in effect, and "mine"
        // untouched in the user's store.
        QCOMPARE(changed.size(), 0);
        QCOMPARE(settings.ssoTenant(), QStringLiteral("corp"));
        QCOMPARE(store(QSettings::UserScope).value(QStringLiteral("ssoTenant")).toString(), QStringLiteral("mine"));
    }

    // The lock alone blocks changes, even when the system names no tenant: "mine" stays in effect
    // and "other" is refused.
    void lockedTenantWithoutSystemValueUsesTheUsersLast() {
        write(QSettings::SystemScope, {{QStringLiteral("ssoTenantRO"), true}});
        write(QSettings::UserScope, {{QStringLiteral("ssoTenant"), QStringLiteral("mine")}});
        Settings settings(options(), nullptr);
        QCOMPARE(settings.ssoTenant(), QStringLiteral("mine"));
        settings.setSSOTenant(QStringLiteral("other"));
        QCOMPARE(settings.ssoTenant(), QStringLiteral("mine"));
    }

    void userValuesAreStored() {
        {
            // A system tenant is not used unless the tenant is locked.
            write(QSettings::SystemScope, {{QStringLiteral("ssoTenant"), QStringLiteral("corp")}});
            Settings settings(options(), nullptr);
            QCOMPARE(settings.ssoTenant(), QString());
            QSignalSpy tenant(&settings, &Settings::ssoTenantChanged);
            QSignalSpy lock(&settings, &Settings::disconnectScreenLockChanged);
            settings.setSSOTenant(QStringLiteral("acme"));
            settings.setSSOTenant(QStringLiteral("acme"));
            settings.setDisconnectScreenLock(true);
            settings.setDisconnectScreenLock(true);
            // Setting the same value again still signals, so two calls give two signals.
            QCOMPARE(tenant.size(), 2);
            QCOMPARE(lock.size(), 2);
        }
        // The first Settings is gone by now, so these values can only have come from storage.
        Settings again(options(), nullptr);
        QCOMPARE(again.ssoTenant(), QStringLiteral("acme"));
        QVERIFY(again.disconnectScreenLock());
        // The system scope has no fallback to the user's, so an invalid value proves that the
        // setter wrote nothing there.
        QCOMPARE(store(QSettings::SystemScope).value(QStringLiteral("disconnectScreenLock")), QVariant());
    }

    void launchAgent() {
        Settings settings(options(), nullptr);
        QSignalSpy changed(&settings, &Settings::autoLaunchChanged);
        settings.setAutoLaunch(true);
        settings.setAutoLaunch(true);
        QCOMPARE(changed.size(), 2);
        QVERIFY(settings.autoLaunch());
        const auto agent = QD::Platform::readLaunchAgent(agentPath());
        QCOMPARE(agent.label, QString::fromLatin1(AppConfig::kAppId));
        // The arguments read back are the "open" command with the bundle, whereas the Exec line
        // checked below names the running test program.
        QCOMPARE(agent.programArguments, (QStringList{QStringLiteral("open"), QStringLiteral("/Applications/Tindrel.app"),
                                                      QStringLiteral("--args"), QStringLiteral("-noshow")}));
        QCOMPARE(agent.processType, QStringLiteral("Interactive"));
        QVERIFY(agent.runAtLoad);
        QVERIFY(!agent.keepAlive);
        // The desktop starts this program with "-noshow".
        QFile file(agentPath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(file.readAll());
        QVERIFY(text.startsWith(QStringLiteral("[Desktop Entry]\n")));
        // The newlines on both sides make this match a whole line, not part of a longer one.
        QVERIFY(text.contains(QStringLiteral("\nExec=\"%1\" \"-noshow\"\n").arg(QCoreApplication::applicationFilePath())));
        // Listed as the app's desktop entry lists it.
        QVERIFY(text.contains(QStringLiteral("\nName=Tindrel\n")));
        QVERIFY(text.contains(QStringLiteral("\nIcon=%1\n").arg(QString::fromLatin1(AppConfig::kAppId))));

        // A new object has to find the setting through the file at the same path.
        Settings reread(options(), nullptr);
        QVERIFY(reread.autoLaunch());
        settings.setAutoLaunch(false);
        QVERIFY(!QFile::exists(agentPath()));
        settings.setAutoLaunch(false);
        // Two calls with true and two with false make four, so turning it off signals even when
        // the file is already gone.
        QCOMPARE(changed.size(), 4);
        QCOMPARE(changed.last().first().toBool(), false);
    }

    void bundlePath_data() {
        QTest::addColumn<QString>("directory");
        QTest::addColumn<QString>("bundle");
        QTest::newRow("bundle") << "/Applications/Tindrel.app/Contents/MacOS" << "/Applications/Tindrel.app";
        // The cut comes after the last ".app/"; cutting at the first would give "/a.app".
        QTest::newRow("last .app/") << "/a.app/b/Tindrel.app/Contents/MacOS" << "/a.app/b/Tindrel.app";
        QTest::newRow("no bundle") << "/usr/local/bin" << "/usr/local/bin";
        // There is no ".app/" here, so the directory comes back whole, as in the row without a
        // bundle.
        QTest::newRow("ends in .app") << "/opt/Tindrel.app" << "/opt/Tindrel.app";
    }

    void bundlePath() {
        QFETCH(QString, directory);
        QFETCH(QString, bundle);
        QCOMPARE(Settings::bundlePath(directory), bundle);
        Settings settings(options(directory), nullptr);
        settings.setAutoLaunch(true);
        // Index 1 follows "open". value() gives an empty string if the list is too short, so a
        // missing agent fails the comparison instead of crashing.
        QCOMPARE(QD::Platform::readLaunchAgent(agentPath()).programArguments.value(1), bundle);
    }

    // The other tests pass their own path under "agents"; this one checks only the default path
    // and writes no file.
    void defaultAgentPathIsTheAutostartFolder() {
        QCOMPARE(Settings::defaultOptions().launchAgentPath,
                 QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME")) + QStringLiteral("/autostart/") +
                     QString::fromLatin1(AppConfig::kAppId) + QStringLiteral(".desktop"));
    }
};

// The class uses Q_OBJECT inside a .cpp, so its moc output has to be included below, after the
// full declaration.
TINDREL_TEST_MAIN(SettingsTest)
#include "settings_test.moc"
