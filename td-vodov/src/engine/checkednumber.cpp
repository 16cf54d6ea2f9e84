#include "tindrel/engine/checkednumber.h"

#include <cmath>
#include <string>

#include <fmt/format.h>

namespace QD {

namespace {

[[noreturn]] void outOfRange(const nlohmann::json& value, std::string_view field, std::int64_t min,
                             std::int64_t max) {
    throw nlohmann::json::out_of_range::create(
        406, fmt::format("{} must be a whole number from {} to {}", field, min, max), &value);
}

}  // namespace

std::int64_t checkedInteger(const SecretJson& value, std::string_view field, std::int64_t min,
                            std::int64_t max) {
    // Only a number is taken over into the library's own type, never a structure, whose copy
    // would go as deep as the line nests.
    nlohmann::json number;
    if (value.is_number_unsigned()) {
        number = value.get<std::uint64_t>();
    } else if (value.is_number_integer()) {
        number = value.get<std::int64_t>();
    } else if (value.is_number_float()) {
        number = value.get<double>();
    }
    return checkedInteger(number, field, min, max);
}

std::int64_t checkedInteger(const nlohmann::json& value, std::string_view field, std::int64_t min,
                            std::int64_t max) {
    std::int64_t number = 0;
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
        if (!std::isfinite(real) || real != std::trunc(real) || real < -kLimit || real >= kLimit) {
            outOfRange(value, field, min, max);
        }
        number = static_cast<std::int64_t>(real);
    } else {
        throw nlohmann::json::type_error::create(302, fmt::format("{} must be a number", field), &value);
    }
    if (number < min || number > max) {
        outOfRange(value, field, min, max);
    }
    return number;
}

}  // namespace QD
