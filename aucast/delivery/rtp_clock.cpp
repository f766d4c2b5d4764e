// The RTP clock: the sample rate announced to the receivers and the wall clock in its units.
#include "rtp_clock.h"

#include <sys/time.h>

namespace {

// Sample rate of the format last applied by the format monitor; 0 until the first one.
uint32_t g_rtp_clock_rate = 0;

} // namespace

void set_rtp_clock_rate(int rate) { g_rtp_clock_rate = static_cast<uint32_t>(rate); }

uint32_t rtp_clock_rate() { return g_rtp_clock_rate; }

void rtp_clock_now(uint32_t rate, uint64_t* out)
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    uint64_t whole = static_cast<uint64_t>(static_cast<int64_t>(tv.tv_sec) * static_cast<int64_t>(rate));
    float part = static_cast<float>(tv.tv_usec) / 1000000.0f * static_cast<float>(rate);
    *out = whole + static_cast<uint64_t>(part);
}
