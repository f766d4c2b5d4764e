// The audio format: five native words, the values of each, and the names used for sources
// in the log.
#pragma once

#include <cstdint>

// Source, sample width, codec, channels and rate, as five native words; the same layout
// stands twice in the configuration segment.
struct AudioFormat {
    int32_t source;
    int32_t bits;
    int32_t codec;
    int32_t channels;
    int32_t rate;
};
static_assert(sizeof(AudioFormat) == 20);

enum AudioSource : int32_t {
    AUDIO_SRC_UNKNOWN = -1,
    AUDIO_SRC_HDSDI_I2S = 0,
    AUDIO_SRC_HDMI_SPDIF = 1,
    AUDIO_SRC_HDMI_I2S = 2,
    AUDIO_SRC_ADC_I2S = 3,
    AUDIO_SRC_NONE = 255, // the board reports no usable source
};

enum AudioCodec : int32_t {
    AUDIO_CODEC_LPCM = 1,
    AUDIO_CODEC_PCMA = 2,
    AUDIO_CODEC_PCMU = 3,
    AUDIO_CODEC_NONE = 8,
};

// The segment's channel_mode: how many channels are announced, or audio off.
enum ChannelMode : int32_t {
    CHANNEL_MODE_STEREO = 1,
    CHANNEL_MODE_MONO = 2,
    CHANNEL_MODE_OFF = 3,
};

inline const char* audio_source_name(int32_t source)
{
    switch (source) {
    case AUDIO_SRC_HDSDI_I2S: return "HDSDI-I2S";
    case AUDIO_SRC_HDMI_SPDIF: return "HDMI-SPDIF";
    case AUDIO_SRC_HDMI_I2S: return "HDMI-I2S";
    case AUDIO_SRC_ADC_I2S: return "ADC-I2S";
    default: return "Unknown";
    }
}
