// Keeps track of the audio format in force, from the board or from the fixed profile, and
// announces a new format once it has held for three checks in a row.
#pragma once

#include "audio_format.h"
#include "shared_config.h"

#include <cstdint>

// audio_source_select: read the source from the board's audio status register.
inline constexpr uint16_t kSourceFromBoard = 256;

// Low bits of the audio status register: which input carries audio. The upper bits are
// the board's own and only logged.
inline constexpr uint16_t kAudioStatusSourceMask = 0x0003;
inline constexpr uint16_t kAudioStatusAdc = 0x0002;
inline constexpr uint16_t kAudioStatusHdsdi = 0x0003;

struct BoardAudioSource {
    int32_t source;
    int valid;
    int32_t rate;
};

void read_board_audio_source(BoardAudioSource* out);
// Rebuilds fmt from the board or the segment, reports it, and applies it when stable.
void check_audio_format(AudioFormat& fmt);
// The format last applied (announced to the receivers), and when on the loop's clock in
// microseconds into *applied_us: 0, with an unknown source, before the first.
const AudioFormat& applied_audio_format(int64_t* applied_us);
