#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <cbor.h>

namespace QD::Testkit {

// One CBOR item of libcbor, owned by reference count: copies share the item. Builders make the
// encodings a security key uses (integers in their shortest form, definite lengths); readers give
// nothing for a value of another kind.
class CborValue {
public:
    CborValue() noexcept = default;
    // Takes over one reference to `item`.
    explicit CborValue(cbor_item_t* item) noexcept : item_(item) {}
    CborValue(const CborValue& other) noexcept;
    CborValue(CborValue&& other) noexcept : item_(std::exchange(other.item_, nullptr)) {}
    CborValue& operator=(CborValue other) noexcept {
        std::swap(item_, other.item_);
        return *this;
    }
    ~CborValue();

    static CborValue integer(std::int64_t value);
    static CborValue text(std::string_view value);
    static CborValue bytes(const void* data, std::size_t length);
    static CborValue bytes(const std::vector<std::uint8_t>& value) {
        return bytes(value.data(), value.size());
    }
    static CborValue boolean(bool value);
    // Entries in canonical order, whatever order they are given in.
    static CborValue map(std::vector<std::pair<CborValue, CborValue>> entries);
    static CborValue array(std::vector<CborValue> items);

    // The whole input as one item; nothing when it is not exactly one well-formed item.
    static std::optional<CborValue> decode(const std::uint8_t* data, std::size_t length);
    std::vector<std::uint8_t> encode() const;

    explicit operator bool() const noexcept { return item_ != nullptr; }
    cbor_item_t* get() const noexcept { return item_; }

    // Map members by integer or text key.
    std::optional<CborValue> at(std::int64_t key) const;
    std::optional<CborValue> at(std::string_view key) const;

    std::optional<std::int64_t> asInteger() const;
    std::optional<std::vector<std::uint8_t>> asBytes() const;
    std::optional<std::string> asText() const;
    std::optional<bool> asBoolean() const;
    std::optional<std::vector<CborValue>> asArray() const;

private:
    cbor_item_t* item_ = nullptr;
};

}  // namespace QD::Testkit
