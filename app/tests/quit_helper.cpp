// The app quitting while its extension runs, as the tray menu's "Quit Tindrel" makes it: starts
// the program in the first argument as the extension, waits until it has connected, prints its
// process id and leaves the event loop.
#include "platform_app/extensionprocess.h"

#include <QApplication>
#include <QTcpServer>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc < 2) {
        return 2;
    }
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0)) {
        return 2;
    }
    auto& extension = QD::Platform::ExtensionProcess::instance();
    QString error;
    if (!extension.start(QString::fromLocal8Bit(argv[1]),
                         {QStringLiteral("--port"), QString::number(server.serverPort())}, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 2;
    }
    if (!server.waitForNewConnection(20000)) {
        return 2;
    }
    std::printf("%lld\n", static_cast<long long>(extension.processId()));
    std::fflush(stdout);
    QTimer::singleShot(0, &app, &QCoreApplication::quit);
    return app.exec();
}
