/*
 * Wraps a JSON object in a new heap Dictionary; arrays, scalars and null are refused by exception.
 */
#include "platform/dictionary.h"

#include <stdexcept>

namespace QD::Platform {

Dictionary* Dictionary::create(nlohmann::json contents) {
    if (!contents.is_object()) {
        throw std::invalid_argument("A dictionary needs an object");
    }
    return new Dictionary(std::move(contents));
}

}  // namespace QD::Platform
