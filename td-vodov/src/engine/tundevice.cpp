/*
 * Supplies a new PacketBuffer of the requested size for outgoing frames.
 */
#include "tindrel/engine/tundevice.h"

namespace QD {

PacketBuffer TunDevice::allocateSendBuffer(std::size_t size) { return PacketBuffer(size); }

}  // namespace QD
