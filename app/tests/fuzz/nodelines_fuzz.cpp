// Lines from the node on the control channel, as the app's end reads them: over the loopback
// connection that the app accepts only from the extension process it started. The extension here
// is a child that only holds the harness's end of the connection; the harness writes the input
// and then a closing command of its own, and waits until the app has handled that one or has
// ended the link. Lines that name a log file are left out: the app opens and tails the file that
// such a line names, which a fuzz run must not do. Desktop requests to open a web address go to
// the offscreen platform, which opens nothing.
#include "nodeprocess.h"

#include "platform_app/extensionprocess.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

constexpr char kEnd[] = "fuzz_end";

void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

struct App {
    App() {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qInstallMessageHandler(quiet);
        app = std::make_unique<QGuiApplication>(argc, argv);
        NodeProcess::Config config{
            QStringLiteral("fuzz.extension"),
            QStringLiteral("/bin/sleep"),
            QUrl(QStringLiteral("https://example.invalid/")),
            [](const QNetworkProxyQuery&) { return QList<QNetworkProxy>{}; },
            [] { return std::chrono::steady_clock::now(); },
        };
        node = std::make_unique<NodeProcess>(config, nullptr);
        QObject::connect(node.get(), &NodeProcess::receivedCommand, [this](const QString& command, const QJsonObject&) {
            if (command == QLatin1String(kEnd)) {
                ended = true;
            }
        });
    }
    ~App() {
        QD::Platform::ExtensionProcess::instance().stop();
        closeLink();
    }

    // A connection that the app takes for the extension's: the socket is made before the child
    // starts, so that the child holds it too.
    bool openLink() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        QString error;
        if (fd < 0 || !QD::Platform::ExtensionProcess::instance().start(QStringLiteral("/bin/sleep"),
                                                                       {QStringLiteral("3600")}, &error)) {
            return false;
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(node->port());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
            return false;
        }
        QElapsedTimer timer;
        timer.start();
        while (!node->connected() && timer.elapsed() < 10000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        return node->connected();
    }
    void closeLink() {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }

    int argc = 1;
    char name[8] = "fuzz";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QGuiApplication> app;
    std::unique_ptr<NodeProcess> node;
    int fd = -1;
    bool ended = false;
};

bool namesLogFile(const QByteArray& input) {
    for (const QByteArray& line : input.split('\n')) {
        const QJsonObject message = QJsonDocument::fromJson(line).object();
        if (message.value(QLatin1String("cmd")).toString() == QLatin1String("log_filename")) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static App app;
    QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    if (namesLogFile(input)) {
        return 0;
    }
    if (!app.node->connected()) {
        app.closeLink();
        if (!app.openLink()) {
            std::fprintf(stderr, "The app did not take the connection\n");
            std::exit(1);
        }
    }
    input.append(QByteArray("\n{\"cmd\":\"") + kEnd + "\",\"args\":{}}\n");
    app.ended = false;
    for (qsizetype at = 0; at < input.size();) {
        const ssize_t n = ::send(app.fd, input.constData() + at, static_cast<std::size_t>(input.size() - at), MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        at += n;
    }
    QElapsedTimer timer;
    timer.start();
    while (!app.ended && app.node->connected() && timer.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    // The closing command is handled unless the input ended the link (a critical error).
    if (!app.ended && app.node->connected()) {
        __builtin_trap();
    }
    return 0;
}
