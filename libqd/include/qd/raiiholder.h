#pragma once

#include <functional>
#include <utility>

namespace QD {

// A value and the function that releases it. Move-only; releases exactly once, on destruction or
// when another holder is move-assigned over it.
template <typename T>
class RAIIHolder {
public:
    using Deleter = std::function<void(T)>;

    RAIIHolder() noexcept : value_{} {}
    RAIIHolder(T value, Deleter deleter) : value_(std::move(value)), deleter_(std::move(deleter)) {}

    RAIIHolder(const RAIIHolder&) = delete;
    RAIIHolder& operator=(const RAIIHolder&) = delete;

    RAIIHolder(RAIIHolder&& other) noexcept
        : value_(std::move(other.value_)), deleter_(std::move(other.deleter_)) {
        other.deleter_ = nullptr;
    }

    RAIIHolder& operator=(RAIIHolder&& other) noexcept {
        if (this != &other) {
            reset();
            value_ = std::move(other.value_);
            deleter_ = std::move(other.deleter_);
            other.deleter_ = nullptr;
        }
        return *this;
    }

    ~RAIIHolder() { reset(); }

    // Releases what the holder owns now; the holder is empty afterwards.
    void reset() noexcept {
        if (deleter_) {
            Deleter deleter = std::move(deleter_);
            deleter_ = nullptr;
            T value = std::exchange(value_, T{});
            deleter(value);
        }
    }

    const T& value() const noexcept { return value_; }
    explicit operator bool() const noexcept { return static_cast<bool>(deleter_); }

private:
    T value_;
    Deleter deleter_;
};

}  // namespace QD
