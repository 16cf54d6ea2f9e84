#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace QD {

// Every number that comes from outside (the app, the orchestrator, the authentication server) is
// read through here: the JSON value must be a number with an integral value from `min` to `max`
// (a number written with a fraction or an exponent counts when its value is whole). Anything else
// throws a JSON library error whose text names `field` and never the value, so that the message is
// refused as a whole, by the channel's or the orchestrator dispatch's usual handling:
// - json::type_error 302 "{field} must be a number" for a value that is not a number;
// - json::out_of_range 406 "{field} must be a whole number from {min} to {max}" otherwise.
std::int64_t checkedInteger(const nlohmann::json& value, std::string_view field, std::int64_t min,
                            std::int64_t max);

// The same over the whole range of T, or a narrower one.
template <typename T>
T checkedNumber(const nlohmann::json& value, std::string_view field,
                T min = std::numeric_limits<T>::min(), T max = std::numeric_limits<T>::max()) {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                      (sizeof(T) < sizeof(std::int64_t) || std::is_signed_v<T>),
                  "checkedNumber reads integers that fit in std::int64_t");
    return static_cast<T>(
        checkedInteger(value, field, static_cast<std::int64_t>(min), static_cast<std::int64_t>(max)));
}

// Numbers that arrive as text are read as the C library's conversions (atoi, strtol) read them,
// so that every text they took keeps its value: white space first, an optional sign, then decimal
// digits; reading stops at the first character that is not a digit. Nothing when no digit follows.
// What the conversions would wrap or leave undefined is refused instead: a number outside
// [min, max] throws std::out_of_range "{field} must be a whole number from {min} to {max}",
// without the text.
std::optional<std::int64_t> leadingInteger(std::string_view text, std::string_view field, std::int64_t min,
                                           std::int64_t max);

// The same for a text that must hold a number: without a digit it throws std::invalid_argument
// "{field} must be a number".
std::int64_t checkedLeadingInteger(std::string_view text, std::string_view field, std::int64_t min,
                                   std::int64_t max);

template <typename T>
T checkedLeadingNumber(std::string_view text, std::string_view field, T min = std::numeric_limits<T>::min(),
                       T max = std::numeric_limits<T>::max()) {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                      (sizeof(T) < sizeof(std::int64_t) || std::is_signed_v<T>),
                  "checkedLeadingNumber reads integers that fit in std::int64_t");
    return static_cast<T>(
        checkedLeadingInteger(text, field, static_cast<std::int64_t>(min), static_cast<std::int64_t>(max)));
}

}  // namespace QD
