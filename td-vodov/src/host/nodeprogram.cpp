/*
 * Starts the node program: it takes the log directory out of the command line, passes the other
 * arguments to system-extension mode with a provider factory, and then hands the thread to the
 * platform's main dispatch.
 */
#include "tindrel/host/nodeprogram.h"

#include <utility>
#include <vector>

#include "platform/systemextension.h"
#include "qd/settings.h"
#include "qd/socket.h"

namespace QD {

int runNodeProgram(int argc, char** argv, NodeProviderFactory makeProvider) {
    Socket::ignoreSigPipe();

    std::string logDirectory(Settings::kLogDirectory);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // As the last word, without a directory after it, the option fails this test and stays
        // among args.
        if (arg == "--log-directory" && i + 1 < argc) {
            logDirectory = argv[++i];
        } else if (arg.rfind("--log-directory=", 0) == 0) {
            logDirectory = arg.substr(arg.find('=') + 1);
        } else {
            args.push_back(arg);
        }
    }

    Platform::startSystemExtensionMode(args, [logDirectory, makeProvider = std::move(makeProvider)] {
        return makeProvider(logDirectory);
    });
    return Platform::dispatchMain();
}

}  // namespace QD
