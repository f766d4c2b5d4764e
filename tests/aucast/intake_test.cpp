// Frame checks and the conversion into network byte order.
#include "intake.h"

#include "dbg.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr AudioFormat kL16Stereo{AUDIO_SRC_HDSDI_I2S, 16, AUDIO_CODEC_LPCM, 2, 48000};

// A frame with the receive buffer's zeroed slack behind it.
std::vector<uint8_t> frame_of(size_t n, uint8_t fill = 0)
{
    std::vector<uint8_t> f(n + 16, 0);
    for (size_t i = 0; i < n; ++i)
        f[i] = static_cast<uint8_t>(fill ? fill : i * 7 + 1);
    return f;
}

} // namespace

TEST(BitReverse16, KnownAnswers)
{
    struct Case {
        uint16_t in, out;
    };
    for (Case c : {Case{0x0001, 0x8000}, Case{0x8000, 0x0001}, Case{0xABCD, 0xB3D5},
                   Case{0x00FF, 0xFF00}, Case{0x1234, 0x2C48}, Case{0xFFFF, 0xFFFF}})
        EXPECT_EQ(bit_reverse16(c.in), c.out) << std::hex << c.in;
}

TEST(DecodeSpdifSample, TakesLowNibbleOfFirstWordAndHighBitsOfSecond)
{
    const uint8_t words[] = {0x00, 0x0A, 0xBC, 0xD0};
    EXPECT_EQ(static_cast<uint16_t>(decode_spdif_sample(words)), 0xB3D5);
    // Bits outside the two fields change nothing.
    const uint8_t noisy[] = {0xFF, 0xFA, 0xBC, 0xDF};
    EXPECT_EQ(static_cast<uint16_t>(decode_spdif_sample(noisy)), 0xB3D5);
}

TEST(ConvertAudioFrame, RefusesEveryFormatItCannotUse)
{
    struct Case {
        const char* what;
        AudioFormat fmt;
    };
    const Case cases[] = {
        {"unknown source", {-1, 16, 1, 2, 48000}},
        {"no usable source", {AUDIO_SRC_NONE, 16, 1, 2, 48000}},
        {"source 4", {4, 16, 1, 2, 48000}},
        {"rate 32000", {0, 16, 1, 2, 32000}},
        {"rate 0", {0, 16, 1, 2, 0}},
        {"audio off", {0, 16, 1, 0, 48000}},
        {"three channels", {0, 16, 1, 3, 48000}},
        {"24 bits", {0, 24, 1, 2, 48000}},
        {"0 bits", {0, 0, 1, 2, 48000}},
        {"no audio codec", {0, 8, AUDIO_CODEC_NONE, 2, 48000}},
    };
    auto in = frame_of(64);
    for (const Case& c : cases) {
        std::array<uint8_t, 128> out{};
        int out_len = -7;
        EXPECT_EQ(convert_audio_frame(in.data(), 64, out.data(), &out_len, c.fmt), 0) << c.what;
        EXPECT_EQ(out_len, -7) << c.what;
    }
}

TEST(ConvertAudioFrame, ShortFrameIsLoggedAndDropped)
{
    char dir[] = "/tmp/intaketest.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string log = std::string(dir) + "/log";
    log_to_file(log);

    auto in = frame_of(64);
    std::array<uint8_t, 128> out{};
    int out_len = -7;
    EXPECT_EQ(convert_audio_frame(in.data(), 63, out.data(), &out_len, kL16Stereo), 0);
    EXPECT_EQ(out_len, -7);
    // The length check comes first: a bad format does not hide it.
    EXPECT_EQ(convert_audio_frame(in.data(), 0, out.data(), &out_len, AudioFormat{}), 0);
    EXPECT_EQ(convert_audio_frame(in.data(), 64, out.data(), &out_len, kL16Stereo), 1);
    EXPECT_EQ(out_len, 64);

    std::string text = slurp(log);
    EXPECT_NE(text.find("] invalid audio length(63)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("] invalid audio length(0)\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("length(64)"), std::string::npos) << text;
    unlink(log.c_str());
    rmdir(dir);
    dbg_to_screen();
}

TEST(ConvertAudioFrame, SixteenBitLittleEndianBecomesBigEndian)
{
    for (int source : {0, 2, 3}) {
        auto in = frame_of(64);
        in[0] = 0x34;
        in[1] = 0x12;
        std::array<uint8_t, 128> out{};
        int out_len = 0;
        AudioFormat fmt = kL16Stereo;
        fmt.source = source;
        ASSERT_EQ(convert_audio_frame(in.data(), 64, out.data(), &out_len, fmt), 1);
        ASSERT_EQ(out_len, 64);
        for (int i = 0; i < 64; i += 2) {
            EXPECT_EQ(out[i], in[i + 1]) << "source " << source << " byte " << i;
            EXPECT_EQ(out[i + 1], in[i]) << "source " << source << " byte " << i;
        }
        EXPECT_EQ(out[0], 0x12);
        EXPECT_EQ(out[1], 0x34);
    }
}

TEST(ConvertAudioFrame, OddLengthTakesAZeroHighByteFromTheSlack)
{
    auto in = frame_of(65, 0x5A);
    std::array<uint8_t, 128> out{};
    int out_len = 0;
    ASSERT_EQ(convert_audio_frame(in.data(), 65, out.data(), &out_len, kL16Stereo), 1);
    EXPECT_EQ(out_len, 66);
    EXPECT_EQ(out[64], 0x00);
    EXPECT_EQ(out[65], 0x5A);
}

TEST(ConvertAudioFrame, EightBitPassesUnchangedWhateverTheCodec)
{
    auto in = frame_of(101);
    for (int codec : {1, 2, 3, 4}) {
        std::array<uint8_t, 128> out{};
        int out_len = 0;
        AudioFormat fmt{AUDIO_SRC_HDMI_SPDIF, 8, codec, 1, 8000};
        ASSERT_EQ(convert_audio_frame(in.data(), 101, out.data(), &out_len, fmt), 1) << codec;
        ASSERT_EQ(out_len, 101);
        EXPECT_TRUE(std::equal(in.begin(), in.begin() + 101, out.begin())) << codec;
    }
}

TEST(ConvertAudioFrame, SpdifUsesOverlappingWordPairs)
{
    // Sample k takes word k and word k + 1; the last sample reads a zero word from the slack.
    std::vector<uint8_t> in(64 + 16, 0);
    in[0] = 0x00; in[1] = 0x0A; // word 0
    in[2] = 0xBC; in[3] = 0xD0; // word 1
    in[62] = 0x00; in[63] = 0x0F; // last word: low nibble only
    std::array<uint8_t, 128> out{};
    int out_len = 0;
    AudioFormat fmt{AUDIO_SRC_HDMI_SPDIF, 16, AUDIO_CODEC_LPCM, 2, 44100};
    ASSERT_EQ(convert_audio_frame(in.data(), 64, out.data(), &out_len, fmt), 1);
    ASSERT_EQ(out_len, 64);
    EXPECT_EQ(out[0], 0xB3);
    EXPECT_EQ(out[1], 0xD5);
    // Words 1 and 2: the low nibble of 0xBCD0 and a zero word give 0.
    EXPECT_EQ(out[2], 0x00);
    EXPECT_EQ(out[3], 0x00);
    // Last word 0x000F and the zero slack: v = 0xF000, reversed 0x000F.
    EXPECT_EQ(out[62], 0x00);
    EXPECT_EQ(out[63], 0x0F);
}

TEST(ConvertAudioFrame, FullFrameGivesFullOutput)
{
    auto in = frame_of(3080);
    std::vector<uint8_t> out(3080 + 16, 0xEE);
    int out_len = 0;
    ASSERT_EQ(convert_audio_frame(in.data(), 3080, out.data(), &out_len, kL16Stereo), 1);
    EXPECT_EQ(out_len, 3080);
    EXPECT_EQ(out[3079], in[3078]);
    EXPECT_EQ(out[3080], 0xEE) << "wrote past the converted length";
}

namespace {

// One frame from the capture stand-in in the given layout, received on a loopback socket.
std::vector<uint8_t> standin_frame(const char* layout)
{
    UdpPeer rx;
    std::string to = "127.0.0.1:" + std::to_string(rx.port());
    pid_t pid = start_standin("pcmsend", {"--to", to, "--layout", layout, "--frame", "256", "--count", "1",
                                          "--speed", "0", "--tone", "997"});
    int st = 0;
    waitpid(pid, &st, 0);
    std::vector<uint8_t> buf = rx.recv(2000);
    if (buf.size() != 256)
        return {};
    // Zeroed slack behind the frame, as the service keeps it.
    buf.resize(256 + 16, 0);
    return buf;
}

} // namespace

// The stand-in is what the later delivery tests feed the service: each of its layouts must
// convert to the same tone.
TEST(CaptureStandIn, LayoutsConvertToTheSameSamples)
{
    auto le = standin_frame("s16le");
    auto spdif = standin_frame("spdif");
    auto u8 = standin_frame("u8");
    ASSERT_FALSE(le.empty());
    ASSERT_FALSE(spdif.empty());
    ASSERT_FALSE(u8.empty());

    std::array<uint8_t, 512> ref{}, from_spdif{}, from_u8{};
    int n_ref = 0, n_spdif = 0, n_u8 = 0;
    ASSERT_EQ(convert_audio_frame(le.data(), 256, ref.data(), &n_ref, kL16Stereo), 1);
    AudioFormat spdif_fmt = kL16Stereo;
    spdif_fmt.source = AUDIO_SRC_HDMI_SPDIF;
    ASSERT_EQ(convert_audio_frame(spdif.data(), 256, from_spdif.data(), &n_spdif, spdif_fmt), 1);
    AudioFormat u8_fmt{AUDIO_SRC_HDSDI_I2S, 8, 4, 2, 48000};
    ASSERT_EQ(convert_audio_frame(u8.data(), 256, from_u8.data(), &n_u8, u8_fmt), 1);
    ASSERT_EQ(n_ref, 256);
    ASSERT_EQ(n_spdif, 256);
    ASSERT_EQ(n_u8, 256);
    EXPECT_NE(ref[4] | ref[5], 0) << "no tone";
    // Within one frame the last SPDIF sample keeps only its 4 lowest bits.
    for (int i = 0; i < 254; ++i)
        EXPECT_EQ(from_spdif[i], ref[i]) << "byte " << i;
    EXPECT_EQ(from_spdif[254], 0);
    EXPECT_EQ(from_spdif[255], ref[255] & 0x0F);
    // 8-bit: offset binary of the high byte of the first 128 samples.
    for (int i = 0; i < 128; ++i)
        EXPECT_EQ(from_u8[i], static_cast<uint8_t>(ref[2 * i] + 128)) << "sample " << i;
}
