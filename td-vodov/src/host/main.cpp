// The extension's program: enters system-extension mode with the packet-tunnel provider and parks
// the main thread in the main queue. Start options come from the command line ("--port N");
// "--log-directory DIR" puts the log somewhere else than the built-in directory.
#include <memory>
#include <string>

#include "tindrel/host/nodeprogram.h"
#include "tindrel/host/packettunnelprovider.h"

int main(int argc, char** argv) {
    return QD::runNodeProgram(argc, argv, [](const std::string& logDirectory) {
        return std::make_unique<QD::PacketTunnelProvider>(logDirectory);
    });
}
