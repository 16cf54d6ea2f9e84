// Bytes that a later instance of the app sends to the running one on its local socket, and the
// sign-in redirect argument that a later instance hands on. The running instance is a primary on
// the offscreen platform with a private runtime folder of its own; each input arrives on a new
// connection. The frames it reports are exactly those that a plain reading of the input finds
// (a type byte, a 32-bit big-endian length, the bytes), up to the first length above the limit,
// which ends the connection. The input, as an argument after the program's name, is handed on as
// a redirect exactly when it begins with the redirect prefix.
#include "secondaryinstance.h"
#include "singleapplication.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QStringList>

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

struct Frames {
    std::vector<QByteArray> messages;
    int started = 0;
};

Frames expectedFrames(const QByteArray& input) {
    Frames frames;
    qsizetype at = 0;
    while (input.size() - at >= 5) {
        const auto type = static_cast<std::uint8_t>(input[at]);
        const std::uint32_t length = static_cast<std::uint32_t>(static_cast<std::uint8_t>(input[at + 1])) << 24 |
                                     static_cast<std::uint32_t>(static_cast<std::uint8_t>(input[at + 2])) << 16 |
                                     static_cast<std::uint32_t>(static_cast<std::uint8_t>(input[at + 3])) << 8 |
                                     static_cast<std::uint32_t>(static_cast<std::uint8_t>(input[at + 4]));
        if (length > SingleApplication::kMaxMessage || input.size() - at - 5 < static_cast<qsizetype>(length)) {
            break;
        }
        if (type == static_cast<std::uint8_t>(SingleApplication::FrameType::Started)) {
            ++frames.started;
        } else if (type == static_cast<std::uint8_t>(SingleApplication::FrameType::Message)) {
            frames.messages.push_back(input.mid(at + 5, length));
        }
        at += 5 + static_cast<qsizetype>(length);
    }
    return frames;
}

struct Primary {
    Primary() {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        char made[] = "/tmp/singleinstance-fuzz-XXXXXX";
        if (::mkdtemp(made) == nullptr) {
            std::abort();
        }
        folder = QString::fromLocal8Bit(made);
        qputenv("XDG_RUNTIME_DIR", made);
        app = std::make_unique<SingleApplication>(argc, argv, false, SingleApplication::User, 1000,
                                                  QStringLiteral("fuzz"));
        if (!app->isPrimary() || app->serverName().isEmpty()) {
            std::fprintf(stderr, "No primary instance with a socket\n");
            std::exit(1);
        }
        QObject::connect(app.get(), &SingleApplication::instanceStarted, [this] { ++got.started; });
        QObject::connect(app.get(), &SingleApplication::receivedMessage,
                         [this](quint32, const QByteArray& message) { got.messages.push_back(message); });
    }
    ~Primary() {
        app.reset();
        QDir(folder).removeRecursively();
    }

    QString folder;
    int argc = 1;
    char name[8] = "fuzz";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<SingleApplication> app;
    Frames got;
};

void frames(Primary& primary, const QByteArray& input) {
    const Frames expected = expectedFrames(input);
    primary.got = Frames{};
    QLocalSocket socket;
    socket.connectToServer(primary.app->serverName());
    if (!socket.waitForConnected(5000)) {
        __builtin_trap();
    }
    socket.write(input);
    QElapsedTimer timer;
    timer.start();
    while ((primary.got.messages.size() < expected.messages.size() || primary.got.started < expected.started) &&
           timer.elapsed() < 10000) {
        if (socket.state() == QLocalSocket::ConnectedState) {
            socket.waitForBytesWritten(1);
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    // What else the connection still holds is read now, before it ends.
    if (socket.state() == QLocalSocket::ConnectedState) {
        socket.waitForBytesWritten(100);
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    if (primary.got.messages != expected.messages || primary.got.started != expected.started) {
        __builtin_trap();
    }
    socket.abort();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
}

void redirect(const QByteArray& input) {
    const QString argument = QString::fromUtf8(input);
    const auto handed = ssoRedirectArgument({QStringLiteral("Tindrel"), argument});
    if (handed.has_value() != argument.startsWith(QLatin1String(kSSORedirectPrefix)) ||
        (handed && *handed != argument.toUtf8())) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Primary primary;
    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    frames(primary, input);
    redirect(input);
    return 0;
}
