/*
 * Builds the set from a list by adding its bits in order.
 */
#include "tindrel/engine/bitvector.h"

namespace QD {

BitVector::BitVector(std::initializer_list<std::uint32_t> bits) {
    for (const std::uint32_t bit : bits) {
        bits_.add(bit);
    }
}

}  // namespace QD
