// The sending thread's pacing: when to look at the capture registers, when to read a block,
// and which waiting blocks are too old to send. Pure: it is given the time and what the
// registers showed, and answers; the thread reads the registers, sleeps and reads blocks.
#pragma once

#include <cstdint>

// The capture's nominal cadence: 768 samples at 8000 Hz.
inline constexpr int64_t kPaceNominalPeriodUs = 96000;
// Speech older than this, from when the capture made it, is never sent.
inline constexpr int64_t kPaceStaleUs = 400000;
// The FPGA holds at most this many waiting blocks.
inline constexpr int kPaceMaxBacklog = 255;

enum class PaceMode : uint8_t {
    kSeek,    // no cadence known: look every millisecond
    kCadence, // sleep to the block's due time, look every millisecond while it is late
    kQuiet,   // the capture has made nothing for a while: look seldom
};

enum class PaceAct : uint8_t {
    kSleep, // sleep until `until_us`, then look again
    kRead,  // read `drop` blocks and throw them away (fewer once the indices are equal),
            // then read one and report it with pace_read_done
};

struct PaceAnswer {
    PaceAct act;
    int64_t until_us;
    int drop;
};

struct SendPace {
    PaceMode mode;
    int64_t period_us;     // the capture's period, as measured between blocks
    int64_t slot_us;       // when the next block is due
    int64_t probe_us;      // how much earlier the next wake comes after a block found waiting
    int64_t look_us;       // the last look
    int64_t empty_us;      // the last look that found nothing waiting
    int64_t equal_us;      // the last look that found the index registers equal
    int64_t found_us;      // the last look that found a block
    int64_t read_end_us;   // when the last read returned
    int64_t read_slot_us;  // the due time of the last block read
    bool have_read;        // a block was read since the start
    int64_t anchor_us;     // an edge the period is measured from
    int anchor_min;        // periods between the anchor and an edge before the period is taken
    bool have_anchor;
    int outliers;          // edges in a row far off the cadence
    bool backlog_live;     // the backlog register counted the last block read
    bool indices_live;     // the index registers were equal before the last block read
    int64_t missed_us;     // since when the indices differ without anything vouching for a block
    int64_t in_flight_age_us; // how old the block being read was when the read began
    int64_t hold_until_us; // after a failed read: no look before this
};

// A pace that knows nothing of the capture yet, at now.
SendPace pace_start(int64_t now_us);

// One look at now: whether the capture index registers differ and the backlog register's low
// byte. The answer is to sleep, or to read (dropping the stale blocks first).
PaceAnswer pace_look(SendPace& p, int64_t now_us, bool indices_differ, int backlog);

// The read that pace_look asked for ended at now, ok when the request succeeded: true when the
// block is fresh enough to send.
bool pace_read_done(SendPace& p, int64_t now_us, bool ok);
