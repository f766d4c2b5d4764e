// The RTP clock: the sample rate announced to the receivers and the service's time of day in
// its units.
#include "rtp_clock.h"

#include "time_units.h"

#include <ctime>

namespace {

// Sample rate of the format last applied by the format monitor; 0 until the first one.
uint32_t g_rtp_clock_rate = 0;

// RTP time just after the last sample sent: packets never start before it.
uint64_t g_next_timestamp = 0;

// The time of day and the monotonic clock read together at the first call.
bool g_anchored = false;
int64_t g_anchor_wall_us = 0;
int64_t g_anchor_mono_us = 0;

} // namespace

int64_t service_time_usec()
{
    if (!g_anchored) {
        // The time of day first: the moment between the two reads then leaves the service's
        // time a little behind the wall clock, never ahead of it.
        timespec wall, first;
        clock_gettime(CLOCK_REALTIME, &wall);
        clock_gettime(CLOCK_MONOTONIC, &first);
        g_anchor_wall_us = usec_of(wall);
        g_anchor_mono_us = usec_of(first);
        g_anchored = true;
    }
    timespec mono;
    clock_gettime(CLOCK_MONOTONIC, &mono);
    return g_anchor_wall_us + (usec_of(mono) - g_anchor_mono_us);
}

void set_rtp_clock_rate(int rate) { g_rtp_clock_rate = static_cast<uint32_t>(rate); }

uint32_t rtp_clock_rate() { return g_rtp_clock_rate; }

void rtp_clock_now(uint32_t rate, uint64_t* out)
{
    int64_t now = service_time_usec();
    int64_t sec = now / 1000000;
    int64_t usec = now % 1000000;
    uint64_t whole = static_cast<uint64_t>(sec * static_cast<int64_t>(rate));
    float part = static_cast<float>(usec) / 1000000.0f * static_cast<float>(rate);
    *out = whole + static_cast<uint64_t>(part);
}

namespace {

uint64_t stream_time()
{
    uint64_t t;
    rtp_clock_now(g_rtp_clock_rate, &t);
    return g_next_timestamp > t ? g_next_timestamp : t;
}

} // namespace

uint32_t rtp_stamp_next(uint32_t samples)
{
    uint64_t t = stream_time();
    g_next_timestamp = t + samples;
    return static_cast<uint32_t>(t);
}

uint32_t rtp_stream_time() { return static_cast<uint32_t>(stream_time()); }
