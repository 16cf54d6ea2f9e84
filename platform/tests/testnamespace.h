#pragma once

#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace QD::Testing {

// A network namespace that a test makes for itself ("ip netns add") and removes when the object
// goes, also when the test fails. Namespaces left behind by a test process that died are removed
// when the next one is made.
class TestNamespace {
public:
    TestNamespace();
    TestNamespace(const TestNamespace&) = delete;
    TestNamespace& operator=(const TestNamespace&) = delete;
    ~TestNamespace();

    const std::string& name() const noexcept { return name_; }

    // Runs `f` on a thread that has entered the namespace, so that the sockets and interfaces it
    // makes live there; returns what `f` returns and rethrows what it throws.
    template <typename F>
    auto inside(F&& f) -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        std::exception_ptr failure;
        if constexpr (std::is_void_v<R>) {
            std::thread thread([&] {
                try {
                    enter();
                    f();
                } catch (...) {
                    failure = std::current_exception();
                }
            });
            thread.join();
            if (failure) {
                std::rethrow_exception(failure);
            }
        } else {
            std::optional<R> result;
            std::thread thread([&] {
                try {
                    enter();
                    result.emplace(f());
                } catch (...) {
                    failure = std::current_exception();
                }
            });
            thread.join();
            if (failure) {
                std::rethrow_exception(failure);
            }
            return std::move(*result);
        }
    }

    struct Result {
        int status = -1;
        std::string output;
    };
    // Runs a shell command inside the namespace, ended after `seconds`; standard output and error
    // are collected.
    Result run(const std::string& command, int seconds = 10) const;

    // The JSON answer of "ip -j <arguments>" inside the namespace; throws std::runtime_error when
    // the command fails.
    nlohmann::json ip(const std::string& arguments) const;
    // The addresses of an interface other than link-local ones, as "address/length".
    std::vector<std::string> addresses(const std::string& interface) const;
    // The routes through an interface other than link-local ones, as "destination protocol"
    // ("default" for the default route).
    std::vector<std::string> routes(const std::string& interface) const;

    // Runs a shell command in the test's own namespace, ended after `seconds`.
    static Result shell(const std::string& command, int seconds = 10);

private:
    void enter() const;

    std::string name_;
};

}  // namespace QD::Testing
