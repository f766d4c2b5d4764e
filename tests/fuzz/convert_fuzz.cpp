// Fuzz harness for the intake's conversion: one frame under a format taken from the input,
// the accepted formats most of the time and any other words now and then.
#include "intake.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Bounds the work of one input: the longest frame the intake receives.
constexpr size_t kMaxFrame = 8192;
// The conversion reads up to this many bytes past the frame; the caller zeroes them.
constexpr size_t kReadSlack = 3;

constexpr int32_t kSources[] = {AUDIO_SRC_HDSDI_I2S, AUDIO_SRC_HDMI_SPDIF, AUDIO_SRC_HDMI_I2S, AUDIO_SRC_ADC_I2S};
constexpr int32_t kBits[] = {16, 8};
constexpr int32_t kCodecs[] = {AUDIO_CODEC_LPCM, AUDIO_CODEC_PCMA, AUDIO_CODEC_PCMU};
constexpr int32_t kChannels[] = {1, 2};
constexpr int32_t kRates[] = {48000, 44100, 8000};

int32_t pick(const uint8_t*& p, const int32_t* table, size_t n)
{
    uint8_t b = *p++;
    // The top bit asks for a word outside the table.
    if (b & 0x80)
        return static_cast<int32_t>(static_cast<int8_t>(b << 1)) * 1000 + (b & 3);
    return table[b % n];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5)
        return 0;
    const uint8_t* p = data;
    AudioFormat fmt{};
    fmt.source = pick(p, kSources, std::size(kSources));
    fmt.bits = pick(p, kBits, std::size(kBits));
    fmt.codec = pick(p, kCodecs, std::size(kCodecs));
    fmt.channels = pick(p, kChannels, std::size(kChannels));
    fmt.rate = pick(p, kRates, std::size(kRates));
    size_t length = size - 5;
    if (length > kMaxFrame)
        length = kMaxFrame;

    // Exactly the frame and its zeroed slack, and exactly the largest output, on the heap
    // so that any access beyond them is caught.
    std::vector<uint8_t> frame(length + kReadSlack, 0);
    memcpy(frame.data(), p, length);
    const size_t out_max = fmt.bits == 8 ? length : (length + 1) / 2 * 2;
    std::vector<uint8_t> out(out_max == 0 ? 1 : out_max);
    int out_length = -1;
    int delivered = convert_audio_frame(frame.data(), static_cast<int>(length), out.data(), &out_length, fmt);
    if (!delivered) {
        if (out_length != -1)
            abort();
        return 0;
    }
    if (length < kFrameMin || out_length < 0 || static_cast<size_t>(out_length) != out_max)
        abort();
    if (fmt.bits == 8 && memcmp(out.data(), frame.data(), length) != 0)
        abort();
    if (fmt.bits == 16 && fmt.source != AUDIO_SRC_HDMI_SPDIF) {
        // Little-endian samples in, network order out.
        for (size_t i = 0; i + 1 < length; i += 2)
            if (out[i] != frame[i + 1] || out[i + 1] != frame[i])
                abort();
    }
    return 0;
}
