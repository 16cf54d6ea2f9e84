#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace QD::Platform {

// Base of the layer's reference-counted handles. An object is created holding one reference, which
// belongs to whoever created or copied it; `release` drops a reference and the last one destroys
// the object. Functions named "get" hand out a reference that the caller does not own.
class Object {
public:
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    void retain() const noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
    void release() const noexcept {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete this;
        }
    }
    std::uint32_t retainCount() const noexcept { return refs_.load(std::memory_order_acquire); }

protected:
    Object() noexcept = default;
    virtual ~Object() = default;

private:
    mutable std::atomic<std::uint32_t> refs_{1};
};

// Drops one reference; a null handle is not allowed, as with the system's own release.
inline void release(const Object* object) noexcept { object->release(); }

template <typename T>
T* retain(T* object) noexcept {
    if (object != nullptr) {
        object->retain();
    }
    return object;
}

// An owning pointer for the layer's own bookkeeping.
template <typename T>
class Ref {
public:
    Ref() noexcept = default;
    // Takes over a reference the caller owns.
    static Ref adopt(T* object) noexcept {
        Ref ref;
        ref.object_ = object;
        return ref;
    }
    // Adds a reference of its own.
    static Ref share(T* object) noexcept { return adopt(retain(object)); }

    Ref(const Ref& other) noexcept : object_(retain(other.object_)) {}
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~Ref() {
        if (object_ != nullptr) {
            object_->release();
        }
    }

    T* get() const noexcept { return object_; }
    T* operator->() const noexcept { return object_; }
    T& operator*() const noexcept { return *object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    // Hands the reference to the caller.
    T* leak() noexcept { return std::exchange(object_, nullptr); }

private:
    T* object_ = nullptr;
};

}  // namespace QD::Platform
