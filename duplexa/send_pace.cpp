// The sending thread's pacing: it follows the capture's cadence as measured between blocks,
// trusts a register only as far as the elapsed time makes it possible, and drops what is
// stale, from the inputs it is given alone.
#include "send_pace.h"

namespace {

// Looks every millisecond while a block is due, from this long after its due time on.
constexpr int64_t kLookUs = 1000;
constexpr int64_t kWakeMarginUs = 0;
// A block seen this soon after a look that found nothing marks when it came.
constexpr int64_t kEdgeSlackUs = 3000;
// A block later than this past its due time is taken as missing: the next one is awaited.
constexpr int64_t kLateUs = 40000;
// After this long without a block the capture is taken as silent and looked at seldom.
constexpr int64_t kQuietAfterUs = 1000000;
constexpr int64_t kQuietLookUs = 50000;
// An edge this far off the cadence is the capture's jitter or a late block, not the cadence
// moving; so many in a row are.
constexpr int64_t kOutlierUs = 8000;
constexpr int kOutliersToMove = 3;
// A block found already waiting at the wake moves the next wake earlier by a step that
// doubles until a look finds the edge again.
constexpr int64_t kProbeStartUs = 250;
constexpr int64_t kProbeMaxUs = 4000;
// The period is measured over at least so many periods, longer as it settles.
constexpr int kAnchorFirst = 4;
constexpr int kAnchorLast = 32;
// Any capture clock within 3 % of the nominal one.
constexpr int64_t kMinPeriodUs = kPaceNominalPeriodUs * 97 / 100;
constexpr int64_t kMaxPeriodUs = kPaceNominalPeriodUs * 103 / 100;
// A register's count is believed up to the blocks due since the last read, a due time
// counted from this much before it (a block's jitter, or the one after a late block).
constexpr int64_t kDueEarlyUs = kPaceNominalPeriodUs / 4;
// At most this many waiting blocks are sent in turn (the oldest about 0.3 s old); more than
// that, and all but the newest are dropped.
constexpr int kKeepBlocks = 4;

int64_t round_div(int64_t a, int64_t b) { return a >= 0 ? (a + b / 2) / b : -((-a + b / 2) / b); }
int64_t floor_div(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// Due times passed by t since the last block read.
int64_t dues_since_read(const SendPace& p, int64_t t)
{
    int64_t d = t - p.read_slot_us;
    return d < 0 ? 0 : d / p.period_us;
}

void measure_period(SendPace& p, int64_t edge)
{
    if (!p.have_anchor) {
        p.anchor_us = edge;
        p.anchor_min = kAnchorFirst;
        p.have_anchor = true;
        return;
    }
    int64_t n = round_div(edge - p.anchor_us, p.period_us);
    if (n < p.anchor_min)
        return;
    int64_t measured = (edge - p.anchor_us) / n;
    if (n <= 2 * kAnchorLast && measured >= kMinPeriodUs && measured <= kMaxPeriodUs) {
        // A longer baseline is worth more: a short one only starts the estimate.
        int64_t weight = n < kAnchorLast ? n : kAnchorLast;
        p.period_us += (measured - p.period_us) * weight / kAnchorLast;
        p.anchor_min = p.anchor_min * 2 < kAnchorLast ? p.anchor_min * 2 : kAnchorLast;
    }
    p.anchor_us = edge;
}

// The newest waiting block's due time, the cadence brought along with it. counted: how many
// blocks the backlog register vouches for, 0 when it does not.
int64_t place_block(SendPace& p, int64_t now, bool tight, bool at_wake, int64_t counted)
{
    int64_t edge = tight ? now - (now - p.empty_us) / 2 : now;
    if (p.mode != PaceMode::kCadence) {
        p.mode = PaceMode::kCadence;
        p.outliers = 0;
        p.probe_us = kProbeStartUs;
        p.have_anchor = false;
        if (tight)
            return edge;
        // Found after a long look: the earliest it can have come, so that the next wake comes
        // before the next block and the looks find its edge.
        int64_t earliest = p.empty_us > now - p.period_us ? p.empty_us : now - p.period_us;
        return earliest;
    }
    // A block seen as it came is the due time nearest to it; one found waiting (a wake that
    // came late) came at the latest due time before the look, and no later than the blocks
    // counted waiting allow: the one awaited may be all there is.
    int64_t k = round_div(edge - p.slot_us, p.period_us);
    if (!tight) {
        k = floor_div(edge - p.slot_us, p.period_us);
        if (counted >= 1 && k > counted - 1)
            k = counted - 1;
    }
    int64_t due = p.slot_us + k * p.period_us;
    if (tight) {
        int64_t e = edge - due;
        if (e <= kOutlierUs && e >= -kOutlierUs) {
            due += e / 4;
            p.outliers = 0;
            p.probe_us = kProbeStartUs;
            measure_period(p, edge);
        } else if (++p.outliers >= kOutliersToMove) {
            due = edge;
            p.outliers = 0;
            p.have_anchor = false;
        }
    } else if (at_wake && k == 0) {
        // Already there at the wake: the block came earlier than the cadence says.
        due -= p.probe_us;
        p.probe_us = p.probe_us * 2 < kProbeMaxUs ? p.probe_us * 2 : kProbeMaxUs;
    }
    return due;
}

PaceAnswer sleep_until(int64_t t) { return {PaceAct::kSleep, t, 0}; }

} // namespace

SendPace pace_start(int64_t now_us)
{
    SendPace p{};
    p.mode = PaceMode::kSeek;
    p.period_us = kPaceNominalPeriodUs;
    p.slot_us = now_us;
    p.probe_us = kProbeStartUs;
    p.look_us = now_us;
    p.empty_us = now_us;
    p.equal_us = now_us - 2; // not seen yet
    p.found_us = now_us;
    p.read_end_us = now_us - 1;
    p.missed_us = now_us;
    p.backlog_live = true;
    // Whatever waited at the start was dropped: the capture's blocks count from here.
    p.read_slot_us = now_us - kPaceNominalPeriodUs;
    return p;
}

PaceAnswer pace_look(SendPace& p, int64_t now, bool indices_differ, int backlog)
{
    if (now < p.hold_until_us)
        return sleep_until(p.hold_until_us);
    int64_t gap = now - p.look_us;
    bool at_wake = p.mode == PaceMode::kCadence && gap > kLookUs + kLookUs / 2;
    p.look_us = now;
    if (!indices_differ)
        p.equal_us = now;

    // What vouches for a block: the backlog register when the time since the last read allows
    // its count, else (a backlog register that counts nothing) index registers that were equal
    // since the last read and differ once a block is nearly due. Indices that never become
    // equal vouch for nothing.
    int64_t possible = dues_since_read(p, now + kDueEarlyUs);
    bool by_backlog = backlog >= 1 && backlog <= possible;
    bool honest_edge = p.equal_us >= p.read_end_us;
    bool by_time = (honest_edge || p.indices_live) && possible >= 1;
    bool present = indices_differ && (by_backlog || (!p.backlog_live && by_time));
    if (backlog > possible)
        p.backlog_live = false; // a count the capture cannot have made
    if (by_backlog || !indices_differ)
        p.missed_us = now;
    else if (p.backlog_live && now - p.missed_us > 2 * p.period_us + kLateUs)
        p.backlog_live = false; // the indices claim blocks for so long that the register must lie

    if (!present) {
        // Only registers that show nothing bound a block's coming; a claim not vouched for
        // does not.
        if (!indices_differ || (p.backlog_live && backlog == 0))
            p.empty_us = now;
        if (p.mode != PaceMode::kQuiet && now - p.found_us > kQuietAfterUs)
            p.mode = PaceMode::kQuiet;
        if (p.mode == PaceMode::kQuiet)
            return sleep_until(now + kQuietLookUs);
        if (p.mode == PaceMode::kSeek)
            return sleep_until(now + kLookUs);
        // A block this late is missing: await the next one.
        while (now > p.slot_us + kLateUs)
            p.slot_us += p.period_us;
        int64_t wake = p.slot_us + kWakeMarginUs;
        return sleep_until(now < wake ? wake : now + kLookUs);
    }

    bool tight = now - p.empty_us <= kEdgeSlackUs && p.empty_us >= p.read_end_us;
    p.found_us = now;
    // Blocks waiting: the larger of what the register counts and what the capture made while
    // the thread did not look.
    int64_t waiting = gap / p.period_us;
    if (by_backlog && backlog > waiting)
        waiting = backlog;
    // Without a count, as many as have come due while the indices were held different.
    if (!by_backlog && possible > waiting)
        waiting = possible;
    if (waiting < 1)
        waiting = 1;
    if (waiting > kPaceMaxBacklog)
        waiting = kPaceMaxBacklog;
    int64_t behind = waiting > kKeepBlocks ? 0 : waiting - 1;
    int drop = waiting > kKeepBlocks ? static_cast<int>(waiting - 1) : 0;

    if (p.have_read && p.empty_us < p.read_end_us && drop == 0) {
        // Another of the blocks that waited together: the one after the last one read.
        p.read_slot_us += p.period_us;
    } else {
        // Only the first of the blocks that waited together tells the cadence anything.
        int64_t newest = place_block(p, now, tight, at_wake, by_backlog ? backlog : 0);
        p.read_slot_us = newest - behind * p.period_us;
        if (p.mode == PaceMode::kCadence)
            p.slot_us = newest + p.period_us;
    }
    p.backlog_live = by_backlog;
    // Index registers once seen equal before a block still differ while more wait.
    p.indices_live = !by_backlog && (honest_edge || p.indices_live);
    p.in_flight_age_us = now > p.read_slot_us ? now - p.read_slot_us : 0;
    p.have_read = true;
    return {PaceAct::kRead, now, drop};
}

bool pace_read_done(SendPace& p, int64_t now_us, bool ok)
{
    p.read_end_us = now_us;
    if (!ok) {
        // A failed request must not make the thread spin.
        p.hold_until_us = now_us + kLookUs;
        return false;
    }
    return p.in_flight_age_us + (now_us - p.look_us) <= kPaceStaleUs;
}
