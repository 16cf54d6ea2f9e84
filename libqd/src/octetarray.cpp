/*
 * Reports octet text that cannot be parsed, quoting it in the exception.
 */
#include "qd/octetarray.h"

#include <fmt/format.h>

namespace QD::detail {

void throwOctetParseError(std::string_view text) {
    throw std::invalid_argument(fmt::format("Unable to parse octet string {}", text));
}

}  // namespace QD::detail
