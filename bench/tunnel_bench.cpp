// Throughput through the tunnels a user could pick, side by side in one run on the same network
// namespaces: plain veth, wireguard-go (Debian 12's and trixie's), nebula, and Tindrel's client
// nodes directly and relayed through the orchestrator-role node. The Tindrel nodes run as in the
// end-to-end test (tunnellab.h: an orchestrator-role node and clients A and B, each a process in a
// namespace of its own with a Linux TUN, UDP between them over veth pairs on one bridge); the other
// tunnels run in A's and B's namespaces of the direct lab beside them, on their own addresses. The
// relayed runs use a second lab whose clients cannot reach each other on the underlay.
//
// Each repetition runs every test on every path in turn (interleaved, so that a slow phase of the
// machine hits all paths alike): iperf3 from A to B with one TCP stream, with four, and a UDP sweep
// of 1200-byte datagrams at rising rates. Printed: Gb/s min/median/max over the repetitions,
// Tindrel's ratio to each path (medians), the tunnel processes' CPU per Gb/s (cores of both ends,
// and of the relay), the UDP rate that passed without loss, the resident memory of the idle and the
// loaded processes, and for Tindrel the system calls per tunnelled packet of its packet threads
// (perf counting raw_syscalls:sys_enter per thread while the run goes).
//
// Needs root; run through bench/tunnel_bench.sh, which builds and installs what it needs.
// Arguments: [--seconds N] (10) [--repetitions N] (3) [--keep] [--wireguard-go PATH]
// [--wireguard-go-trixie PATH] [--nebula PATH] [--nebula-cert PATH] [--no-perf].

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tunnellab.h"

namespace {

using QD::Testing::ChildProcess;
using QD::Testing::TunnelLab;
using nlohmann::json;

constexpr int kPort = 5201;
constexpr int kDatagram = 1200;

struct Options {
    int seconds = 10;
    int repetitions = 3;
    bool keep = false;
    bool perf = true;
    std::string wireguardGo = "/usr/bin/wireguard-go";
    std::string wireguardGoTrixie;
    std::string nebula = "/usr/bin/nebula";
    std::string nebulaCert = "/usr/bin/nebula-cert";
};

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

double processCpuSeconds(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) {
            ticks += std::stod(field);
        }
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// "VmRSS" or "VmHWM" of a process, in MB.
double memoryMB(pid_t pid, const std::string& field) {
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::stod(line.substr(field.size() + 1)) / 1024.0;
        }
    }
    return 0;
}

// One tunnel between A and B (or no tunnel: veth): where B answers and which processes carry it.
struct Path {
    std::string name;
    TunnelLab* lab = nullptr;
    std::string address;        // B's address on this path
    std::vector<pid_t> pids;    // the tunnel's processes (both ends, and a relay)
    std::vector<std::pair<std::string, pid_t>> clients;  // A's and B's tunnel process, for memory
    bool tindrel = false;
    std::string peerState;  // for Tindrel, the state A's peer for B is in when the path carries
    double idleRssMB = 0;  // A's process before the first run
};

struct Sample {
    double gbps = 0;
    double cpuSeconds = 0;
    double lossPercent = 0;
    double syscallsPerPacket = -1;
};

// The median of what was seen (the mean of the middle two for an even count).
double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

class Bench {
public:
    Bench(Options options, std::string dir) : options_(std::move(options)), dir_(std::move(dir)) {}

    void run();

private:
    void setUpWireGuard(const std::string& name, const std::string& program, const std::string& interface,
                        int port, const std::string& subnet);
    void setUpNebula();
    bool ping(const Path& path);
    bool ready(const Path& path);
    Sample measure(const Path& path, const std::string& test, double udpRate);
    std::uint64_t syscallsOfPacketThreads(const std::string& perfOutput);
    void report();

    Options options_;
    std::string dir_;
    std::unique_ptr<TunnelLab> direct_;
    std::unique_ptr<TunnelLab> relayed_;
    std::vector<std::unique_ptr<ChildProcess>> tunnels_;
    std::vector<Path> paths_;
    // path -> test -> samples
    std::map<std::string, std::map<std::string, std::vector<Sample>>> samples_;
    std::vector<std::string> tests_;
};

void must(const QD::Testing::TestNamespace::Result& result, const std::string& what) {
    if (result.status != 0) {
        throw std::runtime_error(what + " failed: " + result.output);
    }
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

void Bench::setUpWireGuard(const std::string& name, const std::string& program, const std::string& interface,
                           int port, const std::string& subnet) {
    TunnelLab& lab = *direct_;
    TunnelLab::Member* ends[] = {&lab.a(), &lab.b()};
    std::string keys[2];
    std::string publics[2];
    for (int i = 0; i < 2; ++i) {
        keys[i] = dir_ + "/" + interface + "-" + ends[i]->name + ".key";
        must(lab.run(*ends[i], "umask 077 && wg genkey > " + keys[i]), "wg genkey");
        publics[i] = trimmed(lab.run(*ends[i], "wg pubkey < " + keys[i]).output);
    }
    Path path;
    path.name = name;
    path.lab = &lab;
    path.address = subnet + ".3";
    for (int i = 0; i < 2; ++i) {
        // Each end's device has a name of its own: the control sockets of all namespaces share
        // one folder.
        const std::string device = interface + ends[i]->name;
        auto process = lab.spawn(*ends[i], {"env", "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1", "LOG_LEVEL=error",
                                            program, "-f", device});
        bool up = false;
        for (int t = 0; t < 100 && !up; ++t) {
            up = lab.run(*ends[i], "ip link show " + device).status == 0;
            if (!up) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        if (!up) {
            throw std::runtime_error(name + " did not create " + device + " (process " +
                                     (::kill(process->pid(), 0) == 0 ? "running" : "gone") + "; links: " +
                                     lab.run(*ends[i], "ip -br link").output + ")");
        }
        const TunnelLab::Member& other = *ends[1 - i];
        must(lab.run(*ends[i], "wg set " + device + " listen-port " + std::to_string(port) + " private-key " +
                                   keys[i] + " peer " + publics[1 - i] + " allowed-ips " + subnet + "." +
                                   std::to_string(3 - i) + "/32 endpoint " + other.underlay + ":" +
                                   std::to_string(port) + " && ip addr add " + subnet + "." + std::to_string(2 + i) +
                                   "/24 dev " + device + " && ip link set " + device + " up"),
             name + " configuration");
        path.pids.push_back(process->pid());
        path.clients.emplace_back(ends[i]->name, process->pid());
        tunnels_.push_back(std::move(process));
    }
    paths_.push_back(std::move(path));
}

void Bench::setUpNebula() {
    TunnelLab& lab = *direct_;
    const std::string pki = dir_ + "/nebula";
    std::filesystem::create_directories(pki);
    must(lab.run(lab.a(), "cd " + pki + " && " + options_.nebulaCert + " ca -name bench -duration 24h"), "nebula ca");
    Path path;
    path.name = "nebula";
    path.lab = &lab;
    path.address = "10.66.0.3";
    TunnelLab::Member* ends[] = {&lab.a(), &lab.b()};
    for (int i = 0; i < 2; ++i) {
        const std::string name = ends[i]->name;
        const std::string own = "10.66.0." + std::to_string(2 + i);
        const std::string other = "10.66.0." + std::to_string(3 - i);
        must(lab.run(*ends[i], "cd " + pki + " && " + options_.nebulaCert + " sign -name " + name + " -ip " + own +
                                   "/24 -out-crt " + name + ".crt -out-key " + name + ".key"),
             "nebula sign");
        const std::string config = pki + "/" + name + ".yml";
        std::ofstream(config) << "pki:\n  ca: " << pki << "/ca.crt\n  cert: " << pki << "/" << name
                              << ".crt\n  key: " << pki << "/" << name << ".key\n"
                              << "static_host_map:\n  \"" << other << "\": [\"" << ends[1 - i]->underlay
                              << ":4242\"]\n"
                              << "lighthouse:\n  am_lighthouse: false\n  hosts: []\n"
                              << "listen:\n  host: 0.0.0.0\n  port: 4242\n"
                              << "punchy:\n  punch: false\n"
                              << "tun:\n  disabled: false\n  dev: nebula1\n  mtu: 1300\n"
                              << "logging:\n  level: error\n"
                              << "firewall:\n  outbound:\n    - port: any\n      proto: any\n      host: any\n"
                              << "  inbound:\n    - port: any\n      proto: any\n      host: any\n";
        auto process = lab.spawn(*ends[i], {options_.nebula, "-config", config});
        path.pids.push_back(process->pid());
        path.clients.emplace_back(name, process->pid());
        tunnels_.push_back(std::move(process));
    }
    paths_.push_back(std::move(path));
}

bool Bench::ping(const Path& path) {
    for (int i = 0; i < 20; ++i) {
        if (path.lab->run(path.lab->a(), "ping -c 1 -W 1 " + path.address, 5).status == 0) {
            return true;
        }
    }
    return false;
}

std::uint64_t Bench::syscallsOfPacketThreads(const std::string& perfOutput) {
    // perf stat -x, --per-thread: "<comm>-<tid>,<count>,,raw_syscalls:sys_enter,..."
    std::uint64_t total = 0;
    std::istringstream lines(perfOutput);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("td-io", 0) != 0 || line.find("raw_syscalls:sys_enter") == std::string::npos) {
            continue;
        }
        const std::size_t comma = line.find(',');
        const std::size_t next = line.find(',', comma + 1);
        if (comma == std::string::npos || next == std::string::npos) {
            continue;
        }
        try {
            total += std::stoull(line.substr(comma + 1, next - comma - 1));
        } catch (const std::exception&) {
        }
    }
    return total;
}

// Whether a Tindrel path's nodes are in the state that carries it (both ways), waiting for it a
// while; says on the error output what they are in instead.
bool Bench::ready(const Path& path) {
    if (!path.tindrel) {
        return true;
    }
    TunnelLab& lab = *path.lab;
    const bool there = lab.waitForPeerState(lab.a(), lab.b(), path.peerState, std::chrono::seconds(30)) &&
                       lab.waitForPeerState(lab.b(), lab.a(), path.peerState, std::chrono::seconds(30));
    if (!there) {
        std::fprintf(stderr, "  %s: not %s: A's peer for B is %s, B's for A %s\n", path.name.c_str(),
                     path.peerState.c_str(), lab.peerState(lab.a(), lab.b()).c_str(),
                     lab.peerState(lab.b(), lab.a()).c_str());
    }
    return there;
}

Sample Bench::measure(const Path& path, const std::string& test, double udpRate) {
    TunnelLab& lab = *path.lab;
    TunnelLab::Member& a = lab.a();
    TunnelLab::Member& b = lab.b();
    ready(path);
    auto server = lab.spawn(b, {"iperf3", "-s", "-1", "-p", std::to_string(kPort), "-B", path.address});
    // This path's server, not another path's on the same port that has not ended yet.
    const std::string listening = "ss -Hltn 'src " + path.address + ":" + std::to_string(kPort) + "'";
    for (int i = 0; i < 100; ++i) {
        if (lab.run(b, listening).output.find("LISTEN") != std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const bool udp = udpRate > 0;
    const int seconds = udp ? std::max(3, options_.seconds / 2) : options_.seconds;
    std::vector<double> cpuBefore;
    for (pid_t pid : path.pids) {
        cpuBefore.push_back(processCpuSeconds(pid));
    }
    TunnelLab::TunPackets tunBefore[2];
    std::vector<std::unique_ptr<ChildProcess>> perf;
    std::vector<std::string> perfFiles;
    if (path.tindrel) {
        tunBefore[0] = lab.tunPackets(a);
        tunBefore[1] = lab.tunPackets(b);
        if (options_.perf) {
            for (TunnelLab::Member* node : {&a, &b}) {
                perfFiles.push_back(dir_ + "/perf-" + node->name + ".txt");
                perf.push_back(std::make_unique<ChildProcess>(
                    std::vector<std::string>{"perf", "stat", "-x,", "--per-thread", "-e", "raw_syscalls:sys_enter", "-p",
                                             std::to_string(node->process->pid()), "--", "sleep",
                                             std::to_string(seconds)},
                    perfFiles.back()));
            }
        }
    }
    std::string command = "iperf3 -c " + path.address + " -p " + std::to_string(kPort) + " -t " + std::to_string(seconds) +
                          " -J";
    if (test == "tcp4") {
        command += " -P 4";
    } else if (udp) {
        char rate[32];
        std::snprintf(rate, sizeof(rate), "%.0fM", udpRate * 1000);
        command += std::string(" -u -l ") + std::to_string(kDatagram) + " -b " + rate;
    }
    const auto result = lab.run(a, command, seconds + 30);
    Sample sample;
    for (std::size_t i = 0; i < path.pids.size(); ++i) {
        sample.cpuSeconds += processCpuSeconds(path.pids[i]) - cpuBefore[i];
    }
    std::uint64_t syscalls = 0;
    for (std::size_t i = 0; i < perf.size(); ++i) {
        perf[i]->stop(std::chrono::seconds(seconds + 10));
        syscalls += syscallsOfPacketThreads(readFile(perfFiles[i]));
    }
    if (path.tindrel && !perf.empty()) {
        const auto afterA = lab.tunPackets(a);
        const auto afterB = lab.tunPackets(b);
        const std::uint64_t packets = (afterA.read - tunBefore[0].read) + (afterA.written - tunBefore[0].written) +
                                      (afterB.read - tunBefore[1].read) + (afterB.written - tunBefore[1].written);
        if (packets > 0) {
            sample.syscallsPerPacket = static_cast<double>(syscalls) / static_cast<double>(packets);
        }
    }
    server->stop(std::chrono::seconds(2));
    if (result.status != 0) {
        std::fprintf(stderr, "  %s %s: iperf3 failed: %s\n", path.name.c_str(), test.c_str(),
                     result.output.substr(0, 300).c_str());
        if (path.tindrel) {
            // What the nodes were in, and what they said, so that a stall can be told apart.
            ready(path);
            std::fprintf(stderr, "%s\n", lab.logTails(10).c_str());
        }
        return sample;
    }
    try {
        const json report = json::parse(result.output);
        const json& end = report.at("end");
        if (udp) {
            // What was sent, less what the receiver reports lost.
            const json& sum = end.at("sum");
            sample.lossPercent = sum.value("lost_percent", 0.0);
            sample.gbps = sum.at("bits_per_second").get<double>() / 1e9 * (1.0 - sample.lossPercent / 100.0);
        } else {
            sample.gbps = end.at("sum_received").at("bits_per_second").get<double>() / 1e9;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "  %s %s: unreadable iperf3 report: %s\n", path.name.c_str(), test.c_str(), error.what());
    }
    return sample;
}

void Bench::run() {
    TunnelLab::Options lab;
    lab.node_program = TINDREL_TUNNEL_NODE;
    lab.log_level = "warning";
    lab.policies = json::array({json{{"protocols", {1}}}, json{{"protocols", {6, 17}}, {"ports", {kPort}}}});
    lab.work_dir = dir_ + "/direct";
    direct_ = std::make_unique<TunnelLab>(lab);
    lab.work_dir = dir_ + "/relayed";
    lab.cut_direct = true;
    relayed_ = std::make_unique<TunnelLab>(lab);

    Path veth;
    veth.name = "veth";
    veth.lab = direct_.get();
    veth.address = direct_->b().underlay;
    paths_.push_back(veth);
    setUpWireGuard("wireguard-go (bookworm)", options_.wireguardGo, "wg0", 51820, "10.88.0");
    if (!options_.wireguardGoTrixie.empty()) {
        setUpWireGuard("wireguard-go (trixie)", options_.wireguardGoTrixie, "wg1", 51821, "10.89.0");
    }
    setUpNebula();
    for (auto* entry : {direct_.get(), relayed_.get()}) {
        Path path;
        path.name = entry == direct_.get() ? "Tindrel direct" : "Tindrel relayed";
        path.lab = entry;
        path.address = entry->b().endpoint;
        path.tindrel = true;
        path.peerState = entry == direct_.get() ? "Connected" : "Relaying";
        path.pids = {entry->a().process->pid(), entry->b().process->pid()};
        if (entry == relayed_.get()) {
            path.pids.push_back(entry->orchestrator().process->pid());
        }
        path.clients = {{"a", entry->a().process->pid()}, {"b", entry->b().process->pid()}};
        paths_.push_back(path);
    }
    // The first packets build the sessions; Tindrel's clients meet through the orchestrator.
    for (Path& path : paths_) {
        if (!ping(path)) {
            throw std::runtime_error(path.name + ": B does not answer " + path.address);
        }
    }
    // Both ends of both labs, the relayed one too: a run must not start while a handshake is
    // still going on.
    for (const Path& path : paths_) {
        if (path.tindrel && !ready(path)) {
            throw std::runtime_error(path.name + ": the clients are not " + path.peerState);
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    for (Path& path : paths_) {
        if (!path.clients.empty()) {
            path.idleRssMB = memoryMB(path.clients.front().second, "VmRSS");
        }
    }

    tests_ = {"tcp1", "tcp4"};
    const std::vector<double> rates = {0.1, 0.2, 0.4, 0.8, 1.6};
    for (double rate : rates) {
        char name[32];
        std::snprintf(name, sizeof(name), "udp %.2f", rate);
        tests_.push_back(name);
    }
    for (int repetition = 1; repetition <= options_.repetitions; ++repetition) {
        std::fprintf(stderr, "repetition %d of %d\n", repetition, options_.repetitions);
        for (const std::string& test : tests_) {
            const double rate = test.rfind("udp", 0) == 0 ? std::stod(test.substr(4)) : 0.0;
            for (const Path& path : paths_) {
                samples_[path.name][test].push_back(measure(path, test, rate));
            }
        }
    }
    report();
}

void Bench::report() {
    const auto stats = [&](const std::string& path, const std::string& test) {
        std::vector<double> gbps;
        std::vector<double> cpu;
        std::vector<double> syscalls;
        std::vector<double> loss;
        for (const Sample& sample : samples_[path][test]) {
            gbps.push_back(sample.gbps);
            loss.push_back(sample.lossPercent);
            if (sample.gbps > 0) {
                const double seconds = test.rfind("udp", 0) == 0 ? std::max(3, options_.seconds / 2) : options_.seconds;
                cpu.push_back(sample.cpuSeconds / seconds / sample.gbps);
            }
            if (sample.syscallsPerPacket >= 0) {
                syscalls.push_back(sample.syscallsPerPacket);
            }
        }
        struct Stats {
            double min, median, max, cpu, syscalls, loss;
        };
        return Stats{gbps.empty() ? 0 : *std::min_element(gbps.begin(), gbps.end()), median(gbps),
                     gbps.empty() ? 0 : *std::max_element(gbps.begin(), gbps.end()), median(cpu),
                     syscalls.empty() ? -1 : median(syscalls), median(loss)};
    };

    std::printf("\nA to B through each path, iperf3, %d s per TCP run, %d s per UDP run, %d repetitions, interleaved\n",
                options_.seconds, std::max(3, options_.seconds / 2), options_.repetitions);
    for (const std::string& test : tests_) {
        std::printf("\n%s%s\n", test.c_str(),
                    test == "tcp1"   ? " (one TCP stream)"
                    : test == "tcp4" ? " (four TCP streams)"
                                     : " Gb/s offered, 1200-byte UDP datagrams (Gb/s = delivered)");
        std::printf("  %-26s %22s %14s %14s %12s %10s %11s\n", "path", "Gb/s min/median/max", "direct/path",
                    "relayed/path", "cores/Gb/s", "loss %", "sysc/pkt");
        const double direct = stats("Tindrel direct", test).median;
        const double relayed = stats("Tindrel relayed", test).median;
        for (const Path& path : paths_) {
            const auto s = stats(path.name, test);
            char range[64];
            std::snprintf(range, sizeof(range), "%.3f/%.3f/%.3f", s.min, s.median, s.max);
            char syscalls[32] = "-";
            if (s.syscalls >= 0) {
                std::snprintf(syscalls, sizeof(syscalls), "%.3f", s.syscalls);
            }
            char cpu[32] = "-";
            if (path.name != "veth") {
                std::snprintf(cpu, sizeof(cpu), "%.2f", s.cpu);
            }
            std::printf("  %-26s %22s %14.3f %14.3f %12s %10.2f %11s\n", path.name.c_str(), range,
                        s.median > 0 ? direct / s.median : 0.0, s.median > 0 ? relayed / s.median : 0.0, cpu, s.loss,
                        syscalls);
        }
    }

    std::printf("\nUDP rate delivered without loss (the highest of the sweep with median loss below 1%%)\n");
    for (const Path& path : paths_) {
        double best = 0;
        for (const std::string& test : tests_) {
            if (test.rfind("udp", 0) == 0) {
                const auto s = stats(path.name, test);
                if (s.loss < 1.0 && s.median > best) {
                    best = s.median;
                }
            }
        }
        std::printf("  %-26s %8.3f Gb/s  %10.0f packets/s\n", path.name.c_str(), best, best * 1e9 / (kDatagram * 8));
    }

    std::printf("\nResident memory of A's tunnel process (MB): idle before the first run, now, peak\n");
    for (const Path& path : paths_) {
        if (path.clients.empty()) {
            continue;
        }
        const pid_t pid = path.clients.front().second;
        std::printf("  %-26s %8.1f %8.1f %8.1f\n", path.name.c_str(), path.idleRssMB, memoryMB(pid, "VmRSS"),
                    memoryMB(pid, "VmHWM"));
    }
    std::printf("\ncores/Gb/s: CPU time of the tunnel's processes (both ends; the relay too) per second of the run,\n"
                "per Gb/s delivered. sysc/pkt: system calls of Tindrel's packet threads (td-io-*) on both nodes per\n"
                "packet that passed their TUNs (read or written), counted by perf.\n");
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--seconds" && hasValue) {
            options.seconds = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--repetitions" && hasValue) {
            options.repetitions = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--keep") {
            options.keep = true;
        } else if (arg == "--no-perf") {
            options.perf = false;
        } else if (arg == "--wireguard-go" && hasValue) {
            options.wireguardGo = argv[++i];
        } else if (arg == "--wireguard-go-trixie" && hasValue) {
            options.wireguardGoTrixie = argv[++i];
        } else if (arg == "--nebula" && hasValue) {
            options.nebula = argv[++i];
        } else if (arg == "--nebula-cert" && hasValue) {
            options.nebulaCert = argv[++i];
        } else {
            std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
            return 2;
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
        Bench bench(options, dir);
        bench.run();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "benchmark failed: %s (logs in %s)\n", error.what(), dir);
        return 1;
    }
    if (options.keep) {
        std::printf("\nlogs in %s\n", dir);
    } else {
        std::filesystem::remove_all(dir);
    }
    return 0;
}
