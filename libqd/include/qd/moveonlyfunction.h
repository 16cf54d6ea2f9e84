#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace QD {

template <typename Signature>
class MoveOnlyFunction;

// A type-erased callable that may own move-only state (a unique_ptr, a holder, a socket). Small
// callables that move without throwing live in an inline buffer, so wrapping them does not
// allocate; larger ones go to the heap. Like std::function, the call operator is const and calls
// the target as a non-const object; unlike it, the wrapper can be moved but not copied. Calling an
// empty wrapper throws std::bad_function_call.
template <typename R, typename... Args>
class MoveOnlyFunction<R(Args...)> {
public:
    // Room for four pointers: enough for `this` plus a few captured values or a shared_ptr.
    static constexpr std::size_t kInlineSize = 4 * sizeof(void*);
    static constexpr std::size_t kInlineAlign = alignof(std::max_align_t);

    template <typename F>
    static constexpr bool fitsInline = sizeof(F) <= kInlineSize && alignof(F) <= kInlineAlign &&
                                       std::is_nothrow_move_constructible_v<F>;

    MoveOnlyFunction() noexcept = default;
    MoveOnlyFunction(std::nullptr_t) noexcept {}

    template <typename F, typename D = std::decay_t<F>,
              typename = std::enable_if_t<!std::is_same_v<D, MoveOnlyFunction> &&
                                          std::is_invocable_r_v<R, D&, Args...>>>
    MoveOnlyFunction(F&& f) {
        if constexpr (std::is_pointer_v<D> || std::is_member_pointer_v<D>) {
            if (f == nullptr) {
                return;
            }
        }
        if constexpr (fitsInline<D>) {
            ::new (static_cast<void*>(storage_.buffer)) D(std::forward<F>(f));
            ops_ = &kInlineOps<D>;
        } else {
            storage_.heap = new D(std::forward<F>(f));
            ops_ = &kHeapOps<D>;
        }
    }

    MoveOnlyFunction(const MoveOnlyFunction&) = delete;
    MoveOnlyFunction& operator=(const MoveOnlyFunction&) = delete;

    MoveOnlyFunction(MoveOnlyFunction&& other) noexcept { takeFrom(other); }

    MoveOnlyFunction& operator=(MoveOnlyFunction&& other) noexcept {
        if (this != &other) {
            reset();
            takeFrom(other);
        }
        return *this;
    }

    MoveOnlyFunction& operator=(std::nullptr_t) noexcept {
        reset();
        return *this;
    }

    template <typename F, typename D = std::decay_t<F>,
              typename = std::enable_if_t<!std::is_same_v<D, MoveOnlyFunction> &&
                                          std::is_invocable_r_v<R, D&, Args...>>>
    MoveOnlyFunction& operator=(F&& f) {
        MoveOnlyFunction(std::forward<F>(f)).swap(*this);
        return *this;
    }

    ~MoveOnlyFunction() { reset(); }

    R operator()(Args... args) const {
        if (ops_ == nullptr) {
            throw std::bad_function_call();
        }
        return ops_->invoke(const_cast<Storage&>(storage_), std::forward<Args>(args)...);
    }

    explicit operator bool() const noexcept { return ops_ != nullptr; }
    friend bool operator==(const MoveOnlyFunction& f, std::nullptr_t) noexcept { return !f; }

    void swap(MoveOnlyFunction& other) noexcept {
        MoveOnlyFunction tmp(std::move(other));
        other = std::move(*this);
        *this = std::move(tmp);
    }

private:
    union Storage {
        void* heap;
        alignas(kInlineAlign) unsigned char buffer[kInlineSize];
    };

    struct Ops {
        R (*invoke)(Storage&, Args&&...);
        // Moves the target from the first storage into the second and ends it in the first.
        void (*relocate)(Storage& from, Storage& to) noexcept;
        void (*destroy)(Storage&) noexcept;
    };

    template <typename D>
    static R invokeTarget(D& target, Args&&... args) {
        if constexpr (std::is_void_v<R>) {
            std::invoke(target, std::forward<Args>(args)...);
        } else {
            return std::invoke(target, std::forward<Args>(args)...);
        }
    }

    template <typename D>
    static D& inlineTarget(Storage& s) noexcept {
        return *std::launder(reinterpret_cast<D*>(s.buffer));
    }

    template <typename D>
    static constexpr Ops kInlineOps{
        [](Storage& s, Args&&... args) -> R {
            return invokeTarget(inlineTarget<D>(s), std::forward<Args>(args)...);
        },
        [](Storage& from, Storage& to) noexcept {
            D& source = inlineTarget<D>(from);
            ::new (static_cast<void*>(to.buffer)) D(std::move(source));
            source.~D();
        },
        [](Storage& s) noexcept { inlineTarget<D>(s).~D(); },
    };

    template <typename D>
    static constexpr Ops kHeapOps{
        [](Storage& s, Args&&... args) -> R {
            return invokeTarget(*static_cast<D*>(s.heap), std::forward<Args>(args)...);
        },
        [](Storage& from, Storage& to) noexcept {
            to.heap = from.heap;
            from.heap = nullptr;
        },
        [](Storage& s) noexcept { delete static_cast<D*>(s.heap); },
    };

    void takeFrom(MoveOnlyFunction& other) noexcept {
        if (other.ops_ != nullptr) {
            other.ops_->relocate(other.storage_, storage_);
            ops_ = std::exchange(other.ops_, nullptr);
        }
    }

    void reset() noexcept {
        if (ops_ != nullptr) {
            const Ops* ops = std::exchange(ops_, nullptr);
            ops->destroy(storage_);
        }
    }

    Storage storage_;
    const Ops* ops_ = nullptr;
};

}  // namespace QD
