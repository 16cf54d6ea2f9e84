#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <lwip/udp.h>

#include "testkit/lwiptestkit.h"
#include "qd/log.h"
#include "tindrel/engine/lwipinterface.h"

// Not run under ThreadSanitizer: the stack's own check reads its lock-holder record without the
// lock, which is the point of calling it from a thread that does not hold the lock.
namespace QD {
namespace {

using namespace std::chrono_literals;

TEST(LWIPCoreLockCheck, RawCallWithoutTheCoreLockEndsTheNode) {
    LWIPInterface iface;
    TestKit::LogCapture log;
    struct udp_pcb* pcb = udp_new();  // without the core lock
    std::string message = "<no critical error>";
    try {
        TestKit::runLoopUntil([] { return false; }, 5s);
    } catch (const Log::CriticalError& error) {
        message = error.message;
    }
    EXPECT_EQ(message, "LWIP assertion failed: Function called without core lock");
    EXPECT_EQ(log.messages("Critical"),
              std::vector<std::string>{"LWIP assertion failed: Function called without core lock"});
    LWIPCoreLock core;
    udp_remove(pcb);
}

}  // namespace
}  // namespace QD
