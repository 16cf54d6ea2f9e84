#include "tindrel/engine/inputerror.h"

#include <cstddef>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace QD {

namespace {

constexpr std::size_t kMaxErrorText = 256;

}  // namespace

std::string inputErrorText(const std::exception& error) {
    if (const auto* syntax = dynamic_cast<const nlohmann::json::parse_error*>(&error)) {
        return fmt::format("[json.exception.parse_error.{}] syntax error at byte {}", syntax->id, syntax->byte);
    }
    // The parser's own range error quotes the number literal it could not hold, which may be as
    // long as the line.
    static constexpr std::string_view kOverflow = "number overflow parsing";
    if (const auto* range = dynamic_cast<const nlohmann::json::out_of_range*>(&error);
        range != nullptr && std::string_view(range->what()).find(kOverflow) != std::string_view::npos) {
        return fmt::format("[json.exception.out_of_range.{}] {}", range->id, kOverflow);
    }
    const std::string_view text = error.what();
    if (text.size() <= kMaxErrorText) {
        return std::string(text);
    }
    return fmt::format("{}...", text.substr(0, kMaxErrorText));
}

}  // namespace QD
