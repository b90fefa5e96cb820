// The bounded byte cursors that the handshake parsers, the message writers and the context blobs share: a read
// past the end or a length prefix that claims more than remains is refused without moving, a write is refused
// before it copies past the limit, and the counting pass measures what the writing pass writes.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include <bytes/byte_cursor.h>

namespace {

using Bytes = std::vector<uint8_t>;

TEST(ByteCursor, ReadsVectorsOnlyWithinTheirDeclaredLengths) {
    const Bytes message = {0x03, 0x03, 0x00, 0x04, 0xAA, 0xBB, 0xCC, 0xDD, 0x01, 0x00, 0x00, 0x00, 0x02, 0x11, 0x22};
    zt::ByteReader reader(message.data(), message.size());
    uint16_t version = 0;
    zt::ByteReader list, inner;
    ASSERT_TRUE(reader.U16(&version) && reader.Prefixed16(&list));
    EXPECT_EQ(version, 0x0303);
    EXPECT_EQ(list.Left(), 4u);
    uint32_t three = 0;
    ASSERT_TRUE(list.U24(&three));
    EXPECT_EQ(three, 0xAABBCCu);
    EXPECT_FALSE(list.U16(&version)) << "one byte left in the part, not two";
    uint32_t le = 0;
    ASSERT_TRUE(reader.Le32(&le));
    EXPECT_EQ(le, 0x01u);
    ASSERT_TRUE(reader.Prefixed8(&inner));
    EXPECT_EQ(inner.Left(), 2u);
    EXPECT_TRUE(reader.Empty());

    struct Case {
        const char *name;
        Bytes input;
        int width;
    } const refused[] = {
        {"a 1-byte length past the end", {0x03, 0x01, 0x02}, 1},
        {"a 2-byte length past the end", {0x00, 0x03, 0x01, 0x02}, 2},
        {"a 2-byte length cut short", {0x00}, 2},
        {"a 3-byte length past the end", {0x00, 0x00, 0x05, 0x01}, 3},
    };
    for (const Case &c : refused) {
        zt::ByteReader cut(c.input.data(), c.input.size());
        zt::ByteReader part;
        const bool read = c.width == 1   ? cut.Prefixed8(&part)
                          : c.width == 2 ? cut.Prefixed16(&part)
                                         : cut.Prefixed24(&part);
        EXPECT_FALSE(read) << c.name;
        EXPECT_EQ(cut.Left(), c.input.size()) << c.name << ": nothing consumed";
        uint8_t byte = 0;
        EXPECT_FALSE(cut.U8(&byte)) << c.name << ": a refused reader stays refused";
    }
}

TEST(ByteCursor, WritesNoByteBeyondItsLimitAndCountsWhatItWouldWrite) {
    auto write = [](zt::ByteWriter &writer) {
        const uint8_t body[] = {1, 2, 3};
        const auto mark = writer.Open16();
        return writer.U8(0x16) && writer.U24(0x010203) && writer.Le32(0x0A0B0C0D) && writer.Le64(1) &&
               writer.Put(body, sizeof body) && writer.Zeros(2) && writer.Close(mark);
    };
    zt::ByteWriter counting(nullptr, 64);
    ASSERT_TRUE(write(counting));
    EXPECT_EQ(counting.Used(), 23u);
    Bytes buffer(counting.Used() + 4, 0xEE);
    zt::ByteWriter writing(buffer.data(), counting.Used());
    ASSERT_TRUE(write(writing));
    EXPECT_EQ(writing.Used(), counting.Used());
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 13),
              (Bytes{0x00, 0x15, 0x16, 0x01, 0x02, 0x03, 0x0D, 0x0C, 0x0B, 0x0A, 0x01, 0x00, 0x00}));
    EXPECT_EQ(Bytes(buffer.end() - 4, buffer.end()), Bytes(4, 0xEE));

    for (size_t limit = 0; limit < counting.Used(); ++limit) {
        Bytes room(counting.Used(), 0xEE);
        zt::ByteWriter cut(room.data(), limit);
        EXPECT_FALSE(write(cut)) << limit;
        EXPECT_TRUE(cut.Full()) << limit;
        EXPECT_LE(cut.Used(), limit);
        EXPECT_EQ(Bytes(room.begin() + static_cast<long>(limit), room.end()), Bytes(room.size() - limit, 0xEE))
            << "no byte past a limit of " << limit;
    }
    zt::ByteWriter counted(nullptr, 10);
    EXPECT_FALSE(write(counted));
    EXPECT_TRUE(counted.Full()) << "a counting pass keeps to the limit too";
}

TEST(ByteCursor, AGrowingWriterAppendsAndRefusesALengthItsPrefixCannotHold) {
    Bytes out = {0x99};
    zt::ByteWriter writer(out);
    const auto outer = writer.Open16();
    const auto inner = writer.Open8();
    ASSERT_TRUE(writer.U16(0xFDE8) && writer.Close(inner) && writer.Close(outer));
    EXPECT_EQ(out, (Bytes{0x99, 0x00, 0x03, 0x02, 0xFD, 0xE8}));

    Bytes big;
    zt::ByteWriter tooLong(big);
    const auto mark = tooLong.Open8();
    ASSERT_TRUE(tooLong.Zeros(256));
    EXPECT_FALSE(tooLong.Close(mark));
    EXPECT_FALSE(tooLong.Full()) << "refused for its length, not for room";
    EXPECT_FALSE(tooLong.U8(0)) << "a refused writer stays refused";
}

}  // namespace
