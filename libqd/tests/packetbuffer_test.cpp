/*
 * Checks a byte buffer with a position, a length and a capacity, whose accesses either fit
 * completely or throw. The tests walk the position to the exact end, try one byte more and confirm
 * that a refused access moves nothing. They also cover views into the memory, finishing a send
 * buffer by setting its length to the position, and which object frees the memory after moves.
 */
#include <array>
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

#include "qd/packetbuffer.h"

namespace {

using QD::PacketBuffer;

// Made of single bytes, so it has alignment 1 and no padding and can be laid over the buffer at
// any offset.
struct Record {
    std::uint8_t type;
    std::uint8_t value[3];
};

// Requires both the exception type and the exact text; a different exception passes through and
// fails the calling test.
void expectOutOfRange(const std::function<void()>& access) {
    try {
        access();
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Not enough space in PacketBuffer");
    }
}

TEST(PacketBuffer, EmptyBufferRefusesEveryAccess) {
    PacketBuffer empty(0);
    EXPECT_EQ(empty.remaining(), 0u);
    std::uint8_t byte = 0;
    expectOutOfRange([&] { empty.read<std::uint8_t>(); });
    expectOutOfRange([&] { empty.peek<std::uint8_t>(); });
    expectOutOfRange([&] { empty.skip(1); });
    expectOutOfRange([&] { empty.write<std::uint8_t>(); });
    expectOutOfRange([&] { empty.readBytes(&byte, 1); });
    expectOutOfRange([&] { empty.writeBytes(&byte, 1); });
    // A default-constructed buffer has no memory at all, yet must refuse access in the same way
    // instead of dereferencing null.
    PacketBuffer none;
    EXPECT_EQ(none.data(), nullptr);
    expectOutOfRange([&] { none.read<std::uint8_t>(); });
}

TEST(PacketBuffer, ExactFitThenOneMoreLeavesPositionUnchanged) {
    PacketBuffer buffer(8);
    const std::uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    buffer.writeBytes(bytes, 4);
    // write returns a reference into the buffer and moves the position past it, so the assignment
    // below fills bytes 4 to 7.
    Record& slot = buffer.write<Record>();
    slot = Record{9, {10, 11, 12}};
    EXPECT_EQ(buffer.remaining(), 0u);
    expectOutOfRange([&] { buffer.write<std::uint8_t>(); });
    EXPECT_EQ(buffer.position(), 8u);

    // From position 2 there are 6 bytes left, so the 7 and 8 byte reads below must both fail
    // without consuming any of them.
    buffer.setPosition(2);
    std::uint8_t sink[8];
    expectOutOfRange([&] { buffer.readBytes(sink, 7); });
    expectOutOfRange([&] { buffer.read<std::array<std::uint8_t, 7>>(); });
    expectOutOfRange([&] { buffer.readValue<std::uint64_t>(); });
    EXPECT_EQ(buffer.position(), 2u);
    // Bytes 2 and 3 hold 3 and 4, giving 0x0403 with the low byte first. Peeking leaves the
    // position at 2, so the skip lands on the record at 4.
    EXPECT_EQ(buffer.peekValue<std::uint16_t>(), std::uint16_t(3 | 4 << 8));
    buffer.skip(2);
    const Record& read = buffer.read<Record>();
    EXPECT_EQ(read.type, 9);
    EXPECT_EQ(read.value[2], 12);
    EXPECT_EQ(&read, reinterpret_cast<const Record*>(buffer.data() + 4));  // a view, not a copy
}

TEST(PacketBuffer, LengthBoundsAndFinishedSendBuffer) {
    std::uint8_t receive[2048];
    PacketBuffer buffer(receive);
    EXPECT_EQ(buffer.capacity(), 2048u);
    buffer.setLength(2048);
    expectOutOfRange([&] { buffer.setLength(2049); });
    EXPECT_EQ(buffer.length(), 2048u);

    // Reads are bounded by the length, not by the 2048 bytes of capacity.
    buffer.setLength(0);
    expectOutOfRange([&] { buffer.read<std::uint8_t>(); });

    PacketBuffer send(64);
    send.writeValue<std::uint32_t>(0x01020304);
    send.writeBytes("abc", 3);
    // The position after writing 4 + 3 bytes becomes the length, and from then on it also limits
    // setPosition: 8 is refused although the capacity is 64.
    send.setLength(send.position());
    ASSERT_EQ(send.length(), 7u);
    // The integer 0x01020304 is laid out with its low byte first.
    const std::uint8_t expected[7] = {4, 3, 2, 1, 'a', 'b', 'c'};
    EXPECT_EQ(std::memcmp(send.data(), expected, 7), 0);
    expectOutOfRange([&] { send.setPosition(8); });
}

TEST(PacketBuffer, OwnershipThroughMoves) {
    int deletions = 0;
    std::uint8_t memory[16] = {};
    {
        PacketBuffer a(memory, sizeof(memory), [&](std::uint8_t* p) {
            EXPECT_EQ(p, memory);
            ++deletions;
        });
        PacketBuffer b(std::move(a));
        EXPECT_EQ(a.data(), nullptr);
        EXPECT_EQ(b.length(), 16u);
        PacketBuffer c(4);
        c = std::move(b);  // c's own array is freed here, memory's deleter moves along
        EXPECT_EQ(deletions, 0);
        EXPECT_EQ(c.data(), memory);
    }
    EXPECT_EQ(deletions, 1);

    // A view built from an array must not free it; this one lives on the stack.
    std::uint8_t borrowed[4] = {7, 7, 7, 7};
    { PacketBuffer view(borrowed); }
    EXPECT_EQ(borrowed[0], 7);
}

}  // namespace
