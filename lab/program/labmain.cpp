// The lab's node program, td-vodov-lab: the node program of td-vodov built from the same
// libraries, whose provider looks for orchestrators under the lab's DNS domain, trusts the lab's
// lighthouse test key and records its tunnel settings (LabTunnelProvider). Started as the app
// starts td-vodov: "--port N" and "--log-directory DIR".
#include <memory>
#include <string>

#include "labtunnelprovider.h"
#include "tindrel/host/nodeprogram.h"

int main(int argc, char** argv) {
    return QD::runNodeProgram(argc, argv, [](const std::string& logDirectory) {
        return std::make_unique<QD::Lab::LabTunnelProvider>(logDirectory, TINDREL_LAB_ORCHESTRATOR_DOMAIN,
                                                            TINDREL_LAB_LIGHTHOUSE_KEY);
    });
}
