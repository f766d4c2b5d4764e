// The intercom's status file for operators: its peers and its counts of blocks and
// datagrams, rewritten whole every second from the sending thread's pass.
#pragma once

#include <cstdint>

// Counts since start-up. The sending thread counts the first three, the receiving loop the
// rest; each is one word that the other thread only reads, so no lock is needed.
struct IntercomCounts {
    uint32_t captured;      // blocks read from the capture, stale ones included
    uint32_t sent;          // datagrams the network took
    uint32_t stale_dropped; // blocks read and not sent, being too old
    uint32_t received;      // datagrams from the accepted sender
    uint32_t played;        // blocks handed to the playback
    uint32_t unknown;       // datagrams from other senders, dropped
};

inline void count_up(uint32_t& counter) { __atomic_fetch_add(&counter, 1u, __ATOMIC_RELAXED); }

extern IntercomCounts g_intercom_counts;

// Once, before the sending thread starts: the parameter file's addresses (in_src empty when
// any sender is played), the process's id and start time.
void intercom_status_setup(const char* out_dest, const char* out_src, const char* in_dest, const char* in_src);
// Rewrites the file when a second has passed since the last time (at once the first time);
// now_us on the monotonic clock.
void intercom_status_tick(int64_t now_us);
