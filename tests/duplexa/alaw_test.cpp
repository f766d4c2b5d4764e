// Intercom A-law tables against sox's G.711 A-law, and the in-place packet conversions.
#include "network_audio.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

class Alaw : public ::testing::Test {
protected:
    std::string dir;

    static void SetUpTestSuite() { build_conversion_tables(); }

    void SetUp() override
    {
        char tmpl[] = "/tmp/alawtest.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }

    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

    void write(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        std::ofstream(dir + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    std::vector<uint8_t> sox(const std::string& in_type, const std::string& in, const std::string& out_type,
                             const std::string& out)
    {
        // -D: no dither, so that sox converts exactly.
        std::string cmd = "sox -D -t raw -r 8000 -c 1 " + in_type + " " + dir + "/" + in + " -t raw " + out_type +
                          " " + dir + "/" + out;
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::string s = slurp(dir + "/" + out);
        return {s.begin(), s.end()};
    }
};

} // namespace

TEST_F(Alaw, DecodingEqualsSoxForAllCodes)
{
    std::vector<uint8_t> codes(256);
    for (int b = 0; b < 256; ++b)
        codes[static_cast<size_t>(b)] = static_cast<uint8_t>(b);
    write("codes.al", codes);
    std::vector<uint8_t> pcm = sox("-e a-law -b 8", "codes.al", "-e signed-integer -b 16 -L", "codes.raw");
    ASSERT_EQ(pcm.size(), 512u);
    for (int b = 0; b < 256; ++b) {
        auto s = static_cast<int16_t>(pcm[2 * b] | pcm[2 * b + 1] << 8);
        EXPECT_EQ(alaw_decode_table[static_cast<size_t>(b)], s) << "code 0x" << std::hex << b;
    }
}

// sox rounds to 13 bits before it encodes, so its encoder is no judge here; its decoder is.
// Truncation puts every non-negative sample in the step of its code: at most half a step
// below the code's value and less than half a step above; a negative sample s gets the code
// of -1 - s with the sign bit cleared.
TEST_F(Alaw, EncodingFollowsTheTruncatingRuleForAllSamples)
{
    std::vector<uint8_t> codes(256);
    for (int b = 0; b < 256; ++b)
        codes[static_cast<size_t>(b)] = static_cast<uint8_t>(b);
    write("codes.al", codes);
    std::vector<uint8_t> pcm = sox("-e a-law -b 8", "codes.al", "-e signed-integer -b 16 -L", "codes.raw");
    ASSERT_EQ(pcm.size(), 512u);
    auto sox_value = [&](uint8_t c) { return static_cast<int16_t>(pcm[2 * c] | pcm[2 * c + 1] << 8); };

    for (int32_t s = 0; s <= 32767; ++s) {
        uint8_t c = alaw_encode_table[static_cast<uint16_t>(s)];
        int segment = ((c ^ 0x55) >> 4) & 7;
        int step = segment <= 1 ? 16 : 16 << (segment - 1);
        int value = sox_value(c);
        ASSERT_TRUE(value - step / 2 <= s && s < value + step / 2)
            << "sample " << s << " code 0x" << std::hex << int(c) << std::dec << " value " << value;
        ASSERT_EQ(alaw_encode_table[static_cast<uint16_t>(-1 - s)], c ^ 0x80) << "sample " << -1 - s;
    }
}

TEST_F(Alaw, EncodingTruncatesToThirteenBits)
{
    // The three low bits never matter (truncation, not rounding): eight samples, one code.
    for (int32_t s = -32768; s <= 32767; ++s) {
        uint8_t code = alaw_encode_table[static_cast<uint16_t>(s)];
        ASSERT_EQ(code, alaw_encode_table[static_cast<uint16_t>(s & ~7)]) << s;
        ASSERT_EQ(code, alaw_encode(static_cast<int16_t>(s))) << s;
    }
    struct {
        int16_t sample;
        uint8_t code;
    } edges[] = {{0, 0xD5}, {-1, 0x55}, {32767, 0xAA}, {-32768, 0x2A}, {15, 0xD5}, {16, 0xD4}, {-16, 0x55}, {-17, 0x54}};
    for (auto e : edges)
        EXPECT_EQ(alaw_encode_table[static_cast<uint16_t>(e.sample)], e.code) << e.sample;
    EXPECT_EQ(alaw_decode_table[0xD5], 8);
    EXPECT_EQ(alaw_decode_table[0x55], -8);
    EXPECT_EQ(alaw_decode_table[0xAA], 32256);
    EXPECT_EQ(alaw_decode_table[0x2A], -32256);
}

TEST_F(Alaw, BlockToPacketAndBack)
{
    uint8_t buf[kBlockSize];
    memset(buf, 0xEE, sizeof buf);
    buf[0] = 0x11, buf[1] = 0x22, buf[2] = 0x33, buf[3] = 0x44;
    for (int n = 0; n < kBlockSamples; ++n) {
        auto s = static_cast<int16_t>(n * 85 - 32000);
        memcpy(buf + 4 + 2 * n, &s, 2);
    }
    buf[1540] = 0x12, buf[1541] = 0x34, buf[1542] = 0x56, buf[1543] = 0x78;

    ASSERT_EQ(encode_block(buf), kIntercomPacketSize);
    const uint8_t head[4] = {0x11, 0x22, 0x33, 0x44};
    EXPECT_EQ(memcmp(buf, head, 4), 0);
    for (int n = 0; n < kBlockSamples; ++n)
        ASSERT_EQ(buf[4 + n], alaw_encode(static_cast<int16_t>(n * 85 - 32000))) << n;
    const uint8_t tail[4] = {0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(memcmp(buf + 772, tail, 4), 0);

    uint8_t packet[kIntercomPacketSize];
    memcpy(packet, buf, sizeof packet);
    ASSERT_EQ(decode_packet(buf), kBlockSize);
    EXPECT_EQ(memcmp(buf, head, 4), 0);
    // 770 samples: the 768 of the block and the expansion of two trailer bytes.
    for (int n = 0; n < kPlaybackSamples; ++n) {
        int16_t s;
        memcpy(&s, buf + 4 + 2 * n, 2);
        ASSERT_EQ(s, alaw_decode(packet[4 + n])) << n;
    }
}

// The bytes another unit receives, known by hand: the fixed head bytes over what the device
// delivered (its byte 1 passes), eight samples of known codes repeated over the block, the
// device's trailer; the counter goes big-endian into the block's trailer for the next packet.
TEST(IntercomPacket, MakePacketGivesTheGoldenBytes)
{
    build_conversion_tables();
    const struct {
        int16_t sample;
        uint8_t code;
    } known[] = {{0, 0xD5},     {-1, 0x55},   {32767, 0xAA}, {-32768, 0x2A},
                 {16, 0xD4},    {1000, 0xFA}, {-1000, 0x7A}, {4096, 0x85}};
    uint8_t block[kBlockSize];
    memset(block, 0xEE, sizeof block);
    const uint8_t device_head[4] = {0xA0, 0xA1, 0xA2, 0xA3};
    memcpy(block, device_head, sizeof device_head);
    for (size_t n = 0; n < 768; ++n)
        memcpy(block + 4 + 2 * n, &known[n % 8].sample, 2);
    const uint8_t device_trailer[4] = {0x12, 0x34, 0x56, 0x78};
    memcpy(block + 1540, device_trailer, sizeof device_trailer);

    std::vector<uint8_t> golden = {0x02, 0xA1, 0x02, 0xC1};
    for (size_t n = 0; n < 768; ++n)
        golden.push_back(known[n % 8].code);
    golden.insert(golden.end(), {0x12, 0x34, 0x56, 0x78});
    ASSERT_EQ(golden.size(), 776u);

    ASSERT_EQ(make_packet(block, 0xBEEF), 776u);
    for (size_t i = 0; i < golden.size(); ++i)
        ASSERT_EQ(block[i], golden[i]) << "byte " << i;
    const uint8_t next_trailer[4] = {0xBE, 0xEF, 0x56, 0x78};
    EXPECT_EQ(memcmp(block + 1540, next_trailer, 4), 0);
}

// The intercom takes the whole range from 224.0.0.0 up as multicast (port and options).
TEST(IntercomAddress, MulticastIsTheTopThreeBitsSet)
{
    const struct {
        const char* addr;
        int multicast;
    } cases[] = {{"223.255.255.255", 0}, {"224.0.0.0", 1}, {"239.1.1.1", 1},      {"240.0.0.1", 1},
                 {"255.255.255.254", 1}, {"10.0.0.1", 0},  {"192.168.1.20", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(is_multicast_in_addr(inet_addr(c.addr)), c.multicast) << c.addr;
}
