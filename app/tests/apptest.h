#pragma once

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstdlib>

namespace AppTest {

// Gives the test process folders of its own: settings (user and system scope), data, runtime and
// temporary files all live in one temporary folder that is removed at exit.
inline QTemporaryDir& isolateFolders() {
    static QTemporaryDir root(QDir::tempPath() + QLatin1String("/tindrel-app-test-XXXXXX"));
    const auto set = [](const char* name, const QString& sub) {
        const QString path = root.filePath(sub);
        QDir().mkpath(path);
        qputenv(name, path.toLocal8Bit());
    };
    set("XDG_CONFIG_HOME", QStringLiteral("config"));
    set("XDG_CONFIG_DIRS", QStringLiteral("system-config"));
    set("XDG_DATA_HOME", QStringLiteral("data"));
    set("XDG_CACHE_HOME", QStringLiteral("cache"));
    set("XDG_RUNTIME_DIR", QStringLiteral("runtime"));
    QFile::setPermissions(root.filePath(QStringLiteral("runtime")), QFileDevice::ReadOwner |
                          QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    set("TMPDIR", QStringLiteral("tmp"));
    set("HOME", QStringLiteral("home"));
    return root;
}

inline void prepareProcess() {
    std::signal(SIGPIPE, SIG_IGN);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // No proxy from the environment of the machine that runs the tests.
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
        qunsetenv(name);
    }
    isolateFolders();
}

inline void nameApplication() {
    QCoreApplication::setOrganizationName(QStringLiteral("Quendal Inc."));
    QCoreApplication::setOrganizationDomain(QStringLiteral("quendal.example"));
    QCoreApplication::setApplicationName(QStringLiteral("Tindrel"));
}

}  // namespace AppTest

// The main of the app's Qt tests: isolated folders, the app's names, then the test class.
#define TINDREL_TEST_MAIN(TestClass)                   \
    int main(int argc, char** argv) {                  \
        AppTest::prepareProcess();                     \
        QApplication app(argc, argv);                  \
        AppTest::nameApplication();                    \
        TestClass test;                                \
        QTEST_SET_MAIN_SOURCE_PATH                     \
        return QTest::qExec(&test, argc, argv);        \
    }
