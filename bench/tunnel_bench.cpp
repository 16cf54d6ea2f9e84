// Throughput and start-up of the tunnels a user could pick, side by side in one run on the same
// network namespaces: plain veth, wireguard-go (Debian 12's and trixie's), nebula, and Tindrel's
// client nodes directly and relayed through the orchestrator-role node. The Tindrel nodes run as in
// the end-to-end test (tunnellab.h: an orchestrator-role node and clients A and B, each a process in
// a namespace of its own with a Linux TUN, UDP between them over veth pairs on one bridge); the
// other tunnels run in A's and B's namespaces of the direct lab beside them, on their own addresses.
// The relayed runs use a second lab whose clients cannot reach each other on the underlay.
//
// Each repetition runs every test on every path in turn (interleaved, so that a slow phase of the
// machine hits all paths alike): iperf3 from A to B with one TCP stream ("tcp1"), with four
// ("tcp4"), and a UDP sweep of 1200-byte datagrams at rising rates ("udp"). Printed: Gb/s
// min/median/max over the repetitions, Tindrel's ratio to each path (medians), the tunnel
// processes' CPU per Gb/s (cores of both ends, and of the relay), the UDP rate that passed without
// loss, the resident memory of the idle and the loaded processes, and for Tindrel, per node, the
// system calls of its packet threads per MTU-sized packet that crossed its TUN, and how many of
// them were futex calls (perf counting raw_syscalls:sys_enter and syscalls:sys_enter_futex per
// thread). Counting traces every system call of the node and slows it, so the calls are counted in
// one run of each test on each of Tindrel's paths after the timed repetitions, apart from them:
// the Gb/s and CPU columns come from runs without perf for every path alike.
//
// After the throughput runs, "startup" stops both ends of wireguard-go, nebula and Tindrel direct
// in turn, starts them again the way the set-up did, and times from that start to the first echo
// reply that A gets through the tunnel, pinging B every 10 ms.
//
// Needs root; run through bench/tunnel_bench.sh, which builds and installs what it needs.
// Arguments: [--seconds N] (10) [--repetitions N] (3) [--tests LIST] (tcp1,tcp4,udp,startup)
// [--keep] [--wireguard-go PATH] [--wireguard-go-trixie PATH] [--nebula PATH] [--nebula-cert PATH]
// [--no-perf] [--tun-queues N] (1: Tindrel's nodes open their TUN with N queues). An empty path
// for wireguard-go or nebula leaves that tunnel out.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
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
const char* const kAllTests[] = {"tcp1", "tcp4", "udp", "startup"};

// The UDP sweep's runs are named "udp <offered Gb/s>".
bool isUdp(const std::string& test) { return test.rfind("udp", 0) == 0; }

struct Options {
    int seconds = 10;
    int repetitions = 3;
    std::set<std::string> tests{std::begin(kAllTests), std::end(kAllTests)};
    bool keep = false;
    bool perf = true;
    std::string wireguardGo = "/usr/bin/wireguard-go";
    std::string wireguardGoTrixie;
    std::string nebula = "/usr/bin/nebula";
    std::string nebulaCert = "/usr/bin/nebula-cert";
    unsigned tunQueues = 1;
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
    std::vector<pid_t> pids;    // the tunnel's processes: A's, B's, and a relay's
    bool tindrel = false;
    std::string peerState;  // for Tindrel, the state A's peer for B is in when the path carries
    double idleRssMB = 0;   // A's process before the first run
    double loadedRssMB = 0;  // A's process after the throughput runs
    double peakRssMB = 0;
    // Start A's and B's tunnel processes the way the set-up does (filling pids), and
    // end them. Empty for the paths whose start-up is not timed.
    std::function<void(Path&)> start;
    std::function<void(Path&)> stop;
};

// System calls of one node's packet threads over a run, and the MTU-sized packets that crossed its
// TUN in the same time.
struct SideCount {
    std::uint64_t syscalls = 0;
    std::uint64_t futex = 0;
    std::uint64_t packets = 0;
};

struct Sample {
    double gbps = 0;
    double cpuSeconds = 0;
    double lossPercent = 0;
    std::optional<SideCount> sides[2];  // A, B; for Tindrel in a counting run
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

// The packets of MTU size that crossed a TUN in one direction: with offloads the device counts a
// TCP super-packet of up to 64 KiB as one.
std::uint64_t mtuSizedPackets(std::uint64_t packets, std::uint64_t bytes, unsigned mtu) {
    return std::max(packets, mtu > 0 ? bytes / mtu : 0);
}

// perf stat -x, --per-thread: "<comm>-<tid>,<count>,,<event>,..." for every thread of the
// process; the count is "<not counted>" for a thread that did not run.
void countPacketThreads(const std::string& perfOutput, SideCount& side) {
    std::istringstream lines(perfOutput);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("td-io", 0) != 0) {
            continue;
        }
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, ',');) {
            fields.push_back(field);
        }
        if (fields.size() < 4 || fields[1].empty() || fields[1].find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::uint64_t count = 0;
        try {
            count = std::stoull(fields[1]);
        } catch (const std::exception&) {
            continue;
        }
        if (fields[3] == "raw_syscalls:sys_enter") {
            side.syscalls += count;
        } else if (fields[3] == "syscalls:sys_enter_futex") {
            side.futex += count;
        }
    }
}

// perf stat counting a node's system calls per thread, started with its counters off and switched
// through a pair of FIFOs, so that the counted span is the one the caller chooses.
struct PerfCount {
    std::unique_ptr<ChildProcess> process;
    std::string output;
    int control = -1;
    int ack = -1;

    PerfCount() = default;
    PerfCount(const PerfCount&) = delete;
    PerfCount& operator=(const PerfCount&) = delete;
    ~PerfCount() {
        process.reset();
        for (int fd : {control, ack}) {
            if (fd != -1) {
                ::close(fd);
            }
        }
    }

    // Starts perf on `pid`; false when the FIFOs cannot be made.
    bool start(pid_t pid, const std::string& base) {
        const std::string controlPath = base + ".ctl";
        const std::string ackPath = base + ".ack";
        output = base + ".txt";
        for (const std::string& file : {controlPath, ackPath, output}) {
            std::filesystem::remove(file);
        }
        if (::mkfifo(controlPath.c_str(), 0600) != 0 || ::mkfifo(ackPath.c_str(), 0600) != 0) {
            return false;
        }
        // Opened for reading and writing, so that opening does not wait for perf.
        control = ::open(controlPath.c_str(), O_RDWR | O_CLOEXEC);
        ack = ::open(ackPath.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
        if (control == -1 || ack == -1) {
            return false;
        }
        process = std::make_unique<ChildProcess>(
            std::vector<std::string>{"perf", "stat", "-x,", "--per-thread", "-D", "-1", "--control",
                                     "fifo:" + controlPath + "," + ackPath, "-e", "raw_syscalls:sys_enter", "-e",
                                     "syscalls:sys_enter_futex", "-p", std::to_string(pid)},
            output);
        return true;
    }

    // "enable" or "disable"; true once perf has acknowledged it.
    bool command(const std::string& what) {
        if (!process || control == -1) {
            return false;
        }
        const std::string line = what + "\n";
        if (::write(control, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::string answer;
        while (answer.find("ack") == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd entry{ack, POLLIN, 0};
            if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            char buffer[64];
            const ssize_t n = ::read(ack, buffer, sizeof(buffer));
            if (n > 0) {
                answer.append(buffer, static_cast<std::size_t>(n));
            }
        }
        return true;
    }

    // Ends perf (it prints its counts on SIGINT) and adds the packet threads' counts to `side`.
    void finish(SideCount& side) {
        if (!process) {
            return;
        }
        process->signal(SIGINT);
        process->stop(std::chrono::seconds(10));
        process.reset();
        countPacketThreads(readFile(output), side);
    }
};

// Whether perf knows the tracepoints that the system call counts use on this kernel.
bool perfHasSyscallEvents() {
    // One line of names without a line feed at its end.
    std::string words = " ";
    if (FILE* list = ::popen("perf list --raw-dump tracepoint 2>/dev/null", "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof(buffer), list)) > 0;) {
            words.append(buffer, n);
        }
        ::pclose(list);
    }
    std::replace(words.begin(), words.end(), '\n', ' ');
    words += " ";
    for (const char* event : {" raw_syscalls:sys_enter ", " syscalls:sys_enter_futex "}) {
        if (words.find(event) == std::string::npos) {
            std::fprintf(stderr, "perf does not know%son this kernel: no system call counts\n", event);
            return false;
        }
    }
    return true;
}

class Bench {
public:
    Bench(Options options, std::string dir) : options_(std::move(options)), dir_(std::move(dir)) {}

    void run();

private:
    struct WireGuard {
        std::string program;
        std::string interface;
        int port = 0;
        std::string subnet;
        std::string keys[2];
        std::string publics[2];

        // Each end's device has a name of its own, and so has each run's: the control sockets of
        // all namespaces share one folder.
        std::string device(const std::string& end) const { return interface + end + "-" + std::to_string(::getpid()); }
    };

    bool wants(const std::string& test) const { return options_.tests.count(test) > 0; }
    bool throughputTests() const { return wants("tcp1") || wants("tcp4") || wants("udp"); }
    // The length of one iperf3 run.
    int runSeconds(bool udp) const { return udp ? std::max(3, options_.seconds / 2) : options_.seconds; }
    void setUpWireGuard(const std::string& name, const std::string& program, const std::string& interface,
                        int port, const std::string& subnet);
    void startWireGuard(Path& path, const WireGuard& setUp);
    void setUpNebula();
    void stopProcesses(Path& path, const std::vector<std::string>& devices);
    // Forgets the path's processes; then keeps each end's as it is started, B's first, so that A's
    // ends up first.
    void forgetProcesses(Path& path);
    void keepProcess(Path& path, std::unique_ptr<ChildProcess> process);
    bool ping(const Path& path);
    bool ready(const Path& path);
    // One iperf3 run; with `count` (Tindrel's paths only) perf counts the nodes' system calls.
    Sample measure(const Path& path, const std::string& test, bool count);
    std::optional<double> startup(Path& path);
    void report();

    Options options_;
    std::string dir_;
    std::unique_ptr<TunnelLab> direct_;
    std::unique_ptr<TunnelLab> relayed_;
    // The processes of the paths other than Tindrel's, by path name.
    std::map<std::string, std::vector<std::unique_ptr<ChildProcess>>> processes_;
    std::vector<Path> paths_;
    // path -> test -> samples
    std::map<std::string, std::map<std::string, std::vector<Sample>>> samples_;
    // Tindrel's counting runs: path, test.
    std::map<std::string, std::map<std::string, Sample>> counted_;
    std::vector<std::string> tests_;
    // path -> seconds from the start to the first answered ping
    std::map<std::string, std::vector<double>> startups_;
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
    WireGuard setUp{program, interface, port, subnet, {}, {}};
    for (int i = 0; i < 2; ++i) {
        setUp.keys[i] = dir_ + "/" + interface + "-" + ends[i]->name + ".key";
        must(lab.run(*ends[i], "umask 077 && wg genkey > " + setUp.keys[i]), "wg genkey");
        setUp.publics[i] = trimmed(lab.run(*ends[i], "wg pubkey < " + setUp.keys[i]).output);
    }
    Path path;
    path.name = name;
    path.lab = &lab;
    path.address = subnet + ".3";
    path.start = [this, setUp](Path& self) { startWireGuard(self, setUp); };
    path.stop = [this, setUp](Path& self) { stopProcesses(self, {setUp.device("a"), setUp.device("b")}); };
    path.start(path);
    paths_.push_back(std::move(path));
}

void Bench::startWireGuard(Path& path, const WireGuard& setUp) {
    TunnelLab& lab = *path.lab;
    TunnelLab::Member* ends[] = {&lab.a(), &lab.b()};
    forgetProcesses(path);
    // B, the end that answers, first.
    for (int i : {1, 0}) {
        const std::string device = setUp.device(ends[i]->name);
        auto process = lab.spawn(*ends[i], {"env", "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1", "LOG_LEVEL=error",
                                            setUp.program, "-f", device});
        bool up = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!up && std::chrono::steady_clock::now() < deadline) {
            up = lab.run(*ends[i], "ip link show " + device).status == 0;
            if (!up) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        if (!up) {
            throw std::runtime_error(path.name + " did not create " + device + " (process " +
                                     (::kill(process->pid(), 0) == 0 ? "running" : "gone") + "; links: " +
                                     lab.run(*ends[i], "ip -br link").output + ")");
        }
        const TunnelLab::Member& other = *ends[1 - i];
        must(lab.run(*ends[i], "wg set " + device + " listen-port " + std::to_string(setUp.port) + " private-key " +
                                   setUp.keys[i] + " peer " + setUp.publics[1 - i] + " allowed-ips " + setUp.subnet +
                                   "." + std::to_string(3 - i) + "/32 endpoint " + other.underlay + ":" +
                                   std::to_string(setUp.port) + " && ip addr add " + setUp.subnet + "." +
                                   std::to_string(2 + i) + "/24 dev " + device + " && ip link set " + device + " up"),
             path.name + " configuration");
        keepProcess(path, std::move(process));
    }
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
    std::vector<std::string> configs;
    for (int i = 0; i < 2; ++i) {
        const std::string name = ends[i]->name;
        const std::string own = "10.66.0." + std::to_string(2 + i);
        const std::string other = "10.66.0." + std::to_string(3 - i);
        must(lab.run(*ends[i], "cd " + pki + " && " + options_.nebulaCert + " sign -name " + name + " -ip " + own +
                                   "/24 -out-crt " + name + ".crt -out-key " + name + ".key"),
             "nebula sign");
        configs.push_back(pki + "/" + name + ".yml");
        std::ofstream(configs.back()) << "pki:\n  ca: " << pki << "/ca.crt\n  cert: " << pki << "/" << name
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
    }
    path.start = [this, configs](Path& self) {
        TunnelLab& lab = *self.lab;
        TunnelLab::Member* ends[] = {&lab.a(), &lab.b()};
        forgetProcesses(self);
        for (int i : {1, 0}) {
            keepProcess(self, lab.spawn(*ends[i], {options_.nebula, "-config", configs[i]}));
        }
    };
    path.stop = [this](Path& self) { stopProcesses(self, {"nebula1"}); };
    path.start(path);
    paths_.push_back(std::move(path));
}

// Ends the path's processes (asked to, killed after a grace period) and waits until their devices
// are gone from both namespaces.
void Bench::stopProcesses(Path& path, const std::vector<std::string>& devices) {
    for (auto& process : processes_[path.name]) {
        process->signal(SIGTERM);
    }
    for (auto& process : processes_[path.name]) {
        process->stop(std::chrono::seconds(5));
    }
    forgetProcesses(path);
    TunnelLab& lab = *path.lab;
    for (const TunnelLab::Member* end : {&lab.a(), &lab.b()}) {
        for (const std::string& device : devices) {
            for (int i = 0; i < 100 && lab.run(*end, "ip link show " + device + " 2>/dev/null").status == 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
    }
}

void Bench::forgetProcesses(Path& path) {
    processes_[path.name].clear();
    path.pids.clear();
}

void Bench::keepProcess(Path& path, std::unique_ptr<ChildProcess> process) {
    path.pids.insert(path.pids.begin(), process->pid());
    processes_[path.name].push_back(std::move(process));
}

bool Bench::ping(const Path& path) {
    for (int i = 0; i < 20; ++i) {
        if (path.lab->run(path.lab->a(), "ping -c 1 -W 1 " + path.address, 5).status == 0) {
            return true;
        }
    }
    return false;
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

Sample Bench::measure(const Path& path, const std::string& test, bool count) {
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
    const bool udp = isUdp(test);
    const int seconds = runSeconds(udp);
    std::vector<double> cpuBefore;
    for (pid_t pid : path.pids) {
        cpuBefore.push_back(processCpuSeconds(pid));
    }
    // For Tindrel, each node's packet-thread system calls over the run and the packets that
    // crossed its TUN in that time: perf counts between the two readings of the TUN counters.
    TunnelLab::Member* nodes[] = {&a, &b};
    PerfCount perf[2];
    TunnelLab::TunPackets tunBefore[2];
    bool counting = false;
    if (count) {
        counting = true;
        for (int i = 0; i < 2; ++i) {
            counting = counting && perf[i].start(nodes[i]->process->pid(), dir_ + "/perf-" + nodes[i]->name);
        }
        for (int i = 0; i < 2; ++i) {
            tunBefore[i] = lab.tunPackets(*nodes[i]);
        }
        for (int i = 0; i < 2; ++i) {
            counting = counting && perf[i].command("enable");
        }
        if (!counting) {
            std::fprintf(stderr, "  %s %s: perf did not start counting (see %s/perf-*.txt)\n", path.name.c_str(),
                         test.c_str(), dir_.c_str());
        }
    }
    std::string command = "iperf3 -c " + path.address + " -p " + std::to_string(kPort) + " -t " + std::to_string(seconds) +
                          " -J";
    if (test == "tcp4") {
        command += " -P 4";
    } else if (udp) {
        char rate[32];
        std::snprintf(rate, sizeof(rate), "%.0fM", std::stod(test.substr(4)) * 1000);
        command += std::string(" -u -l ") + std::to_string(kDatagram) + " -b " + rate;
    }
    const auto result = lab.run(a, command, seconds + 30);
    Sample sample;
    for (std::size_t i = 0; i < path.pids.size(); ++i) {
        sample.cpuSeconds += processCpuSeconds(path.pids[i]) - cpuBefore[i];
    }
    if (counting) {
        for (int i = 0; i < 2; ++i) {
            counting = perf[i].command("disable") && counting;
        }
        for (int i = 0; i < 2; ++i) {
            const TunnelLab::TunPackets after = lab.tunPackets(*nodes[i]);
            SideCount side;
            side.packets =
                mtuSizedPackets(after.read - tunBefore[i].read, after.read_bytes - tunBefore[i].read_bytes, after.mtu) +
                mtuSizedPackets(after.written - tunBefore[i].written,
                                after.written_bytes - tunBefore[i].written_bytes, after.mtu);
            perf[i].finish(side);
            if (counting && side.packets > 0) {
                sample.sides[i] = side;
            }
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

// Stops both ends of the path, starts them again and returns the seconds from that start to the
// first echo reply that A gets from B through the tunnel; none when no reply comes in a minute.
std::optional<double> Bench::startup(Path& path) {
    TunnelLab& lab = *path.lab;
    path.stop(path);
    // A pings B every 10 ms from before the start; a ping that cannot begin yet (no route to B
    // while the tunnel's device is missing) is tried again 10 ms later. ping stamps its reply
    // with the wall clock (-D).
    const std::string pings = "until ping -n -D -i 0.01 -c 1 -w 30 " + path.address +
                              " 2>/dev/null; do sleep 0.01; done";
    auto pinger = lab.spawn(lab.a(), {"timeout", "60", "sh", "-c", pings});
    const double begin = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    try {
        path.start(path);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "  %s start-up: %s\n", path.name.c_str(), error.what());
        return std::nullopt;
    }
    std::optional<double> seconds;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!seconds && std::chrono::steady_clock::now() < deadline) {
        const auto line = pinger->readLine(std::chrono::seconds(1));
        if (!line) {
            continue;
        }
        const std::size_t open = line->find('[');
        const std::size_t close = line->find(']');
        if (line->find("bytes from") == std::string::npos || open == std::string::npos || close == std::string::npos ||
            close < open) {
            continue;
        }
        try {
            seconds = std::stod(line->substr(open + 1, close - open - 1)) - begin;
        } catch (const std::exception&) {
        }
    }
    pinger->stop(std::chrono::seconds(1));
    if (!seconds) {
        std::fprintf(stderr, "  %s start-up: B did not answer within a minute\n", path.name.c_str());
    }
    // Both ends carry the path again before the next one is timed.
    ready(path);
    return seconds;
}

void Bench::run() {
    if (options_.perf && throughputTests()) {
        options_.perf = perfHasSyscallEvents();
    }
    TunnelLab::Options lab;
    lab.node_program = TINDREL_TUNNEL_NODE;
    lab.log_level = "warning";
    lab.tun_queues = options_.tunQueues;
    lab.policies = json::array({json{{"protocols", {1}}}, json{{"protocols", {6, 17}}, {"ports", {kPort}}}});
    lab.work_dir = dir_ + "/direct";
    direct_ = std::make_unique<TunnelLab>(lab);
    if (throughputTests()) {
        lab.work_dir = dir_ + "/relayed";
        lab.cut_direct = true;
        relayed_ = std::make_unique<TunnelLab>(lab);

        Path veth;
        veth.name = "veth";
        veth.lab = direct_.get();
        veth.address = direct_->b().underlay;
        paths_.push_back(veth);
    }
    // An empty program path leaves that tunnel out (a quick run of Tindrel's paths alone).
    if (!options_.wireguardGo.empty()) {
        setUpWireGuard("wireguard-go (bookworm)", options_.wireguardGo, "wg0", 51820, "10.88.0");
    }
    if (!options_.wireguardGoTrixie.empty()) {
        setUpWireGuard("wireguard-go (trixie)", options_.wireguardGoTrixie, "wg1", 51821, "10.89.0");
    }
    if (!options_.nebula.empty()) {
        setUpNebula();
    }
    for (auto* entry : {direct_.get(), relayed_.get()}) {
        if (entry == nullptr) {
            continue;
        }
        Path path;
        path.name = entry == direct_.get() ? "Tindrel direct" : "Tindrel relayed";
        path.lab = entry;
        path.address = entry->b().endpoint;
        path.tindrel = true;
        path.peerState = entry == direct_.get() ? "Connected" : "Relaying";
        path.pids = {entry->a().process->pid(), entry->b().process->pid()};
        if (entry == relayed_.get()) {
            path.pids.push_back(entry->orchestrator().process->pid());
        } else {
            path.start = [](Path& self) {
                TunnelLab& lab = *self.lab;
                lab.startNodes({&lab.b(), &lab.a()});
                self.pids = {lab.a().process->pid(), lab.b().process->pid()};
            };
            path.stop = [](Path& self) {
                self.lab->stopNode(self.lab->a());
                self.lab->stopNode(self.lab->b());
            };
        }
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
        if (!path.pids.empty()) {
            path.idleRssMB = memoryMB(path.pids.front(), "VmRSS");
        }
    }

    for (const char* test : {"tcp1", "tcp4"}) {
        if (wants(test)) {
            tests_.push_back(test);
        }
    }
    if (wants("udp")) {
        for (double rate : {0.1, 0.2, 0.4, 0.8, 1.6}) {
            char name[32];
            std::snprintf(name, sizeof(name), "udp %.2f", rate);
            tests_.push_back(name);
        }
    }
    for (int repetition = 1; repetition <= options_.repetitions && !tests_.empty(); ++repetition) {
        std::fprintf(stderr, "repetition %d of %d\n", repetition, options_.repetitions);
        for (const std::string& test : tests_) {
            for (const Path& path : paths_) {
                samples_[path.name][test].push_back(measure(path, test, false));
            }
        }
    }
    if (options_.perf && !tests_.empty()) {
        std::fprintf(stderr, "counting system calls\n");
        for (const std::string& test : tests_) {
            for (const Path& path : paths_) {
                if (path.tindrel) {
                    counted_[path.name][test] = measure(path, test, true);
                }
            }
        }
    }
    // The start-up runs replace the processes: their memory is taken first.
    for (Path& path : paths_) {
        if (!path.pids.empty()) {
            path.loadedRssMB = memoryMB(path.pids.front(), "VmRSS");
            path.peakRssMB = memoryMB(path.pids.front(), "VmHWM");
        }
    }
    for (int repetition = 1; repetition <= options_.repetitions && wants("startup"); ++repetition) {
        std::fprintf(stderr, "start-up %d of %d\n", repetition, options_.repetitions);
        for (Path& path : paths_) {
            if (path.start) {
                if (const auto seconds = startup(path)) {
                    startups_[path.name].push_back(*seconds);
                }
            }
        }
    }
    report();
}

void Bench::report() {
    const auto stats = [&](const std::string& path, const std::string& test) {
        std::vector<double> gbps;
        std::vector<double> cpu;
        std::vector<double> loss;
        std::vector<double> syscalls[2];
        std::vector<double> futex[2];
        for (const Sample& sample : samples_[path][test]) {
            gbps.push_back(sample.gbps);
            loss.push_back(sample.lossPercent);
            if (sample.gbps > 0) {
                cpu.push_back(sample.cpuSeconds / runSeconds(isUdp(test)) / sample.gbps);
            }
        }
        if (const auto ofPath = counted_.find(path); ofPath != counted_.end()) {
            if (const auto sample = ofPath->second.find(test); sample != ofPath->second.end()) {
                for (int i = 0; i < 2; ++i) {
                    if (const std::optional<SideCount>& side = sample->second.sides[i]) {
                        const double packets = static_cast<double>(side->packets);
                        syscalls[i].push_back(static_cast<double>(side->syscalls) / packets);
                        futex[i].push_back(static_cast<double>(side->futex) / packets);
                    }
                }
            }
        }
        struct Stats {
            double min, median, max, cpu, loss;
            double syscalls[2];  // per MTU-sized packet, -1 when not counted
            double futex[2];
        };
        Stats s{gbps.empty() ? 0 : *std::min_element(gbps.begin(), gbps.end()),
                median(gbps),
                gbps.empty() ? 0 : *std::max_element(gbps.begin(), gbps.end()),
                median(cpu),
                median(loss),
                {-1, -1},
                {-1, -1}};
        for (int i = 0; i < 2; ++i) {
            if (!syscalls[i].empty()) {
                s.syscalls[i] = median(syscalls[i]);
                s.futex[i] = median(futex[i]);
            }
        }
        return s;
    };

    if (!tests_.empty()) {
        std::printf(
            "\nA to B through each path, iperf3, %d s per TCP run, %d s per UDP run, %d repetitions, interleaved\n",
            runSeconds(false), runSeconds(true), options_.repetitions);
    }
    for (const std::string& test : tests_) {
        std::printf("\n%s%s\n", test.c_str(),
                    test == "tcp1"   ? " (one TCP stream)"
                    : test == "tcp4" ? " (four TCP streams)"
                                     : " Gb/s offered, 1200-byte UDP datagrams (Gb/s = delivered)");
        std::printf("  %-26s %22s %14s %14s %12s %10s %18s %18s\n", "path", "Gb/s min/median/max", "direct/path",
                    "relayed/path", "cores/Gb/s", "loss %", "A sysc/pkt (futex)", "B sysc/pkt (futex)");
        const double direct = stats("Tindrel direct", test).median;
        const double relayed = stats("Tindrel relayed", test).median;
        for (const Path& path : paths_) {
            const auto s = stats(path.name, test);
            char range[64];
            std::snprintf(range, sizeof(range), "%.3f/%.3f/%.3f", s.min, s.median, s.max);
            char syscalls[2][48] = {"-", "-"};
            for (int i = 0; i < 2; ++i) {
                if (s.syscalls[i] >= 0) {
                    std::snprintf(syscalls[i], sizeof(syscalls[i]), "%.3f (%.3f)", s.syscalls[i], s.futex[i]);
                }
            }
            char cpu[32] = "-";
            if (path.name != "veth") {
                std::snprintf(cpu, sizeof(cpu), "%.2f", s.cpu);
            }
            std::printf("  %-26s %22s %14.3f %14.3f %12s %10.2f %18s %18s\n", path.name.c_str(), range,
                        s.median > 0 ? direct / s.median : 0.0, s.median > 0 ? relayed / s.median : 0.0, cpu, s.loss,
                        syscalls[0], syscalls[1]);
        }
    }

    if (wants("udp")) {
        std::printf("\nUDP rate delivered without loss (the highest of the sweep with median loss below 1%%)\n");
        for (const Path& path : paths_) {
            double best = 0;
            for (const std::string& test : tests_) {
                if (isUdp(test)) {
                    const auto s = stats(path.name, test);
                    if (s.loss < 1.0 && s.median > best) {
                        best = s.median;
                    }
                }
            }
            std::printf("  %-26s %8.3f Gb/s  %10.0f packets/s\n", path.name.c_str(), best, best * 1e9 / (kDatagram * 8));
        }
    }

    if (!tests_.empty()) {
        std::printf("\nResident memory of A's tunnel process (MB): idle before the first run, after the last, peak\n");
        for (const Path& path : paths_) {
            if (!path.pids.empty()) {
                std::printf("  %-26s %8.1f %8.1f %8.1f\n", path.name.c_str(), path.idleRssMB, path.loadedRssMB,
                            path.peakRssMB);
            }
        }
    }

    if (!startups_.empty()) {
        std::printf("\nStart-up to the first answered ping (ms), %d repetitions, interleaved\n", options_.repetitions);
        std::printf("  %-26s %22s %16s\n", "path", "ms min/median/max", "Tindrel/path");
        const auto found = startups_.find("Tindrel direct");
        const double tindrel = found != startups_.end() ? median(found->second) : 0;
        for (const Path& path : paths_) {
            const auto times = startups_.find(path.name);
            if (times == startups_.end()) {
                if (path.start) {
                    std::printf("  %-26s %22s %16s\n", path.name.c_str(), "no answer", "-");
                }
                continue;
            }
            const std::vector<double>& seconds = times->second;
            char range[64];
            std::snprintf(range, sizeof(range), "%.0f/%.0f/%.0f",
                          *std::min_element(seconds.begin(), seconds.end()) * 1000, median(seconds) * 1000,
                          *std::max_element(seconds.begin(), seconds.end()) * 1000);
            char ratio[32] = "-";
            if (tindrel > 0 && median(seconds) > 0) {
                std::snprintf(ratio, sizeof(ratio), "%.2f", tindrel / median(seconds));
            }
            std::printf("  %-26s %22s %16s\n", path.name.c_str(), range, ratio);
        }
    }

    std::printf("\n");
    if (!tests_.empty()) {
        std::printf(
            "cores/Gb/s: CPU time of the tunnel's processes (both ends; the relay too) per second of the run,\n"
            "per Gb/s delivered. A/B sysc/pkt (futex): on each node (A sends, B receives), the system calls of\n"
            "Tindrel's packet threads (td-io-*) per tunnelled packet, and of those the futex calls, counted by\n"
            "perf over one more run of the test after the timed ones (counting slows the node). Tunnelled\n"
            "packets are the MTU-sized packets that crossed the node's TUN: for each direction (read,\n"
            "written) max(packets, bytes / MTU), as with offloads the TUN counts a TCP super-packet of up to\n"
            "64 KiB as one packet.\n");
    }
    if (!startups_.empty()) {
        std::printf(
            "Start-up: both ends' tunnel processes are stopped, everything else stays; A pings B through the\n"
            "tunnel every 10 ms (ping -i 0.01, started again every 10 ms while there is no route yet). Timed:\n"
            "from just before the processes are started again to the first echo reply at A (ping's own\n"
            "time stamp). This takes in the same start steps as the set-up before the throughput runs, B's\n"
            "end first, then A's: wireguard-go: the process, waiting for its device, wg set and the ip\n"
            "commands for its address and link; nebula: the process with its configuration file; Tindrel:\n"
            "both client nodes up to their ready line (each with a new key), the orchestrator-role node\n"
            "(kept running) told their new keys, then both configured; then the handshakes that the first\n"
            "packets cause. Tindrel/path: Tindrel direct's median over the path's (below 1: Tindrel answers\n"
            "sooner).\n");
    }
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
        } else if (arg == "--tests" && hasValue) {
            options.tests.clear();
            std::istringstream list(argv[++i]);
            for (std::string test; std::getline(list, test, ',');) {
                if (std::find(std::begin(kAllTests), std::end(kAllTests), test) == std::end(kAllTests)) {
                    std::fprintf(stderr, "unknown test in --tests (known: tcp1,tcp4,udp,startup)\n");
                    return 2;
                }
                options.tests.insert(test);
            }
            if (options.tests.empty()) {
                std::fprintf(stderr, "--tests needs at least one of tcp1,tcp4,udp,startup\n");
                return 2;
            }
        } else if (arg == "--keep") {
            options.keep = true;
        } else if (arg == "--tun-queues" && hasValue) {
            const int queues = std::atoi(argv[++i]);
            if (queues < 1 || queues > 16) {
                std::fprintf(stderr, "--tun-queues: 1 to 16\n");
                return 2;
            }
            options.tunQueues = static_cast<unsigned>(queues);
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
