// Wire writers and the bounds-checked reader.
#include "byte_io.h"

#include <gtest/gtest.h>

TEST(ByteIo, WritesMostSignificantFirstAndReadsBack)
{
    uint8_t buf[10] = {};
    uint8_t* p = buf;
    put_u8(p, 0x01);
    put_be16(p, 0x0203);
    put_be24(p, 0x040506);
    put_be32(p, 0x0708090A);
    EXPECT_EQ(p - buf, 10);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(buf[i], i + 1);

    ByteReader r{buf, sizeof buf};
    EXPECT_EQ(r.get_u8(), 0x01);
    EXPECT_EQ(r.get_be16(), 0x0203);
    EXPECT_TRUE(r.skip(3));
    EXPECT_EQ(r.get_be32(), 0x0708090Au);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.get_u8(), 0);
    EXPECT_FALSE(r.ok) << "a read past the end fails";
    EXPECT_FALSE(r.skip(0)) << "and stays failed";
}
