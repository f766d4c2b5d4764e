// RTCP sender reports (SR and SDES with a CNAME) on each receiver's RTCP socket.
#pragma once

#include <cstdint>

inline constexpr int kRtcpCompoundSize = 52;

// Writes the compound packet for the given time of day; returns its size.
int build_rtcp_sr(uint8_t* out, uint32_t ssrc, int64_t sec, int64_t usec, uint32_t rtp_time,
                  uint32_t packet_count, uint32_t octet_count);

// Sends a report to the row now; the result of send.
int send_audio_RTCP_SR(int row, uint32_t rtp_time);
// Bookkeeping after an RTP packet of `bytes` went out to the row.
void rtcp_after_rtp(int row, uint32_t bytes, uint32_t rtp_time);
// The main loop's 1-second tick.
void rtcp_timer_tick();
