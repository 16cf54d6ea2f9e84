#pragma once

#include <algorithm>
#include <string>

#include <fmt/format.h>

namespace QD {

// The fmt formatter of value types with a text form: writes toString() unchanged. Format options
// in the replacement field are accepted and not applied.
struct ToStringFormatter {
    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        while (it != ctx.end() && *it != '}') {
            ++it;
        }
        return it;
    }

    template <typename T, typename FormatContext>
    auto format(const T& value, FormatContext& ctx) const {
        const std::string text = value.toString();
        return std::copy(text.begin(), text.end(), ctx.out());
    }
};

}  // namespace QD
