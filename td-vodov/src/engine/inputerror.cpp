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
    const std::string_view text = error.what();
    if (text.size() <= kMaxErrorText) {
        return std::string(text);
    }
    return fmt::format("{}...", text.substr(0, kMaxErrorText));
}

}  // namespace QD
