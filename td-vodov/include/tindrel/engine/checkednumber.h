#pragma once

#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "tindrel/engine/secretjson.h"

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
// The same for a value of a control-channel line; only a number is copied, never a structure.
std::int64_t checkedInteger(const SecretJson& value, std::string_view field, std::int64_t min,
                            std::int64_t max);

// The same over the whole range of T, or a narrower one.
template <typename T, typename Json>
T checkedNumber(const Json& value, std::string_view field,
                T min = std::numeric_limits<T>::min(), T max = std::numeric_limits<T>::max()) {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                      (sizeof(T) < sizeof(std::int64_t) || std::is_signed_v<T>),
                  "checkedNumber reads integers that fit in std::int64_t");
    return static_cast<T>(
        checkedInteger(value, field, static_cast<std::int64_t>(min), static_cast<std::int64_t>(max)));
}

}  // namespace QD
