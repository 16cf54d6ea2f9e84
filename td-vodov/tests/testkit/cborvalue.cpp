/*
 * Wraps libcbor items in a value type that manages their reference count, and converts between
 * them, C++ types and encoded bytes. A builder makes an item with one reference and hands it to a
 * CborValue; a container takes references of its own, so the values passed in can release theirs.
 * decode and encode go between bytes and items, while the readers check the item's kind before
 * touching its data. Members read out of a map or array share the item with the container and may
 * outlive it.
 */
#include "testkit/cborvalue.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace QD::Testkit {

// cbor_incref returns the pointer it is given, so both objects hold the same item and a change
// made through get() shows in both.
CborValue::CborValue(const CborValue& other) noexcept
    : item_(other.item_ == nullptr ? nullptr : cbor_incref(other.item_)) {}

CborValue::~CborValue() {
    // A default-constructed or moved-from value holds null, and cbor_decref needs an item.
    if (item_ != nullptr) {
        cbor_decref(&item_);
    }
}

namespace {

cbor_item_t* buildUnsigned(std::uint64_t value) {
    // The narrowest width that holds the value is chosen: 200 takes 8 bits, 300 takes 16, 70000
    // takes 32. libcbor itself folds 8-bit values up to 23 into the single head byte.
    if (value <= std::numeric_limits<std::uint8_t>::max()) {
        return cbor_build_uint8(static_cast<std::uint8_t>(value));
    }
    if (value <= std::numeric_limits<std::uint16_t>::max()) {
        return cbor_build_uint16(static_cast<std::uint16_t>(value));
    }
    if (value <= std::numeric_limits<std::uint32_t>::max()) {
        return cbor_build_uint32(static_cast<std::uint32_t>(value));
    }
    return cbor_build_uint64(value);
}

cbor_item_t* buildNegative(std::uint64_t magnitudeMinusOne) {
    // CBOR stores a negative n as the unsigned number -1 - n with another type mark, so -7 is
    // built as 6 and then marked.
    cbor_item_t* item = buildUnsigned(magnitudeMinusOne);
    cbor_mark_negint(item);
    return item;
}

}  // namespace

CborValue CborValue::integer(std::int64_t value) {
    if (value >= 0) {
        return CborValue(buildUnsigned(static_cast<std::uint64_t>(value)));
    }
    // Adding one before negating keeps the lowest value in range: INT64_MIN becomes INT64_MAX
    // here, where a plain negation would overflow. For -7 this gives 6.
    return CborValue(buildNegative(static_cast<std::uint64_t>(-(value + 1))));
}

CborValue CborValue::text(std::string_view value) {
    return CborValue(cbor_build_stringn(value.data(), value.size()));
}

CborValue CborValue::bytes(const void* data, std::size_t length) {
    return CborValue(cbor_build_bytestring(static_cast<cbor_data>(data), length));
}

CborValue CborValue::boolean(bool value) { return CborValue(cbor_build_bool(value)); }

CborValue CborValue::map(std::vector<std::pair<CborValue, CborValue>> entries) {
    // Canonical order, which CTAP2 peers check: shorter encoded keys first, then byte by byte.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        // Integer key 3 encodes as 03 and -1 as 20, one byte each, so 3 goes first; text "id"
        // takes three bytes and follows both. Equal keys are kept, in the order given.
        const std::vector<std::uint8_t> ka = a.first.encode();
        const std::vector<std::uint8_t> kb = b.first.encode();
        return ka.size() != kb.size() ? ka.size() < kb.size() : ka < kb;
    });
    // A definite map accepts no more pairs than it was created for, so the size has to match the
    // entries exactly.
    CborValue result(cbor_new_definite_map(entries.size()));
    for (auto& [key, value] : entries) {
        // The map takes references of its own.
        cbor_map_add(result.item_, cbor_pair{key.item_, value.item_});
    }
    return result;
}

CborValue CborValue::array(std::vector<CborValue> items) {
    CborValue result(cbor_new_definite_array(items.size()));
    for (auto& item : items) {
        cbor_array_push(result.item_, item.item_);
    }
    return result;
}

std::optional<CborValue> CborValue::decode(const std::uint8_t* data, std::size_t length) {
    cbor_load_result result{};
    cbor_item_t* item = cbor_load(data, length, &result);
    // Ownership is taken before the checks, so an item refused for trailing bytes is released on
    // return. The input 01 02 reads one byte of two and gives nothing.
    CborValue value(item);
    if (item == nullptr || result.error.code != CBOR_ERR_NONE || result.read != length) {
        return std::nullopt;
    }
    return value;
}

std::vector<std::uint8_t> CborValue::encode() const {
    unsigned char* buffer = nullptr;
    std::size_t capacity = 0;
    // Unlike the readers, this has no check for null, so the value must hold an item. libcbor
    // allocates the buffer, which is copied and then freed here.
    const std::size_t length = cbor_serialize_alloc(item_, &buffer, &capacity);
    std::vector<std::uint8_t> out(buffer, buffer + length);
    std::free(buffer);
    return out;
}

std::optional<CborValue> CborValue::at(std::int64_t key) const {
    if (item_ == nullptr || !cbor_isa_map(item_)) {
        return std::nullopt;
    }
    const cbor_pair* pairs = cbor_map_handle(item_);
    for (std::size_t i = 0; i < cbor_map_size(item_); ++i) {
        // The added reference belongs to candidate and is dropped at the end of the pass. A key of
        // another kind reads as empty and matches nothing; of duplicate keys the first wins.
        CborValue candidate(cbor_incref(pairs[i].key));
        if (candidate.asInteger() == key) {
            return CborValue(cbor_incref(pairs[i].value));
        }
    }
    return std::nullopt;
}

std::optional<CborValue> CborValue::at(std::string_view key) const {
    if (item_ == nullptr || !cbor_isa_map(item_)) {
        return std::nullopt;
    }
    const cbor_pair* pairs = cbor_map_handle(item_);
    for (std::size_t i = 0; i < cbor_map_size(item_); ++i) {
        CborValue candidate(cbor_incref(pairs[i].key));
        if (candidate.asText() == key) {
            return CborValue(cbor_incref(pairs[i].value));
        }
    }
    return std::nullopt;
}

std::optional<std::int64_t> CborValue::asInteger() const {
    if (item_ == nullptr) {
        return std::nullopt;
    }
    // cbor_get_int may be called on integers only; the 0 for other kinds passes the range check
    // and falls through to the empty result.
    const std::uint64_t raw = (cbor_isa_uint(item_) || cbor_isa_negint(item_)) ? cbor_get_int(item_) : 0;
    // One bound serves both signs: a stored INT64_MAX reads back as INT64_MIN when negative, and
    // anything larger fits neither way.
    if (raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
    }
    if (cbor_isa_uint(item_)) {
        return static_cast<std::int64_t>(raw);
    }
    if (cbor_isa_negint(item_)) {
        return -1 - static_cast<std::int64_t>(raw);
    }
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> CborValue::asBytes() const {
    // An indefinite string is a list of chunks, so its handle does not point at plain bytes.
    if (item_ == nullptr || !cbor_isa_bytestring(item_) || !cbor_bytestring_is_definite(item_)) {
        return std::nullopt;
    }
    const unsigned char* data = cbor_bytestring_handle(item_);
    return std::vector<std::uint8_t>(data, data + cbor_bytestring_length(item_));
}

std::optional<std::string> CborValue::asText() const {
    if (item_ == nullptr || !cbor_isa_string(item_) || !cbor_string_is_definite(item_)) {
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(cbor_string_handle(item_)),
                       cbor_string_length(item_));
}

std::optional<bool> CborValue::asBoolean() const {
    if (item_ == nullptr || !cbor_is_bool(item_)) {
        return std::nullopt;
    }
    return cbor_get_bool(item_);
}

std::optional<std::vector<CborValue>> CborValue::asArray() const {
    if (item_ == nullptr || !cbor_isa_array(item_)) {
        return std::nullopt;
    }
    std::vector<CborValue> items;
    cbor_item_t** handle = cbor_array_handle(item_);
    for (std::size_t i = 0; i < cbor_array_size(item_); ++i) {
        items.emplace_back(cbor_incref(handle[i]));
    }
    return items;
}

}  // namespace QD::Testkit
