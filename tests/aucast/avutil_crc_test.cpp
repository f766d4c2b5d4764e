// The CRC facility as the multiplexer uses it: the MPEG-2 CRC_32 of PSI sections. Runs
// against the system library natively and against the stand-in in the cross build.
extern "C" {
#include <libavutil/crc.h>
}

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace {

const uint8_t kCheck[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

// The register comes back byte-swapped for a most significant bit first CRC; the section
// writer swaps it back before writing it high byte first.
uint32_t mpeg2_crc(const AVCRC* table, const uint8_t* p, size_t n)
{
    return __builtin_bswap32(av_crc(table, 0xFFFFFFFF, p, n));
}

} // namespace

TEST(AvutilCrc, Mpeg2KnownAnswerFromTheSharedTableAndAnOwnOne)
{
    const AVCRC* shared = av_crc_get_table(AV_CRC_32_IEEE);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(mpeg2_crc(shared, kCheck, sizeof kCheck), 0x0376E6E7u);

    std::array<AVCRC, 257> own{};
    ASSERT_EQ(av_crc_init(own.data(), 0, 32, 0x04C11DB7, sizeof own), 0);
    EXPECT_EQ(mpeg2_crc(own.data(), kCheck, sizeof kCheck), 0x0376E6E7u);

    // Fed in two pieces, the register carries over.
    uint32_t part = av_crc(own.data(), 0xFFFFFFFF, kCheck, 4);
    EXPECT_EQ(__builtin_bswap32(av_crc(own.data(), part, kCheck + 4, 5)), 0x0376E6E7u);
}

TEST(AvutilCrc, SectionWithItsCrcAppendedChecksToZero)
{
    // A PAT section body; a reader checks the whole section, CRC included, against zero.
    uint8_t section[12 + 4] = {0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xE1, 0x00};
    const AVCRC* t = av_crc_get_table(AV_CRC_32_IEEE);
    uint32_t crc = mpeg2_crc(t, section, 12);
    for (int i = 0; i < 4; ++i)
        section[12 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    EXPECT_EQ(av_crc(t, 0xFFFFFFFF, section, sizeof section), 0u);
}

TEST(AvutilCrc, RefusesBadWidthsAndTableSizes)
{
    std::array<AVCRC, 257> t{};
    EXPECT_LT(av_crc_init(t.data(), 0, 33, 0x04C11DB7, sizeof t), 0);
    EXPECT_LT(av_crc_init(t.data(), 0, 16, 0x1FFFF, sizeof t), 0);
    EXPECT_LT(av_crc_init(t.data(), 0, 32, 0x04C11DB7, 256 * sizeof(AVCRC)), 0);
}
