// Start-up and main loop of the audio streaming service.
#pragma once

#include "shared_config.h"

#include <cstdint>

inline constexpr uint16_t kIntakePort = 18005;
inline constexpr int kFrameMax = 3080;
inline constexpr int kRtpHeadroom = 12;

// Thresholds in microseconds: a timer is due when more than this has passed.
inline constexpr uint64_t kFormatCheckUs = 1999999;
inline constexpr uint64_t kRtcpUs = 999999;
inline constexpr uint64_t kPsiUs = 499999;
inline constexpr uint64_t kPcrUs = 99999;

enum DeliveryMode : int32_t { DELIVERY_RTP = 1, DELIVERY_TS = 2 };
inline constexpr int32_t kChannelModeOff = 3;

// The audio format in force, rebuilt by the format monitor.
extern AudioFormat g_audio_format;
// Set by mailbox command 4: the next format check runs at once.
extern int g_force_check;
// Sending socket of the transport stream, 0 when there is none; command 5 reopens it.
extern int g_ts_sock;

struct DeliverySettings {
    int32_t delivery_mode;
    int32_t rtcp_gate;
    int32_t channel_mode;
    int32_t table_gate;
};

// Wall-clock time of day in microseconds.
int64_t now_usec();
// Elapsed time as unsigned, so that a clock stepped back makes the timer due at once.
inline bool timer_due(int64_t now, int64_t last, uint64_t threshold)
{
    return static_cast<uint64_t>(now - last) > threshold;
}

DeliverySettings read_delivery_settings(const SharedConfig& cfg);
// Largest RTP payload for an mtu setting; 0 or less means one payload per frame.
int32_t rtp_payload_limit(int32_t mtu);

// Carries out a waiting mailbox command and acknowledges it.
void serve_mailbox(SharedConfig& cfg);

[[noreturn]] void run_main_loop(int intake_sock);
