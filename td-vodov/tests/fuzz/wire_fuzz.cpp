// Bytes of a datagram from the network as the peer protocol reads them: transport-address text,
// the wire records at any offset, and the signing extension of a handshake.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "qd/crypto.h"
#include "qd/packetbuffer.h"
#include "tindrel/engine/handshakeerror.h"
#include "tindrel/engine/protocol.h"
#include "tindrel/engine/signingextension.h"
#include "tindrel/engine/transportaddress.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto registered = QD::Crypto::Secp256R1::generateKeyPair();

    try {
        QD::TransportAddress address(std::string_view(reinterpret_cast<const char*>(data), size));
        (void)address.toString();
    } catch (const std::exception&) {
    }

    std::uint8_t copy[2048];
    const std::size_t length = size < sizeof(copy) ? size : sizeof(copy);
    std::copy(data, data + length, copy);
    QD::PacketBuffer buffer(copy, length, [](std::uint8_t*) {});
    try {
        const auto& header = buffer.read<QD::Protocol::Header>();
        (void)header;
        QD::checkSigningExtension(buffer, registered.public_key, 0, QD::systemTimeMicros());
    } catch (const QD::HandshakeError&) {
    } catch (const std::out_of_range&) {
    }
    return 0;
}
