// RTP audio packets to every sending receiver of the table, header written in place.
#pragma once

#include "rtp_clock.h"
#include "shared_config.h"

#include <cstdint>

inline constexpr int kRtpHeaderSize = 12;
inline constexpr uint8_t kRtpPayloadType = 98;

// Wall-clock time in units of 1/rate seconds.
void rtp_clock_now(uint32_t rate, uint64_t* out);

// packet: the 12 header bytes, the payload of `length` bytes right behind them.
// frame_size: bytes per sample across all channels (1 to 4).
void send_audio_RTP(uint8_t* packet, int length, int frame_size);

// Cuts converted PCM into payloads of the mtu's limit and sends each in order; the 12
// bytes in front of pcm are headroom for the first header.
void send_rtp_frame(uint8_t* pcm, int length, int32_t mtu, const AudioFormat& format);
