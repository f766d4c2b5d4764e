// Register accessors: widths and the read-modify-write writers, on plain memory.
#include "fpga_window.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(FpgaAccessors, WidthsAndReadModifyWrite)
{
    alignas(4) uint8_t mem[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    uint8_t b;
    uint16_t h;
    uint32_t w;
    fpga_read8(mem + 1, &b);
    EXPECT_EQ(b, 0x22);
    fpga_read16(mem + 2, &h);
    uint16_t h_expect;
    memcpy(&h_expect, mem + 2, 2);
    EXPECT_EQ(h, h_expect) << "native order";
    fpga_read32(mem + 4, &w);
    uint32_t w_expect;
    memcpy(&w_expect, mem + 4, 4);
    EXPECT_EQ(w, w_expect);

    // Each writer touches its own bytes and nothing beside them.
    fpga_rmw_write8(mem + 6, 0xAB);
    const uint8_t after8[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0xAB, 0x88};
    EXPECT_EQ(memcmp(mem, after8, 8), 0);

    uint16_t v = 0;
    memcpy(&v, "\xC1\xC2", 2);
    fpga_rmw_write16(mem + 2, v);
    const uint8_t after16[8] = {0x11, 0x22, 0xC1, 0xC2, 0x55, 0x66, 0xAB, 0x88};
    EXPECT_EQ(memcmp(mem, after16, 8), 0);
    fpga_rmw_write16(mem + 1, v);
    EXPECT_EQ(memcmp(mem, after16, 8), 0) << "an odd address writes nothing";

    uint32_t word;
    memcpy(&word, "\xD1\xD2\xD3\xD4", 4);
    fpga_write_word(mem + 7, word);
    const uint8_t after_word[8] = {0x11, 0x22, 0xC1, 0xC2, 0xD1, 0xD2, 0xD3, 0xD4};
    EXPECT_EQ(memcmp(mem, after_word, 8), 0) << "rounded down to the word";

    fpga_write8(mem, 0x01);
    fpga_write16(mem + 2, v);
    fpga_write32(mem + 4, word);
    EXPECT_EQ(mem[0], 0x01);
}
