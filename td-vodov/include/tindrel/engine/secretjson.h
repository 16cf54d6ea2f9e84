#pragma once

#include <cstdint>
#include <map>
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

// Parses `text` (comments are not allowed) like SecretJson::parse, and also overwrites the copies
// of the text that the JSON library's lexer keeps while it reads. Throws the library's errors.
SecretJson parseSecretJson(std::string_view text);

}  // namespace QD
