#include "tindrel/engine/lwipinterface.h"

#include <cstring>
#include <deque>
#include <exception>
#include <string>
#include <utility>

#include "qd/eventloop.h"
#include "qd/log.h"
#include "qd/raiiholder.h"

namespace QD {

namespace {

void dropPacket(PacketBuffer&&) {}

void borrowNothing(std::uint8_t*) {}

// Raises `error` again on the event-loop thread, where it ends the node. The registration is kept
// for the rest of the process so that nothing can cancel the job.
void postCriticalError(Log::CriticalError error) noexcept {
    static std::mutex kept_mutex;
    static std::deque<RAIIHolder<std::uint64_t>> kept;
    try {
        auto holder = EventLoop::instance().postEvent(
            [error = std::move(error)]() -> void { throw error; });
        std::lock_guard lock(kept_mutex);
        kept.push_back(std::move(holder));
    } catch (...) {
        // No memory or no loop: nothing is left that could end the node from here.
    }
}

}  // namespace

LWIPInitializer::LWIPInitializer() {
    tcpip_init(&LWIPInitializer::initDone, this);
    std::unique_lock lock(mutex_);
    cond_.wait(lock, [this] { return done_; });
}

void LWIPInitializer::initDone(void* arg) {
    auto* self = static_cast<LWIPInitializer*>(arg);
    std::lock_guard lock(self->mutex_);
    self->done_ = true;
    self->cond_.notify_one();
}

LWIPInterface::LWIPInterface() : ipv6_handler_(dropPacket) {
    static LWIPInitializer initializer;

    ip4_addr_t any;
    ip4_addr_set_zero(&any);
    LWIPCoreLock core;
    netif_add(&netif_, &any, &any, &any, this, &LWIPInterface::initTrampoline, tcpip_input);
    netif_set_link_up(&netif_);
    netif_set_up(&netif_);
}

LWIPInterface::~LWIPInterface() {
    {
        LWIPCoreLock core;
#if LWIP_NETIF_LOOPBACK
        // Packets looped back to this interface and not yet taken in go with it.
        if (netif_.loop_first != nullptr) {
            pbuf_free(netif_.loop_first);
            netif_.loop_first = nullptr;
            netif_.loop_last = nullptr;
        }
#endif
        netif_remove(&netif_);
        ipv6_handler_ = dropPacket;
    }
    // The stack's thread may still hold a queued call that takes looped-back packets in through
    // this interface: wait until it has passed everything queued so far.
    struct Waiter {
        std::mutex mutex;
        std::condition_variable cond;
        bool passed = false;
    } waiter;
    const auto pass = [](void* arg) {
        auto* w = static_cast<Waiter*>(arg);
        std::lock_guard lock(w->mutex);
        w->passed = true;
        w->cond.notify_one();
    };
    if (tcpip_callback(pass, &waiter) == ERR_OK) {
        std::unique_lock lock(waiter.mutex);
        waiter.cond.wait(lock, [&] { return waiter.passed; });
    }
}

err_t LWIPInterface::initTrampoline(struct netif* netif) {
    static_cast<LWIPInterface*>(netif->state)->initIface();
    return ERR_OK;
}

void LWIPInterface::initIface() {
    netif_.name[0] = 'T';
    netif_.name[1] = 'D';
    netif_.mtu = kMTU;
    netif_.output_ip6 = &LWIPInterface::outputIPv6Trampoline;
    netif_.hwaddr_len = 0;
    netif_.flags = 0;
}

void LWIPInterface::addIPv6Address(const IPv6Address& address) {
    ip6_addr_t lwip_address;
    std::memcpy(lwip_address.addr, address.data(), sizeof(lwip_address.addr));
    ip6_addr_clear_zone(&lwip_address);

    LWIPCoreLock core;
    s8_t slot = -1;
    if (netif_add_ip6_address(&netif_, &lwip_address, &slot) == ERR_OK && slot >= 0) {
        netif_ip6_addr_set_state(&netif_, slot, IP6_ADDR_PREFERRED);
    }
}

void LWIPInterface::setIPv6Handler(IPv6Handler handler) {
    if (!handler) {
        handler = dropPacket;
    }
    LWIPCoreLock core;
    ipv6_handler_.swap(handler);
    // The old handler is destroyed after the lock is released.
}

void LWIPInterface::input(PacketBuffer&& packet) {
    const std::size_t length = packet.length();
    if (length == 0 || length > 0xFFFF) {
        return;  // not an IP packet
    }
    struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(length), PBUF_POOL);
    if (p == nullptr) {
        QD_LOG_LIMITED(input_warnings_, Log::Warning, "LWIPInterface: Failed to allocate PBUF");
        return;
    }
    pbuf_take(p, packet.data(), static_cast<u16_t>(length));
    if (netif_.input(p, &netif_) != ERR_OK) {
        pbuf_free(p);
    }
}

err_t LWIPInterface::outputIPv6Trampoline(struct netif* netif, struct pbuf* p,
                                          const ip6_addr_t* next_hop) {
    static_cast<LWIPInterface*>(netif->state)->outputIPv6(p, next_hop);
    return ERR_OK;
}

void LWIPInterface::outputIPv6(struct pbuf* p, const ip6_addr_t* /*next_hop*/) {
    try {
        if (p->len == p->tot_len) {
            ipv6_handler_(PacketBuffer(static_cast<std::uint8_t*>(p->payload), p->len, borrowNothing));
            return;
        }
        if (p->tot_len > kMaxOutputChain) {
            return;
        }
        std::uint8_t contiguous[kMaxOutputChain];
        const u16_t copied = pbuf_copy_partial(p, contiguous, p->tot_len, 0);
        ipv6_handler_(PacketBuffer(contiguous, copied, borrowNothing));
    } catch (const Log::CriticalError& error) {
        postCriticalError(error);
    } catch (const std::exception& error) {
        try {
            QD_LOG_LIMITED(output_warnings_, Log::Warning, "LWIPInterface: {}", error.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            QD_LOG_LIMITED(output_warnings_, Log::Warning, "LWIPInterface: {}", "unknown exception");
        } catch (...) {
        }
    }
}

ip_addr_t LWIPInterface::toLWIPAddress(const std::variant<IPv4Address, IPv6Address>& address) {
    ip_addr_t result;
    std::memset(&result, 0, sizeof(result));
    if (const auto* v4 = std::get_if<IPv4Address>(&address)) {
        IP_SET_TYPE_VAL(result, IPADDR_TYPE_V4);
        std::memcpy(&ip_2_ip4(&result)->addr, v4->data(), 4);
    } else {
        const auto& v6 = std::get<IPv6Address>(address);
        IP_SET_TYPE_VAL(result, IPADDR_TYPE_V6);
        std::memcpy(ip_2_ip6(&result)->addr, v6.data(), 16);
        ip6_addr_clear_zone(ip_2_ip6(&result));
    }
    return result;
}

}  // namespace QD

extern "C" void lwip_tindrel_assert(const char* message) {
    const char* text = message != nullptr ? message : "";
    try {
        QD_LOG(QD::Log::Critical, "LWIP assertion failed: {}", text);
        // The threshold is never below Critical, so the line above always throws; without it the
        // node still has to end.
        QD::postCriticalError(QD::Log::CriticalError{std::string("LWIP assertion failed: ") + text});
    } catch (const QD::Log::CriticalError& error) {
        QD::postCriticalError(error);
    } catch (...) {
        try {
            QD::postCriticalError(QD::Log::CriticalError{std::string("LWIP assertion failed: ") + text});
        } catch (...) {
        }
    }
}
