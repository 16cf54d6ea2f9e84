// The lab's node program, td-vodov-lab: the node program of td-vodov built from the same
// libraries, whose provider looks for orchestrators under the lab's DNS domain, trusts the lab's
// lighthouse test key and records its tunnel settings (LabTunnelProvider). Started as the app
// starts td-vodov: "--port N" and "--log-directory DIR".
#include <memory>
#include <string>
#include <vector>

#include "labtunnelprovider.h"
#include "platform/systemextension.h"
#include "qd/settings.h"
#include "qd/socket.h"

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
        return std::make_unique<QD::Lab::LabTunnelProvider>(logDirectory, TINDREL_LAB_ORCHESTRATOR_DOMAIN,
                                                            TINDREL_LAB_LIGHTHOUSE_KEY);
    });
    return QD::Platform::dispatchMain();
}
