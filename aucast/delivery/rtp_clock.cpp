// The sample rate announced to the receivers.
#include "rtp_clock.h"

uint32_t g_rtp_clock_rate = 0;

void set_rtp_clock_rate(int rate)
{
    g_rtp_clock_rate = static_cast<uint32_t>(rate);
}
