#pragma once

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <vector>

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
    // Laid out as the system lays out the users' runtime folders (runtimeBase).
    const QString runtime = QStringLiteral("run-user/%1").arg(::geteuid());
    set("XDG_RUNTIME_DIR", runtime);
    QFile::setPermissions(root.filePath(runtime), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                          QFileDevice::ExeOwner);
    set("TMPDIR", QStringLiteral("tmp"));
    set("HOME", QStringLiteral("home"));
    return root;
}

// The folder that holds the test's runtime folder (XDG_RUNTIME_DIR) under the user id, as
// /run/user does.
inline QString runtimeBase() {
    return isolateFolders().filePath(QStringLiteral("run-user"));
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

// While it lives, the process has no file descriptor left: the limit is lowered to a few above
// what is open and the rest are taken. The limit and the descriptors come back at its end.
class DescriptorExhaustion {
public:
    DescriptorExhaustion() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        base_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        const auto open = static_cast<rlim_t>(
            QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::System | QDir::NoDotAndDotDot).size());
        rlimit low = saved_;
        low.rlim_cur = std::min(saved_.rlim_cur, open + 16);
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = ::dup(base_)) >= 0;) {
            taken_.push_back(fd);
        }
        error_ = errno;
    }
    ~DescriptorExhaustion() {
        for (int fd : taken_) {
            ::close(fd);
        }
        ::close(base_);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    DescriptorExhaustion(const DescriptorExhaustion&) = delete;
    DescriptorExhaustion& operator=(const DescriptorExhaustion&) = delete;

    // Whether the last descriptor was refused for the limit (EMFILE), as it must be.
    bool exhausted() const { return base_ >= 0 && error_ == EMFILE; }

private:
    rlimit saved_ {};
    int base_ = -1;
    int error_ = 0;
    std::vector<int> taken_;
};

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
