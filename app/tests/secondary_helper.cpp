// A second start of the app, as main makes it: the single-instance check and the forwarding of
// a redirect argument. The key is the first argument; exit code 3 means it became the primary.
// TINDREL_TEST_RUNTIME_BASE stands for /run/user when it is set.
#include "apptest.h"
#include "secondaryinstance.h"
#include "tindrelapp.h"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const QString key = QString::fromLocal8Bit(argv[1]);
    if (qEnvironmentVariableIsSet("TINDREL_TEST_RUNTIME_BASE")) {
        SingleApplication::setSystemRuntimeBase(qEnvironmentVariable("TINDREL_TEST_RUNTIME_BASE"));
    }
    TindrelApp app(argc, argv, true,
                   SingleApplication::System | SingleApplication::SecondaryNotification |
                       SingleApplication::ExcludeAppVersion | SingleApplication::ExcludeAppPath,
                   1000, key);
    if (app.isPrimary()) {
        return 3;
    }
    QStringList arguments = QCoreApplication::arguments();
    arguments.removeAt(1);  // the key
    return runSecondaryInstance(app, arguments);
}
