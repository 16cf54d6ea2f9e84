#pragma once

#include "platform/object.h"
#include "qd/raiiholder.h"

namespace QD {

// Holds one reference to a system object (a handle such as `Platform::DynamicStore*`) and
// releases it when the held value is not null.
template <typename T>
class CFReference : public RAIIHolder<T> {
public:
    CFReference() noexcept = default;
    // Takes over a reference that the caller owns (a null handle is allowed).
    explicit CFReference(T value)
        : RAIIHolder<T>(value, [](T held) {
              if (held != nullptr) {
                  Platform::release(held);
              }
          }) {}

    T get() const noexcept { return this->value(); }
    // Whether a non-null object is held.
    explicit operator bool() const noexcept { return this->value() != nullptr; }
};

}  // namespace QD
