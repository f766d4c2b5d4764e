// PCM frames from the capture process: checks against the format in force and conversion
// into network byte order.
#include "intake.h"

#include "byte_io.h"
#include "dbg.h"

namespace {

bool format_accepted(const AudioFormat& fmt)
{
    if (fmt.source < AUDIO_SRC_HDSDI_I2S || fmt.source > AUDIO_SRC_ADC_I2S)
        return false;
    if (fmt.rate != 44100 && fmt.rate != 48000 && fmt.rate != 8000)
        return false;
    if (fmt.channels != 1 && fmt.channels != 2)
        return false;
    if (fmt.bits != 16 && fmt.bits != 8)
        return false;
    return fmt.codec != AUDIO_CODEC_NONE;
}

} // namespace

uint16_t bit_reverse16(uint16_t v)
{
    unsigned x = v;
    x = ((x & 0xAAAA) >> 1) | ((x & 0x5555) << 1);
    x = ((x & 0xCCCC) >> 2) | ((x & 0x3333) << 2);
    x = ((x & 0xF0F0) >> 4) | ((x & 0x0F0F) << 4);
    x = ((x & 0xFF00) >> 8) | ((x & 0x00FF) << 8);
    return static_cast<uint16_t>(x);
}

int16_t decode_spdif_sample(const uint8_t* p)
{
    unsigned w0 = load_be16(p);
    unsigned w1 = load_be16(p + 2);
    unsigned v = ((w0 << 12) & 0xF000) | ((w1 >> 4) & 0x0FFF);
    return static_cast<int16_t>(bit_reverse16(static_cast<uint16_t>(v)));
}

int convert_audio_frame(const uint8_t* frame, int length, uint8_t* out, int* out_length,
                        const AudioFormat& fmt)
{
    if (length < kFrameMin) {
        // Anyone who reaches the port can send these, one line each.
        static DbgRepeat repeat;
        if (dbg_repeat_ok(repeat))
            dbg_printf("invalid audio length(%d)\n", length);
        return 0;
    }
    if (!format_accepted(fmt))
        return 0;

    uint8_t* o = out;
    if (fmt.bits == 8) {
        for (int i = 0; i < length; ++i)
            put_u8(o, frame[i]);
    } else if (fmt.source == AUDIO_SRC_HDMI_SPDIF) {
        for (int i = 0; i < length; i += 2)
            put_be16(o, static_cast<uint16_t>(decode_spdif_sample(frame + i)));
    } else {
        // Little-endian input read byte by byte, so the host's own order never matters.
        for (int i = 0; i < length; i += 2)
            put_be16(o, static_cast<uint16_t>(frame[i] | frame[i + 1] << 8));
    }
    *out_length = static_cast<int>(o - out);
    return 1;
}
