#include "labtunnelprovider.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tindrel/host/networkresolver.h"

namespace QD::Lab {

namespace {

using nlohmann::json;

NodeMainOptions labOptions(std::string domain, std::string key, const Peer::TimerLimits& peerTimerLimits) {
    NodeMainOptions options;
    options.peerTimerLimits = peerTimerLimits;
    NetworkResolver::Options where;
    where.orchestrator_domain = std::move(domain);
    where.lighthouse_key = Crypto::Secp256R1::PublicKey(key);
    options.discovery = [where](const Protocol::NodeId& networkId, OrchestratorsFound found) {
        return std::make_shared<NetworkResolver>(networkId, std::move(found), std::vector<Protocol::NodeId>{}, where);
    };
    return options;
}

json settingsJson(const Platform::TunnelProvider::SettingsRecord& record) {
    json entry = json::object();
    if (record.error) {
        entry["error"] = record.error->description;
    }
    if (!record.settings) {
        entry["cleared"] = true;
        return entry;
    }
    const Platform::TunnelNetworkSettings& settings = *record.settings;
    entry["ipv4"] = settings.ipv4Settings ? json(settings.ipv4Settings->addresses) : json(nullptr);
    entry["ipv6"] = settings.ipv6Settings ? json(settings.ipv6Settings->addresses) : json(nullptr);
    if (settings.dnsSettings) {
        entry["dns"] = {{"servers", settings.dnsSettings->servers},
                        {"match_domains", settings.dnsSettings->matchDomains.value_or(std::vector<std::string>{})}};
    } else {
        entry["dns"] = nullptr;
    }
    if (settings.proxySettings) {
        entry["proxy"] = {{"url", settings.proxySettings->proxyAutoConfigurationURL.value_or("")},
                          {"match_domains", settings.proxySettings->matchDomains.value_or(std::vector<std::string>{})}};
    } else {
        entry["proxy"] = nullptr;
    }
    return entry;
}

}  // namespace

LabTunnelProvider::LabTunnelProvider(std::string logDirectory, std::string orchestratorDomain,
                                     std::string lighthouseKey, const Peer::TimerLimits& peerTimerLimits)
    : PacketTunnelProvider(logDirectory,
                           labOptions(std::move(orchestratorDomain), std::move(lighthouseKey), peerTimerLimits)),
      record_(std::filesystem::path(logDirectory) / "tunnel-settings.jsonl", std::ios::app) {
    recorder_ = std::thread([this] { recordSettings(); });
}

LabTunnelProvider::~LabTunnelProvider() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    recorder_.join();
}

void LabTunnelProvider::recordSettings() {
    std::size_t written = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
        const bool last = stopping_;
        const std::vector<SettingsRecord> history = settingsHistory();
        for (; written < history.size(); ++written) {
            record_ << settingsJson(history[written]).dump() << std::endl;
        }
        if (last) {
            return;
        }
        wake_.wait_for(lock, std::chrono::milliseconds(100));
    }
}

}  // namespace QD::Lab
