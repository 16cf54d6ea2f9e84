// TCP throughput through two client nodes, next to plain veth in the same run, and the CPU time
// per packet of each packet thread. The nodes run as in the end-to-end test: an orchestrator-role
// node and clients A and B, each a process in a network namespace of its own with a Linux TUN, UDP
// between them over veth pairs on one bridge. iperf3 sends from A to B, once over the veth
// addresses and once over the overlay addresses (through A's node, UDP, B's node), with one
// stream and with four. Needs root; run through bench/tunnel_bench.sh.
//
// Arguments: [--seconds N] (10 by default) [--keep] (keeps the nodes' logs).

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tunnellab.h"

namespace {

using QD::Testing::TunnelLab;
using nlohmann::json;

constexpr int kPort = 5201;

struct Sample {
    std::map<std::string, double> cpu;  // per thread, seconds
    TunnelLab::TunPackets packets;
};

struct ThreadCost {
    std::string node;
    std::string thread;
    double cpuSeconds = 0;
    std::uint64_t packets = 0;
};

struct Run {
    std::string path;
    int streams = 0;
    double gbps = 0;
    double retransmits = 0;
    std::vector<ThreadCost> threads;
};

Sample sample(TunnelLab& lab, TunnelLab::Member& node) {
    return Sample{lab.threadCpuSeconds(node), lab.tunPackets(node)};
}

// One iperf3 run from A to `address` in B's namespace.
Run measure(TunnelLab& lab, const std::string& path, const std::string& address, int streams, int seconds) {
    TunnelLab::Member& a = lab.a();
    TunnelLab::Member& b = lab.b();
    auto server = lab.spawn(b, {"iperf3", "-s", "-1", "-p", std::to_string(kPort), "-B", address});
    for (int i = 0; i < 100; ++i) {
        if (lab.run(b, "ss -Hltn 'sport = :" + std::to_string(kPort) + "'").output.find("LISTEN") != std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const Sample beforeA = sample(lab, a);
    const Sample beforeB = sample(lab, b);
    const auto result = lab.run(a,
                                "iperf3 -c " + address + " -p " + std::to_string(kPort) + " -P " + std::to_string(streams) +
                                    " -t " + std::to_string(seconds) + " -J",
                                seconds + 30);
    const Sample afterA = sample(lab, a);
    const Sample afterB = sample(lab, b);
    server->stop(std::chrono::seconds(2));

    Run run;
    run.path = path;
    run.streams = streams;
    if (result.status != 0) {
        throw std::runtime_error("iperf3 failed: " + result.output);
    }
    const json report = json::parse(result.output);
    run.gbps = report.at("end").at("sum_received").at("bits_per_second").get<double>() / 1e9;
    run.retransmits = report.at("end").at("sum_sent").value("retransmits", 0.0);

    const auto add = [&](const char* node, const Sample& before, const Sample& after) {
        for (const auto& [thread, packets] :
             {std::pair<std::string, std::uint64_t>{"td-io-0", after.packets.read - before.packets.read},
              std::pair<std::string, std::uint64_t>{"td-io-1", after.packets.written - before.packets.written}}) {
            const auto end = after.cpu.find(thread);
            const auto start = before.cpu.find(thread);
            if (end == after.cpu.end()) {
                continue;
            }
            ThreadCost cost;
            cost.node = node;
            cost.thread = thread;
            cost.cpuSeconds = end->second - (start == before.cpu.end() ? 0 : start->second);
            cost.packets = packets;
            run.threads.push_back(cost);
        }
    };
    add("A", beforeA, afterA);
    add("B", beforeB, afterB);
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 10;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) {
            seconds = std::atoi(argv[++i]);
        } else if (arg == "--keep") {
            keep = true;
        }
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "needs root (network namespaces, TUN devices)\n");
        return 1;
    }

    char dir[] = "/tmp/tindrel-bench-XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    try {
        TunnelLab::Options options;
        options.node_program = TINDREL_TUNNEL_NODE;
        options.work_dir = dir;
        options.log_level = "info";
        options.policies = json::array({json{{"protocols", {1}}}, json{{"protocols", {6}}, {"ports", {kPort}}}});
        std::vector<Run> runs;
        {
            TunnelLab lab(options);
            // The first packets build the session between the clients.
            lab.run(lab.a(), "ping -c 3 -i 0.3 -W 2 " + lab.b().endpoint, 15);
            if (!lab.waitForPeerState(lab.a(), lab.b(), "Connected", std::chrono::seconds(30))) {
                throw std::runtime_error("the clients did not connect directly");
            }
            for (int streams : {1, 4}) {
                runs.push_back(measure(lab, "veth", lab.b().underlay, streams, seconds));
                runs.push_back(measure(lab, "tunnel", lab.b().endpoint, streams, seconds));
            }
        }

        std::printf("TCP from A to B, iperf3, %d s per run\n\n", seconds);
        std::printf("%-8s %8s %10s %10s %12s\n", "path", "streams", "Gb/s", "vs veth", "retransmits");
        for (const Run& run : runs) {
            double veth = 0;
            for (const Run& other : runs) {
                if (other.path == "veth" && other.streams == run.streams) {
                    veth = other.gbps;
                }
            }
            std::printf("%-8s %8d %10.3f %10.3f %12.0f\n", run.path.c_str(), run.streams, run.gbps,
                        veth > 0 ? run.gbps / veth : 0.0, run.retransmits);
        }
        std::printf("\nPacket threads during the tunnel runs (td-io-0 serves the TUN, td-io-1 the UDP socket;\n"
                    "packets: read from the TUN, resp. written to it)\n\n");
        std::printf("%-8s %5s %-8s %10s %8s %12s %12s\n", "streams", "node", "thread", "CPU s", "busy %", "packets",
                    "us/packet");
        for (const Run& run : runs) {
            if (run.path != "tunnel") {
                continue;
            }
            for (const ThreadCost& cost : run.threads) {
                std::printf("%-8d %5s %-8s %10.3f %8.1f %12llu %12.3f\n", run.streams, cost.node.c_str(),
                            cost.thread.c_str(), cost.cpuSeconds, 100.0 * cost.cpuSeconds / seconds,
                            static_cast<unsigned long long>(cost.packets),
                            cost.packets ? 1e6 * cost.cpuSeconds / static_cast<double>(cost.packets) : 0.0);
            }
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "benchmark failed: %s (logs in %s)\n", error.what(), dir);
        return 1;
    }
    if (keep) {
        std::printf("\nlogs in %s\n", dir);
    } else {
        std::filesystem::remove_all(dir);
    }
    return 0;
}
