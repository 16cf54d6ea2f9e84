#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "qd/secretallocator.h"

namespace QD {

// JSON that may hold a secret, such as the control channel's lines with a PIN or a proxy
// password: every string, array and object it allocates is overwritten before its memory goes
// back, so a parsed message needs no walk over its values to wipe it.
using SecretJson = nlohmann::basic_json<std::map, std::vector, SecretString, bool, std::int64_t,
                                        std::uint64_t, double, SecretAllocator>;

// What one parsed text may hold: arrays and objects nested at most `depth` deep (a scalar alone is
// depth 0, {"a":[1]} depth 2), and at most `values` values in all (every array, object, string,
// number, true, false and null, the whole text's value included; an object's keys are not
// counted apart from their values).
struct SecretJsonBounds {
    std::size_t depth = 0;
    std::size_t values = 0;
};

// A text that goes past its SecretJsonBounds. Holds nothing of the text.
class SecretJsonBoundsError : public std::runtime_error {
public:
    enum class Bound { Depth, Values };

    SecretJsonBoundsError(Bound bound, std::size_t limit);

    Bound bound() const noexcept { return bound_; }
    std::size_t limit() const noexcept { return limit_; }

private:
    Bound bound_;
    std::size_t limit_;
};

// Parses `text` (comments are not allowed) like SecretJson::parse, with these differences:
// - the parser's own copies of the text (the token being read, its raw bytes) are overwritten
//   once it is done, wherever they were kept, so that nothing of a PIN stays behind;
// - the library's error texts do not quote the text: where they would show the last token
//   read, they show nothing;
// - a text that goes past `bounds` throws SecretJsonBoundsError as soon as it does, before it
//   costs more.
// Throws the library's errors for text that is no JSON.
SecretJson parseSecretJson(std::string_view text, const SecretJsonBounds& bounds);

}  // namespace QD
