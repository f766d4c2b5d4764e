// RTP audio packets to every sending receiver of the table, header written in place.
#pragma once

#include "audio_format.h"
#include "rtp_clock.h"

#include <cstdint>

inline constexpr int kRtpHeaderSize = 12;
inline constexpr uint8_t kRtpPayloadType = 98;
// What the mtu setting keeps back from each payload (IP, UDP and RTP headers and a margin).
inline constexpr int kRtpMtuOverhead = 40;

// Largest RTP payload for an mtu setting; 0 or less means one payload per frame.
int32_t rtp_payload_limit(int32_t mtu);

// packet: the 12 header bytes, the payload of `length` bytes right behind them.
// frame_size: bytes per sample across all channels (1 to 4).
void send_audio_RTP(uint8_t* packet, int length, int frame_size);

// Cuts converted PCM into payloads of the mtu's limit and sends each in order; the 12
// bytes in front of pcm are headroom for the first header.
void send_rtp_frame(uint8_t* pcm, int length, int32_t mtu, const AudioFormat& format);
