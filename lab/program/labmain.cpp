// The lab's node program, td-vodov-lab: the node program of td-vodov built from the same
// libraries, whose provider looks for orchestrators under the lab's DNS domain, trusts the lab's
// lighthouse test key and records its tunnel settings (LabTunnelProvider). Started as the app
// starts td-vodov: "--port N" and "--log-directory DIR".
//
// The soak's build of it (td-vodov-lab-soak) divides the limits of the peers' timers by
// TINDREL_LAB_SILENCE_DIVISOR, so that silences that start a handshake again come within minutes;
// "--timer-limits" prints the limits it runs with as one JSON object and exits.
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "labtunnelprovider.h"
#include "tindrel/host/nodeprogram.h"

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
    return QD::runNodeProgram(argc, argv, [&limits](const std::string& logDirectory) {
        return std::make_unique<QD::Lab::LabTunnelProvider>(logDirectory, TINDREL_LAB_ORCHESTRATOR_DOMAIN,
                                                            TINDREL_LAB_LIGHTHOUSE_KEY, limits);
    });
}
