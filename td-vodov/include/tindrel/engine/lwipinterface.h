#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <variant>

#include <lwip/ip_addr.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/sys.h>
#include <lwip/tcpip.h>

#include "qd/ipv6address.h"
#include "qd/loglimiter.h"
#include "qd/octetarray.h"
#include "qd/packetbuffer.h"

// The stack's assertion hook: logs "LWIP assertion failed: {}" as Critical and has the critical
// error raised on the event loop, which ends the node. Returns normally to the stack.
extern "C" void lwip_tindrel_assert(const char* message);

namespace QD {

// Holds the stack's core lock for a scope. The lock is a plain mutex: code that the stack calls
// with the lock held (its callbacks, an interface's output) must never take it again.
class LWIPCoreLock {
public:
    LWIPCoreLock() { sys_lock_tcpip_core(); }
    ~LWIPCoreLock() { sys_unlock_tcpip_core(); }
    LWIPCoreLock(const LWIPCoreLock&) = delete;
    LWIPCoreLock& operator=(const LWIPCoreLock&) = delete;
};

// Starts the stack and its thread; returns once the thread runs. One exists per process (inside
// the LWIPInterface constructor); the stack then runs until the process ends.
class LWIPInitializer {
public:
    LWIPInitializer();
    LWIPInitializer(const LWIPInitializer&) = delete;
    LWIPInitializer& operator=(const LWIPInitializer&) = delete;

private:
    static void initDone(void* arg);

    std::mutex mutex_;
    std::condition_variable cond_;
    bool done_ = false;
};

// The node's one network interface in the userspace stack: bare IP packets, no link layer, MTU
// 1280. Received control-tunnel packets enter the stack through input(); IPv6 packets the stack
// sends through the interface go to ipv6_handler_. Neither copyable nor movable: the stack keeps
// a pointer to it.
class LWIPInterface {
public:
    // Called with each IPv6 packet the stack sends. The bytes belong to the stack or to the
    // caller's stack frame: the handler sends or copies them before it returns. It runs with the
    // core lock held and must not take it.
    using IPv6Handler = std::function<void(PacketBuffer&&)>;

    static constexpr std::uint16_t kMTU = 1280;
    // The longest packet that leaves as one contiguous buffer when the stack hands over a chain.
    static constexpr std::size_t kMaxOutputChain = 2048;

    // Starts the stack on the first construction in the process, then adds the interface, up.
    LWIPInterface();
    // Removes the interface; the stack keeps running.
    ~LWIPInterface();

    LWIPInterface(const LWIPInterface&) = delete;
    LWIPInterface& operator=(const LWIPInterface&) = delete;

    // Adds `address` in the preferred state (no duplicate address detection). An address that is
    // present already keeps its one slot.
    void addIPv6Address(const IPv6Address& address);

    // Hands one received IP packet (its bytes from the first up to its length, whatever the
    // position) to the stack. The caller keeps its buffer. Must not be called with the core lock
    // held.
    void input(PacketBuffer&& packet);

    // Replaces ipv6_handler_ under the core lock (the stack may call it at any time). An empty
    // handler drops what the stack sends.
    void setIPv6Handler(IPv6Handler handler);

    struct netif* lwipNetif() noexcept { return &netif_; }

    static ip_addr_t toLWIPAddress(const std::variant<IPv4Address, IPv6Address>& address);

private:
    static err_t initTrampoline(struct netif* netif);
    static err_t outputIPv6Trampoline(struct netif* netif, struct pbuf* p, const ip6_addr_t* next_hop);

    void initIface();
    void outputIPv6(struct pbuf* p, const ip6_addr_t* next_hop);

    struct netif netif_ {};
    // What the orchestrator sends through the control tunnel decides how often these come.
    LogLimiter input_warnings_{"LWIPInterface"};
    LogLimiter output_warnings_{"LWIPInterface"};

public:
    // Assign only under the core lock (or through setIPv6Handler).
    IPv6Handler ipv6_handler_;
};

}  // namespace QD
