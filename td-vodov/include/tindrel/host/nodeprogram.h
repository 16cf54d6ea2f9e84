#pragma once

#include <functional>
#include <memory>
#include <string>

#include "tindrel/host/packettunnelprovider.h"

namespace QD {

// Makes the program's packet-tunnel provider, logging into `logDirectory`.
using NodeProviderFactory = std::function<std::unique_ptr<PacketTunnelProvider>(const std::string& logDirectory)>;

// The body of a node program's main: ignores SIGPIPE, takes "--log-directory DIR" (or
// "--log-directory=DIR") off the command line, the built-in log directory when it is absent,
// enters system-extension mode with the other arguments as the start options and the provider that
// `makeProvider` makes, and parks the main thread in the main queue. Returns the exit status.
int runNodeProgram(int argc, char** argv, NodeProviderFactory makeProvider);

}  // namespace QD
