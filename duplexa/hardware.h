// The intercom's hardware: the audio device and the second codec device, with the board's
// buses and chips beneath them.
#pragma once

#include "board_facts.h"
#include "buses.h"
#include "chips.h"

#include <cstddef>
#include <cstdint>

inline constexpr unsigned kAudioDeviceMajor = 247;
inline constexpr unsigned kAudioDeviceMinor = 0;

// Requests of the audio device.
inline constexpr unsigned long kAudioPlay = 1;
inline constexpr unsigned long kAudioCapture = 2;
inline constexpr unsigned long kAudioCtl11 = 11;
inline constexpr unsigned long kAudioCtl12 = 12;
inline constexpr unsigned long kAudioCtl13 = 13;
inline constexpr size_t kAudioBlockSize = 1544;

// GPIO pins of the codec enable line on the older boards.
inline constexpr int kGpioCodecEnableTx = 11;
inline constexpr int kGpioCodecEnableOther = 6;

// Record of the second codec device: only the last three words carry anything.
inline constexpr unsigned long kCodecRequestAB = 25;
struct CodecRecord {
    uint8_t unused[36];
    uint32_t a;
    uint32_t b;
    uint32_t c;
};
static_assert(offsetof(CodecRecord, a) == 36);
static_assert(offsetof(CodecRecord, b) == 40);
static_assert(offsetof(CodecRecord, c) == 44);
static_assert(sizeof(CodecRecord) == 48);

// Process-wide: the audio device, written once at start-up and read by both threads.
extern int g_audio_fd;

int open_audio_device();
// One captured block into block; false when the request failed.
bool audio_read_block(uint8_t* block);
void audio_write_block(uint8_t* block);
void audio_control(unsigned long request);

// The second codec device: request 25 carrying a and b, or the caller's request.
int codec_request(uint32_t a, uint32_t b);
int codec_request(unsigned long request);

