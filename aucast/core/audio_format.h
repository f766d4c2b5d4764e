// Values of the words of an AudioFormat and the names used for sources in the log.
#pragma once

#include <cstdint>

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
