// Start-up and main loop of the audio streaming service.
#pragma once

#include "rtp_sender.h"
#include "shared_config.h"

#include <cstdint>

inline constexpr uint16_t kIntakePort = 18005;
inline constexpr int kFrameMax = 3080;
// Room in front of each converted frame for the RTP header, written in place.
inline constexpr int kRtpHeadroom = kRtpHeaderSize;

// Thresholds in microseconds: a timer is due when more than this has passed.
inline constexpr uint64_t kFormatCheckUs = 1999999;
inline constexpr uint64_t kRtcpUs = 999999;
// Receivers count tables more than 500 ms apart and clock references more than 40 ms apart
// as errors: 400 and 20 ms leave room for a pass that starts late on a loaded unit (a loaded
// test machine held it back up to 25 ms). While frames of 16 ms flow, the clock reference
// goes with every one of them (the next would be late), and the loop wakes for it only
// without frames.
inline constexpr uint64_t kPsiUs = 399999;
inline constexpr uint64_t kPcrUs = 19999;
// The longest wait for a frame; the loop waits less when a timer comes due sooner.
inline constexpr int64_t kLoopWaitUs = 100000;
// Frames closer than this are flowing: the next one is expected one such gap later.
inline constexpr int64_t kFrameGapMaxUs = 35000;

enum DeliveryMode : int32_t { DELIVERY_RTP = 1, DELIVERY_TS = 2 };

// Set by the segment's command 4: the next format check runs at once. Owned by service.cpp.
extern int g_force_check;

struct DeliverySettings {
    int32_t delivery_mode;
    int32_t rtcp_gate;
    int32_t channel_mode;
    int32_t table_gate;
};

// When each timer of the loop last ran; all start at 0, so the first pass runs them all.
struct LoopTimers {
    int64_t last_check = 0;
    int64_t last_psi = 0;
    int64_t last_pcr = 0;
    int64_t last_rtcp = 0;
    int64_t last_frame = 0; // when the intake last had a frame
};

// The delivery timers due in one pass.
struct DueTimers {
    bool rtcp;
    bool psi;
    bool pcr;
};

// The loop's time of day in microseconds: the system clock's at start-up, carried on by the
// monotonic clock, so that a step of the system clock neither stalls nor hurries a timer and
// moves no PTS or PCR (service_time_usec).
int64_t now_usec();
// Elapsed time as unsigned: a time before the last run (which the loop's clock never gives)
// makes the timer due at once.
inline bool timer_due(int64_t now, int64_t last, uint64_t threshold)
{
    return static_cast<uint64_t>(now - last) > threshold;
}

// How far ahead of now a pass with a frame serves its timers: to the next frame, expected
// one gap later while frames flow, so that a timer due before it goes with this frame and
// the loop spends no wake-up on it alone; 0 when frames are not flowing.
int64_t timer_horizon(int64_t now, int64_t last_frame);

DeliverySettings read_delivery_settings(const SharedConfig& cfg);
// Which delivery timers the pass at `now` serves, from the settings and the TS socket (a pass
// with a frame passes now plus its horizon).
DueTimers timers_due(const DeliverySettings& ds, bool have_ts_sock, int64_t now, const LoopTimers& t);
// How long the pass at `now` waits for a frame: kLoopWaitUs, or less so that it ends when
// the next timer whose conditions hold comes due (0 when one is due already).
int64_t loop_wait_usec(const DeliverySettings& ds, bool have_ts_sock, int64_t now, const LoopTimers& t);

// Carries out the command waiting in the segment's command slot and acknowledges it.
void serve_command_slot(SharedConfig& cfg);

// Opens the TS socket at start-up, unless the fixed profile is in force.
void open_ts_sock_at_start();

[[noreturn]] void run_main_loop(int intake_sock);
