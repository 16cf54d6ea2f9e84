/*
 * Turns untrusted numbers, from JSON values or from the start of a text, into 64-bit integers
 * within a caller's range. A value is first proved to fit 64 signed bits and only then compared
 * with the range, so no conversion wraps. Failures are exceptions whose text names the field: the
 * JSON library's own types for JSON values, standard ones for text.
 */
#include "tindrel/engine/checkednumber.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace QD {

namespace {

std::string rangeText(std::string_view field, std::int64_t min, std::int64_t max) {
    return fmt::format("{} must be a whole number from {} to {}", field, min, max);
}

std::string notANumberText(std::string_view field) { return fmt::format("{} must be a number", field); }

[[noreturn]] void outOfRange(const nlohmann::json& value, std::string_view field, std::int64_t min,
                             std::int64_t max) {
    throw nlohmann::json::out_of_range::create(406, rangeText(field, min, max), &value);
}

}  // namespace

std::int64_t checkedInteger(const nlohmann::json& value, std::string_view field, std::int64_t min,
                            std::int64_t max) {
    std::int64_t number = 0;
    // Unsigned is tested first because is_number_integer() is also true for unsigned values, and
    // reading a large one as signed would turn it negative.
    if (value.is_number_unsigned()) {
        const auto unsignedNumber = value.get<std::uint64_t>();
        if (unsignedNumber > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            outOfRange(value, field, min, max);
        }
        number = static_cast<std::int64_t>(unsignedNumber);
    } else if (value.is_number_integer()) {
        number = value.get<std::int64_t>();
    } else if (value.is_number_float()) {
        // Converting a double that an integer type cannot hold is undefined: only a whole value
        // inside [-2^63, 2^63) is converted at all.
        const double real = value.get<double>();
        constexpr double kLimit = 9223372036854775808.0;  // 2^63
        // 3.0 passes as 3, while 3.5 and NaN are refused. The upper bound itself is excluded: 2^63
        // is an exact double but one more than the largest int64.
        if (!std::isfinite(real) || real != std::trunc(real) || real < -kLimit || real >= kLimit) {
            outOfRange(value, field, min, max);
        }
        number = static_cast<std::int64_t>(real);
    } else {
        throw nlohmann::json::type_error::create(302, notANumberText(field), &value);
    }
    if (number < min || number > max) {
        outOfRange(value, field, min, max);
    }
    return number;
}

// Skips white space, takes one optional sign and the digits after it, and ignores the rest: "
// -42ms" gives -42. Text without digits there, such as "+" or "ms", gives nullopt, while a number
// that is too large or outside the range throws.
std::optional<std::int64_t> leadingInteger(std::string_view text, std::string_view field, std::int64_t min,
                                           std::int64_t max) {
    std::size_t pos = 0;
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos])) != 0) {
        ++pos;
    }
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    std::size_t end = pos;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
        ++end;
    }
    if (end == pos) {
        return std::nullopt;
    }
    // The magnitude in 64 unsigned bits (leading zeros are no overflow), then the sign.
    std::uint64_t magnitude = 0;
    const auto [stop, error] = std::from_chars(text.data() + pos, text.data() + end, magnitude);
    constexpr std::uint64_t kMostNegative = std::uint64_t{1} << 63;
    // A magnitude of exactly 2^63 is accepted only with a minus sign, as the lowest int64.
    if (error != std::errc() || stop != text.data() + end ||
        magnitude > (negative ? kMostNegative : kMostNegative - 1)) {
        throw std::out_of_range(rangeText(field, min, max));
    }
    // Negated while still unsigned, since negating 2^63 as a signed number would overflow.
    const std::int64_t number = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    if (number < min || number > max) {
        throw std::out_of_range(rangeText(field, min, max));
    }
    return number;
}

// For callers that need a number: the nullopt case becomes std::invalid_argument, distinct from
// the std::out_of_range of a number outside the range.
std::int64_t checkedLeadingInteger(std::string_view text, std::string_view field, std::int64_t min,
                                   std::int64_t max) {
    const std::optional<std::int64_t> number = leadingInteger(text, field, min, max);
    if (!number) {
        throw std::invalid_argument(notANumberText(field));
    }
    return *number;
}

}  // namespace QD
