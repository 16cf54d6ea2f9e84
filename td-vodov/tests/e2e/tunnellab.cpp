/*
 * Builds a small network of three node processes, each in its own namespace and joined by a
 * bridge, and drives them with JSON lines. The constructor lays the links, starts each node and
 * reads its public key, and only then configures them, since a configuration carries the keys of
 * others. Later calls go through request, which pairs one command with one line of output. The
 * remaining methods run other programs beside the nodes, cut or open the direct path, and read
 * counters and logs.
 */
#include "tunnellab.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace QD::Testing {

namespace {

using nlohmann::json;

constexpr const char* kNetworkId = "0a0b0c0d0e0f1011";
// Shared by cutDirect and openDirect: the cut has a table to itself, so deleting that table
// removes its chains and rules in one step.
constexpr const char* kCutTable = "tdcut";

// Turns a failed command into an exception that carries the command's output, so a half-built
// network stops the setup.
void must(const TestNamespace::Result& result, const std::string& what) {
    if (result.status != 0) {
        throw std::runtime_error(what + " failed: " + result.output);
    }
}

// A file that cannot be opened gives an empty string. threadCpuSeconds relies on this when a
// thread ends between the listing and the read.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

TunnelLab::TunnelLab(Options options) : options_(std::move(options)) {
    std::filesystem::create_directories(options_.work_dir);
    hub_ = std::make_unique<TestNamespace>();
    must(hub_->run("ip link add br0 type bridge && ip link set br0 up"), "bridge");

    struct Plan {
        const char* name;
        bool orchestrator;
        const char* id;
        const char* underlay;
        const char* endpoint;
    };
    // The underlay addresses carry the nodes' own UDP traffic over the bridge; the endpoint
    // addresses belong to the overlay inside the tunnel. The two ranges must stay apart.
    const Plan plans[] = {
        {"orchestrator", true, "0000000000000010", "10.99.0.1", "10.77.0.2"},
        {"a", false, "0000000000000020", "10.99.0.2", "10.77.0.10"},
        {"b", false, "0000000000000030", "10.99.0.3", "10.77.0.11"},
    };
    for (const Plan& plan : plans) {
        auto member = std::make_unique<Member>();
        member->name = plan.name;
        member->orchestrator = plan.orchestrator;
        member->id = plan.id;
        member->underlay = plan.underlay;
        member->endpoint = plan.endpoint;
        member->ns = std::make_unique<TestNamespace>();
        // Only the first letter of the name is used, giving "vo", "va" and "vb" in the hub. A
        // further member needs a different first letter, or its link cannot be created.
        const std::string veth = std::string("v") + plan.name[0];
        must(hub_->run("ip link add " + veth + " type veth peer name eth0 netns " + member->ns->name() +
                       " && ip link set " + veth + " master br0 up"),
             "veth of " + member->name);
        must(member->ns->run("ip addr add " + member->underlay + "/24 dev eth0 && ip link set eth0 up"),
             "underlay address of " + member->name);
        members_.push_back(std::move(member));
    }
    // Done before a node runs, so that the two clients have no chance to reach each other directly
    // first.
    if (options_.cut_direct) {
        cutDirect();
    }
    for (auto& member : members_) {
        startNode(*member);
    }
    // A second loop, because configure needs public keys that are known only after the other nodes
    // have reported ready.
    for (auto& member : members_) {
        configure(*member);
    }
}

TunnelLab::~TunnelLab() {
    // Quit goes to all nodes before any is waited for, so they shut down side by side. The
    // processes are then reaped before their namespaces are released.
    for (auto& member : members_) {
        if (member->process) {
            member->process->writeLine(R"({"cmd":"quit"})");
        }
    }
    for (auto& member : members_) {
        member->process.reset();
    }
    // The namespaces go with the members, the bridge with the hub.
    members_.clear();
    hub_.reset();
}

void TunnelLab::startNode(Member& member) {
    const std::string logDir = options_.work_dir + "/" + member.name;
    std::filesystem::create_directories(logDir);
    std::vector<std::string> command{"ip", "netns", "exec", member.ns->name(), options_.node_program, "--id", member.id,
                                     "--network", kNetworkId, "--role", member.orchestrator ? "orchestrator" : "client",
                                     "--port", std::to_string(kPort), "--log-dir", logDir, "--log-level",
                                     options_.log_level};
    // Without the option the node keeps its own default, so a single queue is not passed on.
    if (options_.tun_queues > 1) {
        command.insert(command.end(), {"--tun-queues", std::to_string(options_.tun_queues)});
    }
    member.process = std::make_unique<ChildProcess>(std::move(command), logDir + "/stderr.txt");
    // The first line of output must be the ready event. Nothing arrives if the node ended early or
    // took over 30 seconds; its standard error then becomes part of the message.
    const auto line = member.process->readLine(std::chrono::seconds(30));
    if (!line) {
        throw std::runtime_error("node " + member.name + " did not start: " + readFile(logDir + "/stderr.txt"));
    }
    const json ready = json::parse(*line);
    if (ready.value("event", "") != "ready") {
        throw std::runtime_error("node " + member.name + " did not start: " + *line);
    }
    // Taken from the node at each start, so a restart replaces the old values here. Nodes that
    // were configured with the old key know nothing of it until they are configured again.
    member.public_key = ready.at("public_key");
    member.interface = ready.at("interface");
}

// Does nothing for a stopped node. Afterwards `process` is null, so request must not be called for
// this node until startNode has run again.
void TunnelLab::stopNode(Member& node) {
    if (node.process) {
        node.process->writeLine(R"({"cmd":"quit"})");
        node.process->stop();
        node.process.reset();
    }
}

// Restarts in three steps: start the given nodes, tell the running ones that need the new keys,
// then configure the started ones.
void TunnelLab::startNodes(const std::vector<Member*>& nodes) {
    for (Member* node : nodes) {
        startNode(*node);
    }
    for (auto& member : members_) {
        const bool started = std::find(nodes.begin(), nodes.end(), member.get()) != nodes.end();
        // With only b restarted, the orchestrator is configured again because it holds b's key,
        // while a is left alone because it was never given that key. With the orchestrator
        // restarted, every running node learns its new key.
        const bool learns = member->orchestrator || std::any_of(nodes.begin(), nodes.end(), [](const Member* node) {
                                return node->orchestrator;
                            });
        if (!started && member->process && learns) {
            configure(*member);
        }
    }
    // Last on purpose: a started client hears of the orchestrator only here, and by then a running
    // orchestrator has already taken the client's new key.
    for (Member* node : nodes) {
        configure(*node);
    }
}

void TunnelLab::configure(Member& member) {
    json nodes = json::array();
    json orchestrators = json::array();
    json endpoints = json::object();
    for (const auto& other : members_) {
        // Set before the member itself is skipped: the endpoint map includes the member's own
        // address, while the node list names only the others.
        endpoints[other->endpoint] = other->id;
        if (other.get() == &member) {
            continue;
        }
        // Clients meet through the orchestrator: they know no key of each other, only the
        // orchestrator knows theirs.
        const bool keyed = other->orchestrator || member.orchestrator;
        nodes.push_back({{"id", other->id},
                         {"public_key", keyed ? other->public_key : std::string(128, '0')},
                         {"orchestrator", other->orchestrator}});
        if (other->orchestrator) {
            orchestrators.push_back({{"id", other->id},
                                     {"public_key", other->public_key},
                                     {"address", other->underlay + ":" + std::to_string(kPort)}});
        }
    }
    // The orchestrator role also answers on the subnet's first address.
    endpoints["10.77.0.1"] = orchestrator().id;
    const json command{{"cmd", "configure"},  {"nodes", nodes},       {"orchestrators", orchestrators},
                       {"endpoints", endpoints}, {"subnet", kSubnet},  {"prefix", kPrefix},
                       {"address", member.endpoint}, {"policies", options_.policies}};
    // Waiting for the answer means that the configuration has been accepted when this returns, so
    // the next node is configured against a settled one.
    const json answer = request(member, command);
    if (answer.value("event", "") != "configured") {
        throw std::runtime_error("node " + member.name + " refused its configuration: " + answer.dump());
    }
}

// Answers carry nothing that ties them to a command; the next line of output is taken as the
// answer. Commands to one node must therefore go one at a time, and a node that prints an extra
// line would shift the pairing. Throws when the node does not read, does not answer in time or
// answers with something that is not JSON.
json TunnelLab::request(Member& node, const json& command, std::chrono::milliseconds timeout) {
    if (!node.process->writeLine(command.dump())) {
        throw std::runtime_error("node " + node.name + " does not read its commands");
    }
    const auto line = node.process->readLine(timeout);
    if (!line) {
        throw std::runtime_error("node " + node.name + " did not answer " + command.dump());
    }
    return json::parse(*line);
}

std::string TunnelLab::peerState(Member& node, const Member& peer) {
    const json answer = request(node, {{"cmd", "status"}});
    for (const json& entry : answer.at("status").at("peers")) {
        if (entry.at("id") == peer.id) {
            return entry.at("state");
        }
    }
    // A peer that the node does not list has an empty state, so waitForPeerState goes on waiting
    // for it.
    return {};
}

bool TunnelLab::waitForPeerState(Member& node, const Member& peer, const std::string& state,
                                 std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The state is asked for before the clock is checked, so even a timeout of zero makes one
    // query. A node that does not answer makes request throw instead of giving false here.
    for (;;) {
        if (peerState(node, peer) == state) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

void TunnelLab::cutDirect() {
    const std::string table = std::string("inet ") + kCutTable;
    const std::string other = b().underlay;
    must(a().ns->run("nft add table " + table + " && nft add chain " + table +
                     " in '{ type filter hook input priority 0; }' && nft add chain " + table +
                     " out '{ type filter hook output priority 0; }' && nft add rule " + table + " in ip saddr " +
                     other + " drop && nft add rule " + table + " out ip daddr " + other + " drop"),
         "nft cut");
}

// Throws when there is no cut to remove, because nft refuses to delete a table that does not
// exist.
void TunnelLab::openDirect() { must(a().ns->run(std::string("nft delete table inet ") + kCutTable), "nft open"); }

TestNamespace::Result TunnelLab::run(const Member& node, const std::string& command, int seconds) {
    return node.ns->run(command, seconds);
}

// `argv` must not be empty, since its first element names the error file: iperf3 on b writes to
// "b-iperf3.txt". A second run of the same program appends to that file. The caller owns the
// process and should end it before the lab goes.
std::unique_ptr<ChildProcess> TunnelLab::spawn(const Member& node, const std::vector<std::string>& argv) {
    std::vector<std::string> full{"ip", "netns", "exec", node.ns->name()};
    full.insert(full.end(), argv.begin(), argv.end());
    return std::make_unique<ChildProcess>(full, options_.work_dir + "/" + node.name + "-" + argv.front() + ".txt");
}

// Adds up the CPU time of threads that share a name, so a pool appears as one entry. If the
// process is already gone, the listing fails without throwing and the map stays empty.
std::map<std::string, double> TunnelLab::threadCpuSeconds(const Member& node) const {
    std::map<std::string, double> seconds;
    const std::string tasks = "/proc/" + std::to_string(node.process->pid()) + "/task";
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(tasks, error)) {
        std::string name = readFile(entry.path().string() + "/comm");
        while (!name.empty() && name.back() == '\n') {
            name.pop_back();
        }
        // Nanoseconds on the CPU where the scheduler counts them, else user and system ticks.
        std::istringstream schedstat(readFile(entry.path().string() + "/schedstat"));
        double onCpu = 0;
        // The first number is the time on the CPU: 2500000000 gives 2.5 seconds. A missing file or
        // a zero falls through to the ticks below.
        if (schedstat >> onCpu && onCpu > 0) {
            seconds[name] += onCpu / 1e9;
            continue;
        }
        const std::string stat = readFile(entry.path().string() + "/stat");
        // The thread name stands in parentheses and may itself contain spaces or a ')', so only
        // the last one marks its end.
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        // Skips the parenthesis and the space after it, so the first word read is field 3. Fields
        // 14 and 15 are user and system time: 150 and 50 ticks at 100 per second give 2 seconds.
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        double user = 0;
        double system = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) {
                user = std::stod(field);
            } else if (i == 15) {
                system = std::stod(field);
            }
        }
        seconds[name] += (user + system) / tick;
    }
    return seconds;
}

TunnelLab::TunPackets TunnelLab::tunPackets(const Member& node) {
    // The JSON output of ip is an array even for one device. The `at` calls throw if an element is
    // missing, so a changed format cannot pass as a count of zero.
    const json link = node.ns->ip("-s link show dev " + node.interface).at(0);
    const json& stats = link.at("stats64");
    // The kernel counts what the node writes as received and what it hands to the node as sent.
    return TunPackets{stats.at("rx").at("packets").get<std::uint64_t>(), stats.at("tx").at("packets").get<std::uint64_t>(),
                      stats.at("rx").at("bytes").get<std::uint64_t>(), stats.at("tx").at("bytes").get<std::uint64_t>(),
                      link.at("mtu").get<unsigned>()};
}

std::string TunnelLab::logTails(std::size_t lines) const {
    std::string out;
    for (const auto& member : members_) {
        for (const char* file : {"/td-vodov.log", "/stderr.txt"}) {
            const std::string path = options_.work_dir + "/" + member->name + file;
            std::istringstream text(readFile(path));
            std::vector<std::string> all;
            for (std::string line; std::getline(text, line);) {
                all.push_back(line);
            }
            out += "== " + path + "\n";
            // The comparison comes first because the sizes are unsigned: 3 lines with a limit of
            // 10 start at 0 instead of wrapping around, and 50 lines start at 40. A missing file
            // leaves just its heading.
            for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) {
                out += all[i] + "\n";
            }
        }
    }
    return out;
}

}  // namespace QD::Testing
