// What every part of the RTSP server stand-in shares: its options, its clock and its messages.
#pragma once

#include "segment_post.h"

#include <cstdint>

inline constexpr const char* kRtspTag = "RTSP";
inline constexpr const char* kPath = "/audio";
inline constexpr const char* kTrack = "trackID=0";
// aucast has 32 receivers in all; a client beyond what one server can hold is refused.
inline constexpr int kMaxSessions = 32;
inline constexpr int kMaxClients = 64;

struct Options {
    int port;
    int timeout_s = 60;
    int ack_ms = 2000;
    int idle_s = 10;
    int peer_clients = 16;
    int peer_sessions = 16;
    SegmentOrder order = SegmentOrder::Native;
};

// Set from the command line before the loop starts, read-only after.
extern Options g_opt;

// At most `lines` reports of one kind in `window_ms`; what is left out is counted.
struct RepeatLimit {
    int lines;
    int64_t window_ms;
    int64_t start_ms;
    int count;
    int skipped;
};

int64_t now_ms();
[[gnu::format(printf, 1, 2)]] void say(const char* fmt, ...);
// Reports that outside input triggers (connections refused or closed) go through a limit.
[[gnu::format(printf, 2, 3)]] void say_limited(RepeatLimit& limit, const char* fmt, ...);
