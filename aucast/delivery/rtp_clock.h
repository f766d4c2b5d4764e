// The RTP clock: the sample rate announced to the receivers (set when a format is applied,
// read by the RTP sender and the RTCP sender reports) and the wall clock in its units.
#pragma once

#include <cstdint>

void set_rtp_clock_rate(int rate);
uint32_t rtp_clock_rate();

// Wall-clock time in units of 1/rate seconds.
void rtp_clock_now(uint32_t rate, uint64_t* out);
