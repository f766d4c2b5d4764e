// PAT and PMT bytes and their CRC_32.
#include "psi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

std::vector<uint8_t> bytes(const uint8_t* p, uint32_t n) { return {p, p + n}; }

class Psi : public ::testing::Test {
protected:
    static void SetUpTestSuite() { initTSMux(); }
};

} // namespace

TEST_F(Psi, TablesAreTheGoldenBytes)
{
    const std::vector<uint8_t> pat = {0x00, 0x00, 0xB0, 0x0D, 0x26, 0x0C, 0xE5, 0x00, 0x00,
                                      0x00, 0x01, 0xE0, 0x42, 0x06, 0x3C, 0x05, 0x8F};
    const std::vector<uint8_t> pmt = {
        0x00, 0x02, 0xB0, 0x27, 0x00, 0x01, 0xCF, 0x00, 0x00, 0xE0, 0x22, 0xF0, 0x06, 0x05, 0x04,
        0x48, 0x44, 0x4D, 0x56, 0x1B, 0xE0, 0x21, 0xF0, 0x00, 0x80, 0xE1, 0x64, 0xF0, 0x0A, 0x05,
        0x08, 0x48, 0x44, 0x4D, 0x56, 0x00, 0x80, 0x31, 0x40, 0xD5, 0x8A, 0x70, 0x1D};
    EXPECT_EQ(bytes(g_pat_section.buf, g_pat_section.len), pat);
    EXPECT_EQ(bytes(g_pmt_section.buf, g_pmt_section.len), pmt);
    EXPECT_EQ(g_pat_section.cc, 0);
    EXPECT_EQ(g_pmt_section.cc, 0);
}

TEST_F(Psi, CrcOverAWholeSectionIsZero)
{
    for (const PsiSection* s : {&g_pat_section, &g_pmt_section})
        EXPECT_EQ(sectionCRC32(s->buf + 1, s->len - 1), 0u);
    // The check value of this CRC for "123456789".
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(sectionCRC32(check, sizeof check), 0x0376E6E7u);
}

TEST_F(Psi, PatLengthFollowsTheEntriesInUse)
{
    struct Case {
        int in_use;
        uint32_t section_length;
    };
    for (Case c : {Case{0, 9}, Case{1, 13}, Case{10, 49}}) {
        patStruct pat{};
        pat.table_id = 0x55; // written as 0 whatever it holds
        for (int i = 0; i < c.in_use; ++i)
            pat.programs[i] = {1, static_cast<uint16_t>(i + 1), static_cast<uint16_t>(0x100 + i)};
        uint8_t out[kSectionBufSize];
        uint32_t len = 0;
        ASSERT_EQ(PAT2char(out, pat, &len), 1);
        EXPECT_EQ(len, c.section_length + 4) << c.in_use;
        EXPECT_EQ((out[2] & 0x0F) << 8 | out[3], static_cast<int>(c.section_length));
        EXPECT_EQ(out[1], 0x00);
        EXPECT_EQ(sectionCRC32(out + 1, len - 1), 0u);
    }
}

TEST_F(Psi, PmtWritesOnlyWhatTheLengthsSay)
{
    auto pmt = std::make_unique<pmtStruct>();
    pmt->table_id = 0x77;
    pmt->program_info_length = 6;
    memset(pmt->program_descriptors, 0xAB, sizeof pmt->program_descriptors);
    uint8_t out[kSectionBufSize];
    uint32_t len = 0;
    // No stream in use: header, 6 descriptor bytes and the CRC.
    ASSERT_EQ(PMT2char(out, *pmt, &len), 1);
    EXPECT_EQ(len, 13u + 6 + 4);
    EXPECT_EQ(out[1], 0x02);
    EXPECT_EQ(out[18], 0xAB);
    EXPECT_EQ(sectionCRC32(out + 1, len - 1), 0u);

    // A descriptor length past the 200-byte area is refused rather than read beyond it.
    pmt->streams[0] = {1, 0x80, 0x164, 201, {}};
    EXPECT_EQ(PMT2char(out, *pmt, &len), 0);
    pmt->streams[0].ES_info_length = 200;
    EXPECT_EQ(PMT2char(out, *pmt, &len), 1);
    pmt->program_info_length = 201;
    EXPECT_EQ(PMT2char(out, *pmt, &len), 0);
}
