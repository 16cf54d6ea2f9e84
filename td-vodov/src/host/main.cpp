// The extension's program: enters system-extension mode with the packet-tunnel provider and parks
// the main thread in the main queue. Start options come from the command line ("--port N");
// "--log-directory DIR" puts the log somewhere else than the built-in directory.
#include <memory>
#include <string>
#include <vector>

#include "platform/systemextension.h"
#include "qd/settings.h"
#include "qd/socket.h"
#include "tindrel/host/packettunnelprovider.h"

int main(int argc, char** argv) {
    QD::Socket::ignoreSigPipe();

    std::string logDirectory(QD::Settings::kLogDirectory);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--log-directory" && i + 1 < argc) {
            logDirectory = argv[++i];
        } else if (arg.rfind("--log-directory=", 0) == 0) {
            logDirectory = arg.substr(arg.find('=') + 1);
        } else {
            args.push_back(arg);
        }
    }

    QD::Platform::startSystemExtensionMode(args, [&logDirectory] {
        return std::make_unique<QD::PacketTunnelProvider>(logDirectory);
    });
    return QD::Platform::dispatchMain();
}
