// The sending thread's pacing in simulated time: a capture with its clock off, jitter, late
// blocks, stops and registers that lie, and a thread that carries out every answer. Each row
// prints its figures and asserts wake-ups, detection, drops and that nothing stale is sent.
#include "send_pace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

namespace {

constexpr int64_t kSecond = 1000000;
// What one capture request costs the thread.
constexpr int64_t kReadUs = 60;

enum class Indices : uint8_t { kTrue, kAhead, kBack, kFrozenUnequal, kFrozenEqualThenCatchUp };
enum class Backlog : uint8_t { kTrue, kZero, k255, kRandom };

struct Row {
    const char* name;
    int ppm = 0;           // capture clock, fast when positive
    int64_t jitter_us = 0; // each block made up to this much either side of its time
    int late_every = 0;    // one block in so many made late_us late
    int64_t late_us = 0;
    int64_t stop_at_us = 0; // the capture stops (or the indices freeze equal) for stop_us
    int64_t stop_us = 0;
    bool burst = false;     // the blocks of the stop all appear at its end, else never made
    Indices indices = Indices::kTrue;
    Backlog backlog = Backlog::kTrue;
    int64_t hold_at_us = 0; // the first read from then on takes hold_us
    int64_t hold_us = 0;
    // Bounds.
    double max_wakeups = 0;      // per second over the whole row (0: not checked)
    double max_quiet_wakeups = 0; // per second within a stop, from 1.5 s into it
    int64_t max_p99_us = 0;      // detection of the blocks made outside disturbances
    int min_dropped = 0;
    int max_dropped = 0;
    // The first wake from then on comes wake_late_us late; the blocks after it count as steady.
    int64_t wake_late_at_us = 0;
    int64_t wake_late_us = 0;
};

constexpr int64_t kRunUs = 60 * kSecond;
// Blocks made this long after the start of the run, or after a disturbance ends, are steady.
constexpr int64_t kSettleUs = 3 * kSecond;

struct Figures {
    double wakeups_per_s = 0;
    double quiet_wakeups_per_s = 0;
    int64_t p50 = 0, p99 = 0, max = 0;
    int sent = 0, dropped = 0, empty_sent = 0, lost = 0;
    int64_t oldest_sent_us = 0;
    int reads_on_nothing = 0;
};

uint32_t next_random(uint32_t& s)
{
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
}

// The board: when each block is made, the FPGA's queue, and what its registers show.
struct Board {
    const Row& row;
    uint32_t seed;
    std::vector<int64_t> made_at; // block k's time
    std::deque<uint32_t> queue;   // made, not yet read
    size_t next = 0;              // next block to be made
    uint32_t produced = 0, consumed = 0;
    int lost = 0;

    Board(const Row& r, uint32_t s) : row(r), seed(s)
    {
        double period = static_cast<double>(kPaceNominalPeriodUs) / (1.0 + r.ppm / 1e6);
        for (int64_t k = 1;; ++k) {
            auto t = static_cast<int64_t>(static_cast<double>(k) * period);
            if (t > kRunUs)
                break;
            if (r.jitter_us)
                t += static_cast<int64_t>(next_random(seed) % static_cast<uint32_t>(2 * r.jitter_us + 1)) - r.jitter_us;
            if (r.late_every && k % r.late_every == 0)
                t += r.late_us;
            bool stopped = r.stop_us && t >= r.stop_at_us && t < r.stop_at_us + r.stop_us;
            if (stopped && !r.burst && r.indices == Indices::kTrue)
                continue; // never made
            made_at.push_back(t);
        }
    }

    // When block i appears in the FPGA's queue.
    int64_t appears(size_t i) const
    {
        int64_t t = made_at[i];
        bool stopped = row.stop_us && t >= row.stop_at_us && t < row.stop_at_us + row.stop_us;
        return stopped && row.burst ? row.stop_at_us + row.stop_us : t;
    }

    void advance(int64_t now)
    {
        while (next < made_at.size() && appears(next) <= now) {
            queue.push_back(static_cast<uint32_t>(next++));
            ++produced;
            if (queue.size() > static_cast<size_t>(kPaceMaxBacklog)) {
                queue.pop_front();
                ++consumed;
                ++lost;
            }
        }
    }

    bool frozen_equal(int64_t now) const
    {
        return row.indices == Indices::kFrozenEqualThenCatchUp && now >= row.stop_at_us &&
               now < row.stop_at_us + row.stop_us;
    }

    bool differ(int64_t now)
    {
        advance(now);
        uint16_t a = static_cast<uint16_t>(produced), b = static_cast<uint16_t>(consumed);
        switch (row.indices) {
        case Indices::kTrue: break;
        case Indices::kAhead: a = static_cast<uint16_t>(a + 100); break;
        case Indices::kBack: a = static_cast<uint16_t>(-(now / 1000)); break;
        case Indices::kFrozenUnequal: return true;
        case Indices::kFrozenEqualThenCatchUp:
            if (frozen_equal(now))
                return false;
            break;
        }
        return a != b;
    }

    int backlog(int64_t now)
    {
        advance(now);
        switch (row.backlog) {
        case Backlog::kTrue: return static_cast<int>(std::min<size_t>(queue.size(), 255));
        case Backlog::kZero: return 0;
        case Backlog::k255: return 255;
        case Backlog::kRandom: return static_cast<int>(next_random(seed) & 0xFF);
        }
        return 0;
    }

    // -1: nothing was waiting (the device answers with an empty block).
    int64_t read(int64_t now)
    {
        advance(now);
        if (queue.empty())
            return -1;
        uint32_t k = queue.front();
        queue.pop_front();
        ++consumed;
        return static_cast<int64_t>(k);
    }
};

int64_t percentile(std::vector<int64_t> v, int p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * static_cast<size_t>(p) / 100)];
}

// The sending thread, carrying out the pacing's answers in simulated time.
Figures run_row(const Row& r, uint32_t seed)
{
    Board board(r, seed);
    Figures f;
    std::vector<int64_t> detect;
    int64_t t = 0;
    SendPace pace = pace_start(t);
    bool held = false, woke_late = false;
    long wakeups = 0, quiet_wakeups = 0;
    int64_t quiet_from = r.stop_at_us + 3 * kSecond / 2, quiet_to = r.stop_at_us + r.stop_us;
    int64_t disturbed_to = r.stop_us ? r.stop_at_us + r.stop_us + kSettleUs : 0;
    if (r.hold_us)
        disturbed_to = std::max(disturbed_to, r.hold_at_us + r.hold_us + kSettleUs);
    auto steady = [&](int64_t made) {
        if (made < kSettleUs)
            return false;
        if (r.stop_us && made >= r.stop_at_us - kPaceStaleUs && made < disturbed_to)
            return false;
        return !(r.hold_us && made >= r.hold_at_us - kPaceStaleUs && made < disturbed_to);
    };
    while (t < kRunUs) {
        PaceAnswer a = pace_look(pace, t, board.differ(t), board.backlog(t));
        if (a.act == PaceAct::kSleep) {
            EXPECT_GT(a.until_us, t) << r.name << ": a sleep into the past at " << t;
            t = std::max(a.until_us, t + 1);
            if (r.wake_late_us && !woke_late && t >= r.wake_late_at_us) {
                woke_late = true;
                t += r.wake_late_us;
            }
            ++wakeups;
            if (r.stop_us && t >= quiet_from && t < quiet_to)
                ++quiet_wakeups;
            continue;
        }
        for (int n = a.drop; n > 0 && board.differ(t); --n) {
            if (board.read(t) < 0)
                ++f.reads_on_nothing;
            else
                ++f.dropped;
            t += kReadUs;
        }
        if (r.hold_us && !held && t >= r.hold_at_us) {
            held = true;
            t += r.hold_us;
        }
        if (a.drop > 0 && !board.differ(t)) {
            pace_read_done(pace, t, false);
            continue;
        }
        t += kReadUs;
        int64_t k = board.read(t);
        if (!pace_read_done(pace, t, true)) {
            if (k >= 0)
                ++f.dropped;
            else
                ++f.reads_on_nothing;
            continue;
        }
        if (k < 0) {
            ++f.empty_sent;
            continue;
        }
        ++f.sent;
        int64_t made = board.made_at[static_cast<size_t>(k)];
        f.oldest_sent_us = std::max(f.oldest_sent_us, t - made);
        if (steady(made))
            detect.push_back(t - kReadUs - board.appears(static_cast<size_t>(k)));
    }
    f.lost = board.lost;
    f.wakeups_per_s = static_cast<double>(wakeups) / (static_cast<double>(kRunUs) / kSecond);
    if (quiet_to > quiet_from)
        f.quiet_wakeups_per_s = static_cast<double>(quiet_wakeups) / (static_cast<double>(quiet_to - quiet_from) / kSecond);
    f.p50 = percentile(detect, 50);
    f.p99 = percentile(detect, 99);
    f.max = detect.empty() ? 0 : *std::max_element(detect.begin(), detect.end());
    return f;
}

const Row kRows[] = {
    // name, ppm, jitter, late 1 in N by, stop at for, burst, indices, backlog, hold at for,
    // max wake-ups/s, max in silence, detection p99, dropped min and max, late wake at by.
    {"steady", 0, 0, 0, 0, 0, 0, false, Indices::kTrue, Backlog::kTrue, 0, 0, 30, 0, 3000, 0, 0},
    {"hiccup_5s_burst", 0, 0, 0, 0, 20 * kSecond, 5 * kSecond, true, Indices::kTrue, Backlog::kTrue, 0, 0, 30, 0,
     3000, 45, 55},
    {"hiccup_30s_burst", 0, 0, 0, 0, 20 * kSecond, 30 * kSecond, true, Indices::kTrue, Backlog::kTrue, 0, 0, 30, 0,
     3000, 250, 255},
    {"indices_equal_5s_then_catch_up", 0, 0, 0, 0, 20 * kSecond, 5 * kSecond, false,
     Indices::kFrozenEqualThenCatchUp, Backlog::kTrue, 0, 0, 30, 0, 3000, 45, 55},
    {"backlog_0_held_6_5s", 0, 0, 0, 0, 0, 0, false, Indices::kTrue, Backlog::kZero, 20 * kSecond,
     6500 * 1000, 30, 0, 3000, 60, 70},
    {"held_30s", 0, 0, 0, 0, 0, 0, false, Indices::kTrue, Backlog::kTrue, 20 * kSecond, 30 * kSecond, 30, 0, 3000,
     250, 256},
    {"held_30s_backlog_0", 0, 0, 0, 0, 0, 0, false, Indices::kTrue, Backlog::kZero, 20 * kSecond, 30 * kSecond, 30,
     0, 3000, 250, 256},
    {"clock_fast_0_5pct", 5000, 0, 0, 0, 0, 0, false, Indices::kTrue, Backlog::kTrue, 0, 0, 30, 0, 3000, 0, 0},
    {"clock_fast_2pct", 20000, 0, 0, 0, 0, 0, false, Indices::kTrue, Backlog::kTrue, 0, 0, 40, 0, 5000, 0, 0},
    {"clock_slow_0_5pct", -5000, 0, 0, 0, 0, 0, false, Indices::kTrue, Backlog::kTrue, 0, 0, 30, 0, 3000, 0, 0},
    {"clock_slow_2pct", -20000, 0, 0, 0, 0, 0, false, Indices::kTrue, Backlog::kTrue, 0, 0, 40, 0, 5000, 0, 0},
    {"jitter_2ms", 0, 2000, 0, 0, 0, 0, false, Indices::kTrue, Backlog::kTrue, 0, 0, 30, 0, 3000, 0, 0},
    {"jitter_2ms_fast_0_5pct", 5000, 2000, 0, 0, 0, 0, false, Indices::kTrue, Backlog::kTrue, 0, 0, 30, 0, 3000, 0,
     0},
    {"jitter_2ms_slow_2pct", -20000, 2000, 0, 0, 0, 0, false, Indices::kTrue, Backlog::kTrue, 0, 0, 40, 0, 5000, 0,
     0},
    {"late_1_in_50_by_30ms", 0, 0, 50, 30000, 0, 0, false, Indices::kTrue, Backlog::kTrue, 0, 0, 30, 0, 3000, 0, 0},
    {"index_a_100_ahead", 0, 0, 0, 0, 0, 0, false, Indices::kAhead, Backlog::kTrue, 0, 0, 30, 0, 3000, 0, 0},
    {"index_a_running_back", 0, 0, 0, 0, 0, 0, false, Indices::kBack, Backlog::kTrue, 0, 0, 30, 0, 3000, 0, 0},
    {"indices_frozen_unequal", 0, 0, 0, 0, 0, 0, false, Indices::kFrozenUnequal, Backlog::kTrue, 0, 0, 30, 0, 3000,
     0, 0},
    {"backlog_0", 0, 0, 0, 0, 0, 0, false, Indices::kTrue, Backlog::kZero, 0, 0, 30, 0, 3000, 0, 0},
    {"backlog_255", 0, 0, 0, 0, 0, 0, false, Indices::kTrue, Backlog::k255, 0, 0, 30, 0, 3000, 0, 0},
    {"backlog_random", 0, 0, 0, 0, 0, 0, false, Indices::kTrue, Backlog::kRandom, 0, 0, 30, 0, 3000, 0, 0},
    // One wake that comes late (a loaded machine): the blocks found waiting keep the cadence.
    {"wake_60ms_late", 0, 0, 0, 0, 0, 0, false, Indices::kTrue, Backlog::kTrue, 0, 0, 30, 0, 3000, 0, 0,
     20 * kSecond, 60000},
    {"slow_0_5pct_wake_94ms_late", -5000, 0, 0, 0, 0, 0, false, Indices::kTrue, Backlog::kTrue, 0, 0, 30, 0, 3000, 0,
     0, 20 * kSecond, 94000},
    // The wake comes later than a period while the next block is late: one block waits, not two.
    {"late_1_in_50_by_30ms_wake_97ms_late", 0, 0, 50, 30000, 0, 0, false, Indices::kTrue, Backlog::kTrue, 0, 0, 30,
     0, 3000, 0, 0, 23894 * 1000, 97000},
    {"silence_30s", 0, 0, 0, 0, 20 * kSecond, 30 * kSecond, false, Indices::kTrue, Backlog::kTrue, 0, 0, 0, 20,
     3000, 0, 0},
};

class Pacing : public ::testing::TestWithParam<Row> {};

TEST_P(Pacing, KeepsToTheCapture)
{
    const Row& r = GetParam();
    uint32_t seed = getenv("PACE_SEED") ? static_cast<uint32_t>(strtoul(getenv("PACE_SEED"), nullptr, 0)) : 0x5EED31;
    Figures f = run_row(r, seed);
    printf("%-32s wake-ups %5.1f/s (in silence %5.1f/s)  detection p50/p99/max %5.2f/%5.2f/%6.2f ms  sent %4d"
           "  dropped %3d  oldest sent %6.1f ms  empty sent %d  reads on nothing %d  overrun %d  (seed %u)\n",
           r.name, f.wakeups_per_s, f.quiet_wakeups_per_s, f.p50 / 1e3, f.p99 / 1e3, f.max / 1e3, f.sent, f.dropped,
           f.oldest_sent_us / 1e3, f.empty_sent, f.reads_on_nothing, f.lost, seed);
    EXPECT_LE(f.oldest_sent_us, kPaceStaleUs) << "stale speech sent";
    EXPECT_EQ(f.empty_sent, 0) << "a read the registers could not vouch for was sent";
    // At most one read per block period on blocks that are not there.
    EXPECT_LE(f.reads_on_nothing, static_cast<int>(kRunUs / kPaceNominalPeriodUs / 20)) << "reads on nothing";
    if (r.max_wakeups > 0) {
        EXPECT_LE(f.wakeups_per_s, r.max_wakeups);
    }
    if (r.max_quiet_wakeups > 0) {
        EXPECT_LE(f.quiet_wakeups_per_s, r.max_quiet_wakeups);
    }
    EXPECT_LE(f.p99, r.max_p99_us) << "detection p99";
    EXPECT_GE(f.dropped, r.min_dropped);
    EXPECT_LE(f.dropped, r.max_dropped);
    EXPECT_GT(f.sent, static_cast<int>(kRunUs / kPaceNominalPeriodUs) / 4);
}

INSTANTIATE_TEST_SUITE_P(Rows, Pacing, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

} // namespace
