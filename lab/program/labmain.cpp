// The lab's node program, td-vodov-lab: the node program of td-vodov built from the same
// libraries, whose provider looks for orchestrators under the lab's DNS domain, trusts the lab's
// lighthouse key, keeps its tunnel inside the lab's networks (TINDREL_LAB_ALLOWED_PREFIXES) and
// records its tunnel settings (LabTunnelProvider). Started as the app starts td-vodov: "--port N"
// and "--log-directory DIR".
//
// Inside the lab's namespaces the lab's DNS server is the system's. On a desktop, where the node
// runs beside everything else the user runs, the main job installs the program for one run with a
// resolver configuration of the lab's own beside it ("<program>.resolv.conf"); that file, never
// the environment, names the node's DNS server, since the installed program carries a capability.
// A test of the desktop keeps the node's log with its own in TINDREL_LAB_LOG_DIRECTORY (the app
// names no log directory on the command line); the log refuses a folder that others can change.
//
// The soak's build of it (td-vodov-lab-soak) divides the limits of the peers' timers by
// TINDREL_LAB_SILENCE_DIVISOR, so that silences that start a handshake again come within minutes;
// "--timer-limits" prints the limits it runs with as one JSON object and exits.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "labtunnelprovider.h"
#include "qd/eventloop.h"
#include "tindrel/host/nodeprogram.h"

namespace {

// An absolute path from the environment, or nothing; a relative one is refused with a message.
bool absolutePath(const char* name, const char*& value) {
    value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        value = nullptr;
        return true;
    }
    if (*value != '/') {
        std::fprintf(stderr, "%s must be an absolute path\n", name);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const QD::Peer::TimerLimits limits = QD::Peer::TimerLimits().shortenedBy(TINDREL_LAB_SILENCE_DIVISOR);
    if (argc == 2 && std::strcmp(argv[1], "--timer-limits") == 0) {
        const nlohmann::json shown = {
            {"divisor", TINDREL_LAB_SILENCE_DIVISOR},
            {"client_restart_silence", limits.client_restart_silence},
            {"client_remove_silence", limits.client_remove_silence},
            {"recent_data_age", limits.recent_data_age},
            {"orchestrator_remove_silence", limits.orchestrator_remove_silence},
            {"orchestrator_restart_silence", limits.orchestrator_restart_silence},
            {"direct_probing_age", limits.direct_probing_age},
            {"client_keep_alive_silence", limits.client_keep_alive_silence},
            {"orchestrator_keep_alive_silence", limits.orchestrator_keep_alive_silence},
        };
        std::cout << shown.dump() << std::endl;
        return 0;
    }
    const char* logDirectory = nullptr;
    if (!absolutePath("TINDREL_LAB_LOG_DIRECTORY", logDirectory)) {
        return 1;
    }
    std::optional<QD::Lab::LabNetworks> networks;
    try {
        networks.emplace(TINDREL_LAB_ALLOWED_PREFIXES);
        const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
        const int conf = QD::Lab::openResolvConfBeside(self.string());
        if (conf >= 0) {
            QD::EventLoop::instance().asyncDNS().setResolvConf("/proc/self/fd/" + std::to_string(conf));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    // Before the command line's own, which comes later and wins.
    std::vector<char*> arguments(argv, argv + argc);
    std::string logOption;
    if (logDirectory != nullptr) {
        logOption = std::string("--log-directory=") + logDirectory;
        arguments.insert(arguments.begin() + 1, logOption.data());
    }
    arguments.push_back(nullptr);
    return QD::runNodeProgram(static_cast<int>(arguments.size()) - 1, arguments.data(),
                              [&limits, &networks](const std::string& directory) {
                                  return std::make_unique<QD::Lab::LabTunnelProvider>(
                                      directory, TINDREL_LAB_ORCHESTRATOR_DOMAIN, TINDREL_LAB_LIGHTHOUSE_KEY,
                                      *networks, limits);
                              });
}
