/*
 * Checks the fixed byte layouts of the protocol records, plus the address, size and error-code
 * helpers beside them. Small helpers fill fields with a repeated byte and turn records into hex,
 * so each expected string reads in the order the bytes are sent. The layout test builds records
 * and compares bytes; the next one goes the other way, appending records to a byte vector and
 * reading them back through a PacketBuffer cursor, where each read must follow the order of the
 * appends. The remaining tests cover conversions and lookups. Apart from the two node id
 * constants, the tests share no state.
 */
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qd/ipv6prefix.h"
#include "qd/packetbuffer.h"
#include "tindrel/engine/handshakeerror.h"
#include "tindrel/engine/protocol.h"

namespace {

using namespace QD::Protocol;
using QD::IPv4Address;
using QD::IPv6Address;
using QD::PacketBuffer;
using QD::TransportAddress;

template <typename T>
std::string hexOf(const T& record) {
    return QD::toHexString(record);
}

std::string repeat(const char* hexByte, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        out += hexByte;
    }
    return out;
}

// Works only for arrays of single-byte elements, because size() is passed to memset as a byte
// count.
template <typename Array>
Array filled(std::uint8_t value) {
    Array array;
    std::memset(array.data(), value, array.size());
    return array;
}

// Copies the object's memory as it stands, so any padding inside T would end up in the datagram. T
// has to be a plain, packed record.
template <typename T>
void append(std::vector<std::uint8_t>& bytes, const T& record) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&record);
    bytes.insert(bytes.end(), p, p + sizeof(T));
}

// All sixteen bytes of the two ids differ, so a swapped id or a reversed byte order shows up in
// the hex.
const NodeId kNodeA("0102030405060708");
const NodeId kNodeB("a1a2a3a4a5a6a7a8");

// Every record, built field by field, against the bytes its layout prescribes.
TEST(ProtocolRecords, KnownAnswers) {
    Header header{kNodeA, 16};
    EXPECT_EQ(hexOf(header), "0102030405060708" "1000000000000000");
    // With eight different bytes the whole word is seen to be little-endian; 16 alone only shows
    // where the low byte goes.
    header.word = 0x0102030405060708ULL;
    EXPECT_EQ(hexOf(header), "0102030405060708" "0807060504030201");

    EXPECT_EQ(hexOf(HelloMsg{filled<Challenge>(0x11), filled<Signature>(0x22)}),
              repeat("11", 32) + repeat("22", 64));

    // The two challenges have the same type, as do the 64-byte fields the same length, so each
    // gets its own fill byte: 11, 33, 44, 22. A swap of neighbours would otherwise pass.
    EXPECT_EQ(hexOf(KeyExchangeMsg{filled<Challenge>(0x11), filled<Challenge>(0x33),
                                   filled<PublicKey>(0x44), filled<Signature>(0x22)}),
              repeat("11", 32) + repeat("33", 32) + repeat("44", 64) + repeat("22", 64));

    RegistrationRecord record{};
    // Copies four bytes, the three letters and the terminator. The other 60 of the 64-byte token
    // are zero from the braces above.
    std::memcpy(record.token, "tok", 4);
    record.challenge = filled<Challenge>(0x33);
    record.registration_key = filled<PublicKey>(0x44);
    EXPECT_EQ(hexOf(record), "746f6b00" + repeat("00", 60) + repeat("33", 32) + repeat("44", 64));

    RegisterPublicKeyMsg registration{};
    registration.ephemeral_key = filled<PublicKey>(0x44);
    // The 160 bytes are as many as a whole RegistrationRecord takes: 64 token + 32 challenge + 64
    // key.
    std::memset(registration.record, 0x55, sizeof(registration.record));
    std::memset(registration.tag, 0x66, sizeof(registration.tag));
    EXPECT_EQ(hexOf(registration), repeat("44", 64) + repeat("55", 160) + repeat("66", 16));

    EXPECT_EQ(hexOf(EchoMsg{EchoMsg::kRequest, 0x1234}), "083412");

    EXPECT_EQ(hexOf(HandshakeErrorHeader{filled<Challenge>(0x11), 0x0102}),
              repeat("11", 32) + "0201");

    EXPECT_EQ(hexOf(InnerHeader{InnerHeader::kVersion, MsgType::Data}), "0105");
    EXPECT_EQ(hexOf(InnerHeader{InnerHeader::kVersion, MsgType::PeerTransportAddress}), "010a");

    EXPECT_EQ(hexOf(KeepAliveMsg{0x0000000100000040ULL}), "4000000001000000");

    // The address keeps its written order, c0a80102, while the port is little-endian: 4500 is
    // 0x1194 and comes out as 9411.
    EXPECT_EQ(hexOf(ConnectMsg{kNodeB, filled<PublicKey>(0x44), IPv4Address("192.168.1.2"), 4500}),
              "a1a2a3a4a5a6a7a8" + repeat("44", 64) + "c0a80102" "9411");

    ConnectRequestMsg request{kNodeA, filled<PublicKey>(0x44), {}};
    request.address.set(TransportAddress(IPv4Address("10.1.2.3"), 4500));
    EXPECT_EQ(hexOf(request),
              "0102030405060708" + repeat("44", 64) + "04" "0a010203" + repeat("00", 12) + "9411");
    // Reuses the record that held an IPv4 address, so version, all 16 address bytes and port must
    // be overwritten.
    request.address.set(TransportAddress(IPv6Address("fd00::1"), 0xabcd));
    EXPECT_EQ(hexOf(request), "0102030405060708" + repeat("44", 64) + "06" "fd00" +
                                  repeat("00", 13) + "01" "cdab");

    EXPECT_EQ(hexOf(PeerTransportAddressRequestMsg{kNodeB}), "a1a2a3a4a5a6a7a8");

    PeerTransportAddressMsg address{kNodeB, {}};
    address.address.set(TransportAddress(IPv4Address("127.0.0.1"), 1));
    EXPECT_EQ(hexOf(address), "a1a2a3a4a5a6a7a8" "04" "7f000001" + repeat("00", 12) + "0100");

    EXPECT_EQ(hexOf(RelayToHeader{kNodeB, Header{kNodeA, 17}}),
              "a1a2a3a4a5a6a7a8" "0102030405060708" "1100000000000000");

    FIDOSignatureExtension fido{};
    fido.session_key = filled<PublicKey>(0x44);
    fido.timestamp = 1'700'000'000ULL;  // 0x6553f100
    std::memset(fido.authenticator_data, 0x77, sizeof(fido.authenticator_data));
    fido.signature = filled<Signature>(0x22);
    EXPECT_EQ(hexOf(fido), repeat("44", 64) + "00f1536500000000" + repeat("77", 37) + repeat("22", 64));

    AppSignatureExtension app{filled<PublicKey>(0x44), 1'700'000'000ULL, filled<Signature>(0x22)};
    EXPECT_EQ(hexOf(app), repeat("44", 64) + "00f1536500000000" + repeat("22", 64));

    SSOSignatureExtension sso{{1, 2, 3, 4, 5, 6, 7, 8}, filled<PublicKey>(0x44), 1'700'000'000ULL,
                              filled<Signature>(0x22)};
    EXPECT_EQ(hexOf(sso),
              "0102030405060708" + repeat("44", 64) + "00f1536500000000" + repeat("22", 64));
}

// Records are read in place at any offset of a datagram.
TEST(ProtocolRecords, ReadInPlaceFromDatagram) {
    // A PeerTransportAddress frame's plaintext behind an outer header, at an odd offset.
    std::vector<std::uint8_t> bytes = {0xee};
    const Header header{kNodeA, 0x1122334455667788ULL};
    // Version 2 differs from kVersion, which is 1: reading hands back the stored byte without
    // judging it.
    const InnerHeader inner{2, MsgType::PeerTransportAddress};
    PeerTransportAddressMsg body{kNodeB, {}};
    body.address.set(TransportAddress(IPv6Address("2001:db8::7"), 51820));
    append(bytes, header);
    append(bytes, inner);
    append(bytes, body);
    PacketBuffer buffer(bytes.data(), bytes.size(), [](std::uint8_t*) {});
    // Steps over the 0xee filler, so the header starts at offset 1. The buffer's deleter does
    // nothing because the vector owns the bytes and must outlive the references read below.
    buffer.skip(1);
    const Header& h = buffer.read<Header>();
    EXPECT_EQ(h.sender, kNodeA);
    EXPECT_EQ(h.word.get(), 0x1122334455667788ULL);
    const InnerHeader& i = buffer.read<InnerHeader>();
    EXPECT_EQ(i.version, 2);
    EXPECT_EQ(i.type, MsgType::PeerTransportAddress);
    const PeerTransportAddressMsg& m = buffer.read<PeerTransportAddressMsg>();
    EXPECT_EQ(m.node, kNodeB);
    EXPECT_EQ(m.address.toTransportAddress(), TransportAddress(IPv6Address("2001:db8::7"), 51820));
    EXPECT_EQ(buffer.remaining(), 0u);

    // One byte short: the read fails and the cursor stays.
    PacketBuffer shortBuffer(bytes.data(), bytes.size() - 1, [](std::uint8_t*) {});
    // The cursor stands at 1 + 16 + 2 = 19 of 45 bytes, leaving 26 for a record of 27 (8 node id +
    // 19 address).
    shortBuffer.skip(1 + sizeof(Header) + sizeof(InnerHeader));
    try {
        shortBuffer.read<PeerTransportAddressMsg>();
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Not enough space in PacketBuffer");
    }
    EXPECT_EQ(shortBuffer.position(), 1 + sizeof(Header) + sizeof(InnerHeader));

    // A datagram shorter than the outer header.
    std::uint8_t fifteen[15] = {};
    PacketBuffer tooShort(fifteen);
    EXPECT_THROW(tooShort.read<Header>(), std::out_of_range);
}

TEST(ProtocolRecords, WireAddressConversion) {
    WireAddress wire{};
    for (const TransportAddress& address :
         {TransportAddress(IPv4Address("10.1.2.3"), 4500), TransportAddress(IPv6Address("fd00::1"), 1),
          TransportAddress(IPv4Address("255.255.255.255"), 65535)}) {
        // Dirties every byte first, so a field that set() failed to write could not pass on a
        // value left by the previous round.
        std::memset(static_cast<void*>(&wire), 0xff, sizeof(wire));
        wire.set(address);
        EXPECT_EQ(wire.toTransportAddress(), address) << address.toString();
    }
    // Unused address bytes are zero, also over earlier contents.
    std::memset(static_cast<void*>(&wire), 0xff, sizeof(wire));
    wire.set(TransportAddress(IPv4Address("1.2.3.4"), 5));
    for (int i = 4; i < 16; ++i) {
        EXPECT_EQ(wire.address[i], 0) << i;
    }
    // The null address is written as version 0 and read back as null, as is any unknown version.
    wire.set(TransportAddress());
    EXPECT_EQ(hexOf(wire), repeat("00", 19));
    EXPECT_TRUE(wire.toTransportAddress().isNull());
    // Written past set() to get a version it would not produce; the nonzero port must not make the
    // result count as an address.
    wire.ip_version = 5;
    wire.port = 80;
    EXPECT_TRUE(wire.toTransportAddress().isNull());
}

TEST(ProtocolRecords, SigningExtensionSizes) {
    // The sizes are the sums of the fields: 64 key + 8 time stamp + 37 authenticator data + 64
    // signature = 173. Type 2 has no authenticator data, 136, and type 3 puts 8 bytes in front of
    // that, 144.
    EXPECT_EQ(signingExtensionSize(1), 173u);
    EXPECT_EQ(signingExtensionSize(2), 136u);
    EXPECT_EQ(signingExtensionSize(3), 144u);
    // An int, so that a failure prints the type as a number and not as a character.
    for (int type : {0, 4, 255}) {
        EXPECT_EQ(signingExtensionSize(static_cast<std::uint8_t>(type)), 0u) << type;
    }
}

// fc, bytes 1 to 7 of the network id (its first byte is dropped), the whole node id.
TEST(ProtocolControlAddress, PrefixNetworkTailAndNodeId) {
    EXPECT_EQ(controlAddress(kNodeA, kNodeB).toString(), "fc02:0304:0506:0708:a1a2:a3a4:a5a6:a7a8");
    // The leading ff leaves no trace, and zero groups are written out in full, not shortened to
    // "::".
    EXPECT_EQ(controlAddress(NodeId("ff00000000000001"), kNodeA).toString(),
              "fc00:0000:0000:0001:0102:0304:0506:0708");
    EXPECT_TRUE(QD::Protocol::kControlTunnelPrefix.contains(controlAddress(kNodeB, kNodeB)));
}

TEST(HandshakeError, CodesAndTexts) {
    // The position in this array is the error code, so the order matters and the loop bound below
    // must grow with the list.
    const char* const texts[] = {
        "Failed to verify Hello",
        "Failed to verify KeyExchange",
        "Received invalid challenge",
        "Received invalid registration token",
        "Received registration request when a public key is already set",
        "Received Hello but no public key has been set",
        "Unknown signing extension received",
        "Failed to verify signing extension",
        "Received signing extension timestamp too far in the future",
        "Received expired signing extension",
    };
    for (std::uint32_t code = 0; code < 10; ++code) {
        const QD::HandshakeError error(code);
        EXPECT_EQ(error.code(), code);
        EXPECT_STREQ(error.what(), texts[code]) << code;
    }
    // Codes past the last text give an empty string, not a null pointer, which EXPECT_STREQ would
    // tell apart.
    for (std::uint32_t code : {10u, 11u, 0xffffffffu}) {
        EXPECT_STREQ(QD::HandshakeError(code).what(), "") << code;
    }
    // Caught like any standard exception.
    try {
        throw QD::HandshakeError(QD::HandshakeError::kExtensionExpired);
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Received expired signing extension");
    }
}

}  // namespace
