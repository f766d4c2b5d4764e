// The RTP clock: the sample rate announced to the receivers (set when a format is applied,
// read by the RTP sender and the RTCP sender reports) and the service's time of day in its units.
#pragma once

#include <cstdint>

// The time of day in microseconds as the system clock gave it at the first call, carried on
// by the monotonic clock: a step of the system clock (an operator, a time server) moves no
// timer of the loop and no RTP, PTS or PCR value on the wire. Only the NTP time of the sender
// reports follows the system clock, since receivers map it to their own wall clock.
int64_t service_time_usec();

void set_rtp_clock_rate(int rate);
uint32_t rtp_clock_rate();

// The service's time of day in units of 1/rate seconds.
void rtp_clock_now(uint32_t rate, uint64_t* out);

// The stream's timeline: the RTP time of a packet of `samples` samples sent now, which is the
// clock's, or the end of the previous packet where the clock is behind it (after a lower
// rate, for good), so that timestamps never run backwards.
uint32_t rtp_stamp_next(uint32_t samples);
// The RTP time a packet sent now would carry, taking none: what every sender report carries,
// so that receivers map the packets to the right time.
uint32_t rtp_stream_time();
