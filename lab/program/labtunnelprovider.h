#pragma once

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "tindrel/host/packettunnelprovider.h"

namespace QD::Lab {

// The node's packet-tunnel provider as the lab runs it: it finds the orchestrators under the lab's
// DNS domain and trusts the lab's lighthouse key, and writes every tunnel-settings call that the
// node makes to "tunnel-settings.jsonl" in the log directory, one JSON object a line (what the
// system would show of the tunnel's addresses, DNS and proxy settings), so that the lab can see
// them from outside. The node's peers run with `peerTimerLimits`.
class LabTunnelProvider final : public PacketTunnelProvider {
public:
    LabTunnelProvider(std::string logDirectory, std::string orchestratorDomain, std::string lighthouseKey,
                      const Peer::TimerLimits& peerTimerLimits = {});
    ~LabTunnelProvider() override;

private:
    void recordSettings();

    std::ofstream record_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread recorder_;
};

}  // namespace QD::Lab
