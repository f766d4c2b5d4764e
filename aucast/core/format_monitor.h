// Keeps track of the audio format in force, from the board or from the fixed profile, and
// announces a new format once it has held for three checks in a row.
#pragma once

#include "audio_format.h"
#include "shared_config.h"

#include <cstdint>

// audio_source_select: read the source from the board's audio status register.
inline constexpr uint16_t kSourceFromBoard = 256;

struct BoardAudioSource {
    int32_t source;
    int valid;
    int32_t rate;
};

struct FormatMonitorState {
    AudioFormat last_seen{AUDIO_SRC_UNKNOWN, 0, 0, 0, 0};
    AudioFormat applied{AUDIO_SRC_UNKNOWN, 0, 0, 0, 0};
    int stable_count = 0;
    uint16_t last_reg = 0xFFFF;
};

// Process-wide; only the main loop touches it.
extern FormatMonitorState g_format_monitor;

void read_board_audio_source(BoardAudioSource* out);
// Rebuilds fmt from the board or the segment, reports it, and applies it when stable.
void check_audio_format(AudioFormat& fmt);
