// PCM frames from the capture process: checks against the format in force and conversion
// into network byte order.
#pragma once

#include "audio_format.h"
#include "shared_config.h"

#include <cstdint>

// Smallest frame the capture process sends.
inline constexpr int kFrameMin = 64;

// Reverses the order of the 16 bits of v.
uint16_t bit_reverse16(uint16_t v);

// One sample of an HDMI-SPDIF frame from the two 16-bit words (high byte first) at p.
int16_t decode_spdif_sample(const uint8_t* p);

// Converts one received frame under fmt into out. Returns 1 with *out_length set when the
// frame is to be delivered, 0 when it is dropped (*out_length untouched).
// The 16-bit paths read up to 3 bytes past frame + length (an odd length, the SPDIF word
// after the last); the caller keeps those bytes inside its buffer.
int convert_audio_frame(const uint8_t* frame, int length, uint8_t* out, int* out_length,
                        const AudioFormat& fmt);
