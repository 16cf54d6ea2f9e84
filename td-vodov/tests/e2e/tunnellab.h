#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "childprocess.h"
#include "testnamespace.h"

namespace QD::Testing {

// Three nodes of one overlay network, each a process of its own (the node program) in a network
// namespace of its own with a Linux TUN: an orchestrator-role node and the clients A and B. The
// namespaces hang off one bridge in a fourth namespace, so that every node reaches every other on
// the underlay 10.99.0.0/24 by UDP. The lab hands each node what the orchestrator would: the
// other nodes and their keys, the orchestrators, the owners of the overlay addresses in
// 10.77.0.0/16, the node's own endpoint address and the policies.
//
// Everything is undone when the lab goes, also after a failed test: node processes end (or are
// killed), namespaces are removed.
class TunnelLab {
public:
    struct Options {
        // The node program.
        std::string node_program;
        // Each node's log goes to <work_dir>/<node name>/.
        std::string work_dir;
        std::string log_level = "debug";
        // The policies of every node: {"protocols": [..], "ports": [..]} admitting the whole
        // overlay subnet; protocols or ports absent admit any.
        nlohmann::json policies = nlohmann::json::array();
        // When set, A and B cannot reach each other on the underlay from the start.
        bool cut_direct = false;
        // The queues of every node's TUN (the node program's --tun-queues).
        unsigned tun_queues = 1;
    };

    struct Member {
        std::string name;
        std::unique_ptr<TestNamespace> ns;
        bool orchestrator = false;
        std::string id;        // 16 hex digits
        std::string underlay;  // the address of its veth
        std::string endpoint;  // its address in the overlay
        std::string public_key;
        std::string interface;  // its TUN
        std::unique_ptr<ChildProcess> process;
    };

    static constexpr std::uint16_t kPort = 4500;
    static constexpr const char* kSubnet = "10.77.0.0";
    static constexpr unsigned kPrefix = 16;

    // Sets everything up and configures the nodes. Throws std::runtime_error when a step fails.
    explicit TunnelLab(Options options);
    ~TunnelLab();

    TunnelLab(const TunnelLab&) = delete;
    TunnelLab& operator=(const TunnelLab&) = delete;

    Member& orchestrator() { return *members_[0]; }
    Member& a() { return *members_[1]; }
    Member& b() { return *members_[2]; }

    // Sends a command to the node and returns its answer; throws when none comes in time.
    nlohmann::json request(Member& node, const nlohmann::json& command,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The state of `node`'s peer for `peer` as its status names it; empty when it has none.
    std::string peerState(Member& node, const Member& peer);
    // Polls the state until it is `state` or `timeout` has passed.
    bool waitForPeerState(Member& node, const Member& peer, const std::string& state,
                          std::chrono::milliseconds timeout);

    // Drops, in A's namespace, everything between A and B on the underlay; and lifts that again.
    void cutDirect();
    void openDirect();

    // A shell command in the node's namespace, ended after `seconds`.
    TestNamespace::Result run(const Member& node, const std::string& command, int seconds = 20);
    // A program in the node's namespace beside the test; its error output goes to the work folder.
    std::unique_ptr<ChildProcess> spawn(const Member& node, const std::vector<std::string>& argv);

    // The CPU time in seconds of each named thread of the node's process.
    std::map<std::string, double> threadCpuSeconds(const Member& node) const;
    // Ends the node's process; its TUN goes with it.
    void stopNode(Member& node);
    // Starts stopped nodes again, each with a fresh key, as the lab started them first: the running
    // nodes that hold the keys of others (the orchestrator role) learn the new keys, then the
    // started nodes are configured.
    void startNodes(const std::vector<Member*>& nodes);

    // The packets and bytes that passed the node's TUN, written by the node (into the system) and
    // read by it, and the TUN's MTU. With offloads one packet may stand for many of MTU size.
    struct TunPackets {
        std::uint64_t written = 0;
        std::uint64_t read = 0;
        std::uint64_t written_bytes = 0;
        std::uint64_t read_bytes = 0;
        unsigned mtu = 0;
    };
    TunPackets tunPackets(const Member& node);

    // The last lines of every node's log, for failure messages.
    std::string logTails(std::size_t lines = 40) const;

private:
    void startNode(Member& member);
    void configure(Member& member);

    Options options_;
    std::unique_ptr<TestNamespace> hub_;
    std::vector<std::unique_ptr<Member>> members_;
};

}  // namespace QD::Testing
