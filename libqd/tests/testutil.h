#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace QD::Test {

// The text of the std::runtime_error (or subclass) that `call` throws, or "no error".
inline std::string errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace QD::Test
