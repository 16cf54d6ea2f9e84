#include "tindrel/host/packettunnelprovider.h"

#include <exception>
#include <system_error>
#include <utility>
#include <variant>

#include "platform/mainqueue.h"
#include "qd/eventloop.h"
#include "qd/log.h"
#include "tindrel/engine/frontendipc.h"
#include "tindrel/engine/macosfrontendipc.h"

namespace QD {

namespace {

MacOSFrontendIPC& channel() { return static_cast<MacOSFrontendIPC&>(FrontendIPC::instance()); }

}  // namespace

PacketTunnelProvider::PacketTunnelProvider(std::string logDirectory, NodeMainOptions nodeOptions)
    : log_directory_(std::move(logDirectory)), node_options_(std::move(nodeOptions)), shared_(std::make_shared<Shared>()) {
    node_options_.loop = nullptr;
    node_options_.ipc = nullptr;
    shared_->provider = this;
}

PacketTunnelProvider::~PacketTunnelProvider() {
    if (nodeThreadExists()) {
        stop_tunnel_called_ = true;
        stopThreads();
    }
    std::lock_guard lock(shared_->provider_mutex);
    shared_->provider = nullptr;
}

Platform::ProviderError PacketTunnelProvider::error(std::string_view text) {
    return Platform::ProviderError{std::string(kErrorDomain), kErrorCode, std::string(text)};
}

bool PacketTunnelProvider::nodeThreadExists() const {
    std::lock_guard lock(shared_->thread_mutex);
    return shared_->thread.joinable();
}

void PacketTunnelProvider::startTunnel(Platform::TunnelOptions options, StartCompletion completion) {
    if (nodeThreadExists()) {
        stop_tunnel_called_ = true;
        stopThreads();
    }
    Log::init("td-vodov", Log::Debug, false, log_directory_);
    stop_tunnel_called_ = false;

    // Only a port number is accepted, and only one that is a port: a larger number would name
    // another port once cut to 16 bits.
    const auto option = options.find("port");
    const auto* number = option != options.end() ? std::get_if<std::int64_t>(&option->second) : nullptr;
    if (number == nullptr || *number < 1 || *number > 65535) {
        completion(error(kNoPortText));
        return;
    }
    const auto port = static_cast<std::uint16_t>(*number);

    try {
        channel().connect(port);
    } catch (const Log::CriticalError& e) {
        completion(error(e.message));
        return;
    } catch (const std::exception& e) {
        channel().close();
        completion(error(e.what()));
        return;
    }

    try {
        startThreads();
    } catch (const std::exception& e) {
        channel().close();
        completion(error(e.what()));
        return;
    }
    completion(std::nullopt);
}

void PacketTunnelProvider::stopTunnel(StopReason, StopCompletion completion) {
    stop_tunnel_called_ = true;
    stopThreads();
    completion();
}

void PacketTunnelProvider::startThreads() {
    std::lock_guard lock(shared_->thread_mutex);
    const std::uint64_t generation = ++shared_->generation;
    shared_->thread = std::thread([this, generation] { nodeThread(generation); });
}

void PacketTunnelProvider::stopThreads() {
    EventLoop& loop = EventLoop::instance();
    // The exit goes to the loop as posted work, which the node thread runs whether its loop runs
    // already or starts later; the node thread's loop is the only one that runs it. Work that has
    // not run is taken back below, so that it never ends a later node thread's loop.
    RAIIHolder<std::uint64_t> exitJob = loop.postEvent([&loop] { loop.exit(); });
    {
        std::lock_guard lock(shared_->thread_mutex);
        if (shared_->thread.joinable()) {
            shared_->thread.join();
        }
    }
    exitJob.reset();
    channel().close();
}

void PacketTunnelProvider::nodeThread(std::uint64_t generation) {
    // The tunnel device takes the provider as the platform's provider base.
    node_main(static_cast<Platform::TunnelProvider*>(this), node_options_);
    if (!stop_tunnel_called_) {
        Platform::MainQueue::main().async([shared = shared_, generation] { cancelWork(shared, generation); });
    }
}

void PacketTunnelProvider::cancelWork(const std::shared_ptr<Shared>& shared, std::uint64_t generation) {
    {
        std::lock_guard lock(shared->thread_mutex);
        if (shared->generation != generation) {
            // A later start request has ended this node thread and started another one: the
            // tunnel belongs to that one now.
            return;
        }
        if (shared->thread.joinable()) {
            shared->thread.join();
        }
    }
    std::lock_guard lock(shared->provider_mutex);
    if (shared->provider != nullptr) {
        shared->provider->cancelTunnelWithError(error(kDisconnectedText));
    }
}

}  // namespace QD
