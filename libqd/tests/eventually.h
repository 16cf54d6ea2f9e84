#pragma once

#include <chrono>
#include <thread>

namespace QD::Test {

// Waits until `condition` holds, looking again every millisecond, or until `timeout` has passed.
// Returns whether it held. The one wait for "eventually" of every test. The timeout is generous, met
// by a loaded two-core machine under the sanitizers: it only bounds how long a failing test hangs.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace QD::Test
