/*
 * Reads and writes binary data in place through a single cursor that both directions share, so a
 * buffer that was just filled must have its position set back before it is parsed. A constructor
 * fixes the storage and how it is released, and setLength can later change the usable length
 * within that capacity. Each typed or raw operation tests the bytes left first, then touches
 * memory, and the consuming ones move the cursor last. References handed out point into the
 * storage itself, so they survive a move of the buffer object but not the release of its storage.
 * Nothing here locks.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace QD {

// A bounded byte buffer with a cursor. It owns heap memory or borrows someone else's; every access
// is checked against the length (or, for setLength, the capacity) and a failed check throws
// std::out_of_range "Not enough space in PacketBuffer" leaving the buffer unchanged.
class PacketBuffer {
public:
    using Deleter = std::function<void(std::uint8_t*)>;

    PacketBuffer() noexcept = default;

    // Owns `size` new bytes (not cleared).
    explicit PacketBuffer(std::size_t size)
        : storage_(size ? new std::uint8_t[size] : nullptr),
          deleter_(deleteArray),
          data_(storage_),
          capacity_(size),
          length_(size) {}

    // Borrows a caller's array.
    template <std::size_t N>
    explicit PacketBuffer(std::uint8_t (&array)[N]) noexcept
        : storage_(array), deleter_(), data_(array), capacity_(N), length_(N) {}

    // Takes `data` with a deleter that runs on destruction (pass one that does nothing to borrow).
    PacketBuffer(std::uint8_t* data, std::size_t size, Deleter deleter) noexcept
        : storage_(data), deleter_(std::move(deleter)), data_(data), capacity_(size), length_(size) {}

    PacketBuffer(const PacketBuffer&) = delete;
    PacketBuffer& operator=(const PacketBuffer&) = delete;

    // The block itself stays where it is. The source ends with null pointers and zero sizes, so
    // its destructor frees nothing.
    PacketBuffer(PacketBuffer&& other) noexcept
        : storage_(std::exchange(other.storage_, nullptr)),
          deleter_(std::move(other.deleter_)),
          data_(std::exchange(other.data_, nullptr)),
          capacity_(std::exchange(other.capacity_, 0)),
          length_(std::exchange(other.length_, 0)),
          position_(std::exchange(other.position_, 0)) {
        // A moved-from std::function has an unspecified state, so it is emptied explicitly.
        other.deleter_ = nullptr;
    }

    PacketBuffer& operator=(PacketBuffer&& other) noexcept {
        // Without this test, self-assignment would release the block it is about to keep.
        if (this != &other) {
            // Must run before storage_ is overwritten, or the old block could no longer be freed.
            release();
            storage_ = std::exchange(other.storage_, nullptr);
            deleter_ = std::move(other.deleter_);
            other.deleter_ = nullptr;
            data_ = std::exchange(other.data_, nullptr);
            capacity_ = std::exchange(other.capacity_, 0);
            length_ = std::exchange(other.length_, 0);
            position_ = std::exchange(other.position_, 0);
        }
        return *this;
    }

    ~PacketBuffer() { release(); }

    std::uint8_t* data() noexcept { return data_; }
    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t capacity() const noexcept { return capacity_; }
    std::size_t length() const noexcept { return length_; }
    std::size_t position() const noexcept { return position_; }
    std::size_t remaining() const noexcept { return length_ - position_; }

    void setPosition(std::size_t position) {
        // Equality is allowed: the cursor may rest at the end, with nothing remaining.
        check(position <= length_);
        position_ = position;
    }

    void setLength(std::size_t length) {
        check(length <= capacity_);
        length_ = length;
    }

    // Typed access hands out references into the buffer. Wire structures are byte-aligned, so a
    // reference at any cursor position is valid; other types go through readValue/writeValue.
    template <typename T>
    T& read() {
        static_assert(alignof(T) == 1 && std::is_trivially_copyable_v<T>,
                      "read<T> needs a byte-aligned type; use readValue<T>");
        // peek does the check and may throw, so the cursor advances only after it has succeeded.
        T& value = peek<T>();
        position_ += sizeof(T);
        return value;
    }

    template <typename T>
    T& peek() {
        static_assert(alignof(T) == 1 && std::is_trivially_copyable_v<T>,
                      "peek<T> needs a byte-aligned type; use peekValue<T>");
        // With length 10 and position 8, two bytes are left: a 2-byte T passes and a 4-byte T
        // throws.
        check(sizeof(T) <= length_ - position_);
        return *reinterpret_cast<T*>(data_ + position_);
    }

    template <typename T>
    const T& peek() const {
        static_assert(alignof(T) == 1 && std::is_trivially_copyable_v<T>,
                      "peek<T> needs a byte-aligned type; use peekValue<T>");
        check(sizeof(T) <= length_ - position_);
        return *reinterpret_cast<const T*>(data_ + position_);
    }

    template <typename T>
    T& write() {
        static_assert(alignof(T) == 1 && std::is_trivially_copyable_v<T>,
                      "write<T> needs a byte-aligned type; use writeValue");
        check(sizeof(T) <= length_ - position_);
        T& slot = *reinterpret_cast<T*>(data_ + position_);
        // The cursor passes the slot before the caller fills it; until then the slot keeps its old
        // bytes.
        position_ += sizeof(T);
        return slot;
    }

    // Copying forms for any trivially copyable type (no alignment needed).
    template <typename T>
    T peekValue() const {
        static_assert(std::is_trivially_copyable_v<T>);
        check(sizeof(T) <= length_ - position_);
        T value;
        // Copying bytes avoids forming a misaligned reference when T needs more than byte
        // alignment.
        std::memcpy(&value, data_ + position_, sizeof(T));
        return value;
    }

    template <typename T>
    T readValue() {
        T value = peekValue<T>();
        position_ += sizeof(T);
        return value;
    }

    template <typename T>
    void writeValue(const T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        // Stores the object's bytes as they lie in memory, so byte order is the host's and any
        // padding is included.
        writeBytes(&value, sizeof(T));
    }

    void readBytes(void* destination, std::size_t count) {
        check(count <= length_ - position_);
        // memcpy must not get null pointers even for zero bytes, and data_ is null in an empty
        // buffer.
        if (count != 0) {
            std::memcpy(destination, data_ + position_, count);
        }
        position_ += count;
    }

    void writeBytes(const void* source, std::size_t count) {
        check(count <= length_ - position_);
        if (count != 0) {
            // memmove permits a source that overlaps the target, such as bytes from this same
            // buffer.
            std::memmove(data_ + position_, source, count);
        }
        position_ += count;
    }

    void skip(std::size_t count) {
        check(count <= length_ - position_);
        position_ += count;
    }

private:
    static void deleteArray(std::uint8_t* p) { delete[] p; }

    static void check(bool ok) {
        if (!ok) [[unlikely]] {
            throw std::out_of_range("Not enough space in PacketBuffer");
        }
    }

    void release() noexcept {
        // A borrowed array has no deleter and an empty buffer no storage; both skip the call.
        if (storage_ != nullptr && deleter_) {
            deleter_(storage_);
        }
        storage_ = nullptr;
        deleter_ = nullptr;
    }

    // The pointer given to the deleter; accesses go through data_.
    std::uint8_t* storage_ = nullptr;
    Deleter deleter_;
    std::uint8_t* data_ = nullptr;
    std::size_t capacity_ = 0;
    // Bounds the cursor operations; bytes from here up to capacity_ are out of their reach until
    // setLength raises it.
    std::size_t length_ = 0;
    std::size_t position_ = 0;
};

}  // namespace QD
