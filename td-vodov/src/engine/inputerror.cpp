#include "tindrel/engine/inputerror.h"

#include <cstddef>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "qd/log.h"

namespace QD {

namespace {

// Long enough for the library's own texts and ours ("... must be a whole number from 0 to
// 4294967295"); what goes past it quotes the input.
constexpr std::size_t kMaxErrorText = 128;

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
    return Log::excerpt(error.what(), kMaxErrorText);
}

}  // namespace QD
