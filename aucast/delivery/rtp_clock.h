// The sample rate announced to the receivers: set when a format is applied, read by the
// RTP sender and the RTCP sender reports.
#pragma once

#include <cstdint>

extern uint32_t g_rtp_clock_rate;

void set_rtp_clock_rate(int rate);
