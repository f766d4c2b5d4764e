// Transport packets of the tables, the clock reference and the LPCM audio.
#include "packetizer.h"
#include "psi.h"

#include "byte_io.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

std::vector<uint8_t> bytes(const uint8_t* p, size_t n) { return {p, p + n}; }

class Packetizer : public ::testing::Test {
protected:
    uint8_t out[kTsBufSize * 2];
    static void SetUpTestSuite()
    {
        initTSMux();
        initPESHeader();
    }
    void SetUp() override { memset(out, 0xAA, sizeof out); }
};

} // namespace

TEST_F(Packetizer, PtsBytes)
{
    struct Case {
        uint64_t pts;
        std::vector<uint8_t> want;
    };
    for (const Case& c : {Case{0, {0x21, 0x00, 0x01, 0x00, 0x01}},
                          Case{0xFFFFFFFF, {0x27, 0xFF, 0xFF, 0xFF, 0xFF}},
                          Case{0x40000000, {0x23, 0x00, 0x01, 0x00, 0x01}},
                          Case{0x100000000, {0x29, 0x00, 0x01, 0x00, 0x01}},
                          Case{0x1FFFFFFFF, {0x2F, 0xFF, 0xFF, 0xFF, 0xFF}}}) {
        setPESPTS(c.pts);
        EXPECT_EQ(bytes(g_pes_header + kPesPtsOffset, 5), c.want) << std::hex << c.pts;
    }
}

TEST_F(Packetizer, PesHeaderTemplate)
{
    initPESHeader();
    const std::vector<uint8_t> head = {0x00, 0x00, 0x01, 0xBD, 0x00, 0x00, 0x81, 0x81, 0x17};
    EXPECT_EQ(bytes(g_pes_header, 9), head);
    EXPECT_EQ(g_pes_header[14], 0x80);
    EXPECT_EQ(bytes(g_pes_header + kPesPrivateOffset, 16), std::vector<uint8_t>(16, 0));
    EXPECT_EQ(g_pes_header[31], 0xFF);
}

TEST_F(Packetizer, PcrPacket)
{
    // Bit 32 of the base lands in the top bit of the first clock byte.
    for (uint64_t pcr : {uint64_t{0x12345678}, uint64_t{0x12345679}, uint64_t{0x1FFFFFFFF}, uint64_t{0x100000000}}) {
        uint32_t offset = 0;
        uint8_t cc = g_pcr_cc;
        ASSERT_EQ(makePCRPacket(pcr, out, offset), 1);
        EXPECT_EQ(offset, 188u);
        const std::vector<uint8_t> head = {0x47, 0x40, 0x22, static_cast<uint8_t>(0x30 | cc), 0xB6, 0x10};
        EXPECT_EQ(bytes(out, 6), head);
        EXPECT_EQ(load_be32(out + 6), pcr >> 1) << std::hex << pcr;
        EXPECT_EQ(out[10], (pcr & 1) ? 0xFE : 0x7E);
        EXPECT_EQ(out[11], 0x00);
        EXPECT_EQ(bytes(out + 12, 176), std::vector<uint8_t>(176, 0xFF)) << "stuffing and the payload byte";
    }
}

TEST_F(Packetizer, TablePacketsAndTheirCounters)
{
    g_pat_section.cc = 15;
    g_pmt_section.cc = 3;
    uint32_t offset = 0;
    makePSIPackets(out, offset);
    ASSERT_EQ(offset, 376u);
    EXPECT_EQ(bytes(out, 4), (std::vector<uint8_t>{0x47, 0x40, 0x00, 0x1F}));
    EXPECT_EQ(bytes(out + 4, 17), bytes(g_pat_section.buf, 17));
    EXPECT_EQ(bytes(out + 21, 167), std::vector<uint8_t>(167, 0xFF));
    EXPECT_EQ(bytes(out + 188, 4), (std::vector<uint8_t>{0x47, 0x40, 0x42, 0x13}));
    EXPECT_EQ(bytes(out + 192, 43), bytes(g_pmt_section.buf, 43));
    EXPECT_EQ(bytes(out + 235, 141), std::vector<uint8_t>(141, 0xFF));
    EXPECT_EQ(g_pat_section.cc, 0) << "wraps from 15";
    EXPECT_EQ(g_pmt_section.cc, 4);
}

// Stuffing goes into the adaptation field of the last packet only.
TEST_F(Packetizer, PesCutIntoPackets)
{
    struct Case {
        uint32_t len;
        uint32_t packets;
        uint8_t last_af_len;
        uint32_t last_payload;
    };
    std::vector<uint8_t> pes(177 * 3 + 1);
    for (size_t i = 0; i < pes.size(); ++i)
        pes[i] = static_cast<uint8_t>(i * 7);
    for (Case c : {Case{177 * 3, 3, 6, 177}, Case{177 * 2 + 1, 3, 182, 1}, Case{50, 1, 133, 50}}) {
        uint32_t offset = 0;
        uint32_t counter = 0x01020304;
        uint8_t cc = 14;
        ASSERT_EQ(PES2TS(kAudioPid, cc, pes.data(), c.len, out, offset, counter), 1);
        ASSERT_EQ(offset, c.packets * 188) << c.len;
        EXPECT_EQ(counter, 0x01020305u);
        std::vector<uint8_t> payload;
        for (uint32_t k = 0; k < c.packets; ++k) {
            const uint8_t* p = out + k * 188;
            EXPECT_EQ(p[1], k == 0 ? 0x41 : 0x01);
            EXPECT_EQ(p[3], 0x30 | ((14 + k) & 15)) << "counter wraps per packet";
            uint8_t af = k + 1 == c.packets ? c.last_af_len : 6;
            EXPECT_EQ(p[4], af);
            EXPECT_EQ(bytes(p + 5, 6), (std::vector<uint8_t>{0x02, 0x04, 0x01, 0x02, 0x03, 0x04}));
            EXPECT_EQ(bytes(p + 11, af - 6u), std::vector<uint8_t>(af - 6u, 0xFF));
            payload.insert(payload.end(), p + 5 + af, p + 188);
        }
        EXPECT_EQ(188 - 5 - c.last_af_len, static_cast<int>(c.last_payload));
        EXPECT_EQ(payload, bytes(pes.data(), c.len));
    }
}

TEST_F(Packetizer, LargestFrameAndThePrivateDataCounter)
{
    std::vector<uint8_t> pcm(3080, 0x5A);
    g_audio_pes_counter = 0xFFFFFFFF;
    setPESPTS(0);
    int n = audio2TS(2, pcm.data(), 3080, out);
    ASSERT_EQ(n, 18 * 188);
    // PES_packet_length 3110, then the LPCM header behind the 32 header bytes.
    EXPECT_EQ(bytes(out + 11, 6), (std::vector<uint8_t>{0x00, 0x00, 0x01, 0xBD, 0x0C, 0x26}));
    EXPECT_EQ(bytes(out + 11 + 32, 4), (std::vector<uint8_t>{0x0C, 0x08, 0x31, 0x40}));
    EXPECT_EQ(load_be32(out + 7), 0xFFFFFFFFu);
    EXPECT_EQ(load_be32(out + 17 * 188 + 7), 0xFFFFFFFFu) << "every packet of a PES";

    n = audio2TS(1, pcm.data(), 100, out);
    ASSERT_EQ(n, 188);
    EXPECT_EQ(load_be32(out + 7), 0u) << "wraps to 0";
    EXPECT_EQ(out[188 - 104 + 2], 0x11) << "mono channel byte";
}

TEST_F(Packetizer, SerialiserRefusesALayoutThatDoesNotFit)
{
    tsStruct ts{};
    ts.adaptation_field_control = 3;
    ts.adaptation_field_length = 6;
    ts.payload_length = 178;
    uint8_t src[188] = {};
    ts.payload = src;
    EXPECT_EQ(tsStruct2char(ts, out), 0);
    ts.payload_length = 177;
    ts.transport_private_data_flag = 1;
    ts.transport_private_data_length = 5; // one past the field's end
    EXPECT_EQ(tsStruct2char(ts, out), 0);
    ts.transport_private_data_length = 4;
    EXPECT_EQ(tsStruct2char(ts, out), 1);
}
