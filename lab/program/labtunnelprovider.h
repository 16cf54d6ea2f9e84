#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/tunnelsettings.h"
#include "qd/ipv4prefix.h"
#include "tindrel/host/packettunnelprovider.h"

namespace QD::Lab {

// The networks of the local network: whatever the lab's node puts on its tunnel must lie inside
// them, so that a node signed on to an orchestrator that someone else runs (the lab's lighthouse
// key is a test key whose private half is no secret) still cannot route other traffic. IPv4
// addresses with their masks, routes and their gateways, and DNS servers must each lie inside one
// prefix; "0.0.0.0" stands for no DNS server (the node withdraws its DNS settings with it). The
// lab's node keeps its control tunnel in its own IP stack, so any IPv6 address or route is
// refused.
class LabNetworks {
public:
    // `prefixes`: "a.b.c.d/n" texts separated by spaces, without host bits, n from 1 to 32.
    // Throws std::invalid_argument for anything else, and for an empty list.
    explicit LabNetworks(std::string_view prefixes);

    // Why `settings` leave the lab's networks, or nothing when they do not.
    std::optional<std::string> refusal(const Platform::TunnelNetworkSettings& settings) const;

private:
    bool inside(const IPv4Prefix& prefix) const;

    std::vector<IPv4Prefix> prefixes_;
};

// The node's packet-tunnel provider as the lab runs it: it finds the orchestrators under the lab's
// DNS domain, trusts the lab's lighthouse key, and refuses tunnel settings outside `networks`
// (nothing of such a call is applied). It writes every tunnel-settings call that the node makes
// to "tunnel-settings.jsonl" in the log's folder, one JSON object a line (what the system would
// show of the tunnel's addresses, DNS and proxy settings, and the error of a refused call), so
// that the lab can see them from outside. The file is opened in the folder that the log opened
// and checked, never through a link; when the log refused its folder nothing is recorded. The
// node's peers run with `peerTimerLimits`.
class LabTunnelProvider final : public PacketTunnelProvider {
public:
    static constexpr const char* kRecordName = "tunnel-settings.jsonl";

    LabTunnelProvider(std::string logDirectory, std::string orchestratorDomain, std::string lighthouseKey,
                      LabNetworks networks, const Peer::TimerLimits& peerTimerLimits = {});
    ~LabTunnelProvider() override;

protected:
    std::optional<std::string> refuseSettings(const Platform::TunnelNetworkSettings& settings) const override;

private:
    void recordSettings();
    // Opens the record in the log's folder; -1 when the log has no folder or the name is no
    // plain file of ours. Says why on standard error.
    static int openRecord();

    LabNetworks networks_;
    int record_ = -1;  // recorder thread only
    bool record_opened_ = false;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread recorder_;
};

// The resolver configuration that root installed beside the lab's node program, for a node that
// runs beside everything else on a desktop and must not touch the system's resolver: the file
// "<program>.resolv.conf". Nothing from the environment chooses it, since the program may carry a
// capability. Returns -1 when there is none; else the file, opened without following a link and
// kept open (close-on-exec) so that every lookup reads this very file through /proc/self/fd.
// Throws std::runtime_error when it is there but is no regular file that belongs to root and that
// only root can change.
int openResolvConfBeside(const std::string& program);

}  // namespace QD::Lab
