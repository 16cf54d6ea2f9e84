// The lab's node program, td-vodov-lab: the node program of td-vodov built from the same
// libraries, whose provider looks for orchestrators under the lab's DNS domain, trusts the lab's
// lighthouse key and records its tunnel settings (LabTunnelProvider). Started as the app starts
// td-vodov: "--port N" and "--log-directory DIR".
//
// Inside the lab's namespaces the lab's DNS server is the system's. On a desktop, where the node
// runs beside everything else the user runs, the main job names a resolver configuration of the
// lab's own in TINDREL_LAB_RESOLV_CONF instead, and the app passes its environment on.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "labtunnelprovider.h"
#include "qd/eventloop.h"
#include "tindrel/host/nodeprogram.h"

int main(int argc, char** argv) {
    if (const char* conf = std::getenv("TINDREL_LAB_RESOLV_CONF"); conf != nullptr && *conf != '\0') {
        if (*conf != '/') {
            std::fprintf(stderr, "TINDREL_LAB_RESOLV_CONF must be an absolute path\n");
            return 1;
        }
        try {
            QD::EventLoop::instance().asyncDNS().setResolvConf(conf);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
    }
    return QD::runNodeProgram(argc, argv, [](const std::string& logDirectory) {
        return std::make_unique<QD::Lab::LabTunnelProvider>(logDirectory, TINDREL_LAB_ORCHESTRATOR_DOMAIN,
                                                            TINDREL_LAB_LIGHTHOUSE_KEY);
    });
}
