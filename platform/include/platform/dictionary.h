#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/object.h"

namespace QD::Platform {

// An immutable property dictionary: string keys, values that are numbers, strings, arrays or
// nested dictionaries (numbers and strings stay apart). Shared by reference between threads.
class Dictionary final : public Object {
public:
    // A new dictionary holding `contents`, which must be a JSON object; throws
    // std::invalid_argument otherwise. The caller owns the returned reference.
    static Dictionary* create(nlohmann::json contents);

    const nlohmann::json& contents() const noexcept { return contents_; }
    bool contains(std::string_view key) const { return contents_.contains(key); }

private:
    explicit Dictionary(nlohmann::json contents) : contents_(std::move(contents)) {}

    const nlohmann::json contents_;
};

}  // namespace QD::Platform
