// The lab's node program, td-vodov-lab: the node program of td-vodov built from the same
// libraries, whose provider looks for orchestrators under the lab's DNS domain, trusts the lab's
// lighthouse key and records its tunnel settings (LabTunnelProvider). Started as the app starts
// td-vodov: "--port N" and "--log-directory DIR".
//
// Inside the lab's namespaces the lab's DNS server is the system's. On a desktop, where the node
// runs beside everything else the user runs, the main job names a resolver configuration of the
// lab's own in TINDREL_LAB_RESOLV_CONF instead, and the app passes its environment on. A test of
// the desktop keeps the node's log with its own in TINDREL_LAB_LOG_DIRECTORY (the app names no
// log directory on the command line).
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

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
    const char* conf = nullptr;
    const char* logDirectory = nullptr;
    if (!absolutePath("TINDREL_LAB_RESOLV_CONF", conf) || !absolutePath("TINDREL_LAB_LOG_DIRECTORY", logDirectory)) {
        return 1;
    }
    if (conf != nullptr) {
        try {
            QD::EventLoop::instance().asyncDNS().setResolvConf(conf);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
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
                              [](const std::string& directory) {
                                  return std::make_unique<QD::Lab::LabTunnelProvider>(
                                      directory, TINDREL_LAB_ORCHESTRATOR_DOMAIN, TINDREL_LAB_LIGHTHOUSE_KEY);
                              });
}
