// The RTSP server stand-in's commands for aucast: queued, posted through the command slot one
// at a time, and followed until aucast acknowledges them.
#include "command_queue.h"

#include "command_slot_lock.h"
#include "host.h"
#include "segment_post.h"

#include <glib.h>

#include <array>
#include <cstdio>
#include <sys/file.h>

namespace {

// Commands waiting for the slot. A session with a row (or an add on its way) holds a place
// for its removal, so a removal always finds room; a PLAY that finds none is told 503.
constexpr int kQueueLen = 4 * kMaxSessions;
// How often the command slot is looked at while a command waits, and once aucast has let one
// wait past the acknowledgement time-out (it may be stopped for long).
constexpr int kLookMs = 5;
constexpr int kSlowLookMs = 100;

struct Queue {
    std::array<Command, kQueueLen> commands; // the front is the one posted, or next to be
    int queued;
    guint pump_id;
    int pump_ms;
    SharedConfig* seg;
    int lock = -1;
    AddOutcomes outcomes;
};

Queue g_q;

// Posts the front command if the command slot is ours to take; false: not now, try again later.
// The lock is held until the command is acknowledged, so that no other poster of the unit
// posts over it and its acknowledgement cannot be missed.
bool try_post(Command& c)
{
    static bool said;
    if (!segment_ready())
        return false;
    if (g_q.lock < 0) {
        char why[160];
        g_q.lock = command_slot_lock_open(why, sizeof why);
        if (g_q.lock < 0) {
            if (!said)
                say("commands wait: %s\n", why);
            said = true;
            return false;
        }
        said = false;
    }
    if (flock(g_q.lock, LOCK_EX | LOCK_NB) != 0)
        return false;
    ReceiverArgs args{c.addr, c.rtp_port, c.rtcp_port, kRtspTag};
    const bool receiver = c.code == CMD_ADD_DECODER || c.code == CMD_DEL_DECODER;
    // A command that another poster left waiting is aucast's to take first.
    if (!segment_try_post(g_q.seg, c.code, receiver ? &args : nullptr, g_opt.order)) {
        flock(g_q.lock, LOCK_UN);
        return false;
    }
    c.posted = true;
    c.posted_ms = now_ms();
    return true;
}

void queue_drop(int i)
{
    for (int k = i; k + 1 < g_q.queued; ++k)
        g_q.commands[k] = g_q.commands[k + 1];
    --g_q.queued;
}

void finish_command(const Command& c, int64_t now)
{
    const long long took = static_cast<long long>(now - c.queued_ms);
    if (c.code == CMD_ADD_DECODER || c.code == CMD_DEL_DECODER)
        say("command %d for %s:%d acknowledged in %lld ms\n", c.code, c.addr, c.rtp_port, took);
    else
        say("command %d acknowledged in %lld ms\n", c.code, took);
    if (c.code == CMD_ADD_DECODER && c.session >= 0)
        g_q.outcomes.acknowledged(c);
}

// A PLAY not acknowledged in time is answered 503, as a client would give up on it anyway.
void expire_commands(int64_t now)
{
    for (int i = 0; i < g_q.queued;) {
        Command& c = g_q.commands[i];
        if (c.code == CMD_ADD_DECODER && c.session >= 0 && now - c.queued_ms >= g_opt.ack_ms) {
            say("command %d for %s:%d not acknowledged in time%s\n", c.code, c.addr, c.rtp_port,
                c.posted ? ": its removal follows" : ", never posted");
            c.said_late = true;
            const bool posted = c.posted;
            g_q.outcomes.overdue(c.session);
            if (!posted)
                continue; // dropped: the next one moved into its place
        } else if (c.posted && !c.said_late && now - c.posted_ms >= g_opt.ack_ms) {
            say("command %d %s not acknowledged in time: it stays posted\n", c.code, c.addr);
            c.said_late = true;
        }
        ++i;
    }
}

// One look at the command slot: collect the front's acknowledgement, post the next, answer the
// PLAYs that waited too long. Returns how soon to look again (0: nothing waits).
int pump_step()
{
    int64_t now = now_ms();
    while (g_q.queued > 0) {
        Command& c = g_q.commands[0];
        if (!c.posted && !try_post(c))
            break;
        if (!segment_acknowledged(g_q.seg, g_opt.order))
            break;
        flock(g_q.lock, LOCK_UN);
        finish_command(c, now);
        queue_drop(0);
    }
    expire_commands(now);
    if (g_q.queued == 0 || !g_q.seg)
        return 0; // without a segment, the second tick tries again
    const Command& front = g_q.commands[0];
    return front.posted && now - front.posted_ms >= g_opt.ack_ms ? kSlowLookMs : kLookMs;
}

gboolean on_pump(gpointer);

void set_pump(int ms)
{
    if (g_q.pump_ms == ms)
        return;
    if (g_q.pump_id)
        g_source_remove(g_q.pump_id);
    g_q.pump_id = ms > 0 ? g_timeout_add(static_cast<guint>(ms), on_pump, nullptr) : 0;
    g_q.pump_ms = ms;
}

gboolean on_pump(gpointer)
{
    int ms = pump_step();
    if (ms == g_q.pump_ms)
        return G_SOURCE_CONTINUE;
    g_q.pump_id = 0; // this source ends by the return below
    g_q.pump_ms = 0;
    set_pump(ms);
    return G_SOURCE_REMOVE;
}

} // namespace

void command_queue_start(AddOutcomes outcomes)
{
    g_q.outcomes = outcomes;
}

bool segment_ready()
{
    static bool said;
    if (g_q.seg)
        return true;
    char why[128];
    g_q.seg = segment_attach(why, sizeof why);
    if (!g_q.seg && !said)
        say("%s\n", why);
    said = !g_q.seg;
    return g_q.seg != nullptr;
}

int queue_room(int rows_held)
{
    return kQueueLen - g_q.queued - rows_held;
}

Command* queue_command(int32_t code, const char* addr, int rtp_port, int rtcp_port)
{
    if (g_q.queued == kQueueLen) {
        say("command %d dropped: the queue is full\n", code); // the places held make this unreachable
        return nullptr;
    }
    Command& c = g_q.commands[g_q.queued++];
    c = Command{};
    c.code = code;
    c.session = -1;
    c.queued_ms = now_ms();
    if (addr) {
        snprintf(c.addr, sizeof c.addr, "%s", addr);
        c.rtp_port = rtp_port;
        c.rtcp_port = rtcp_port;
    }
    return &c;
}

AddFate queue_give_up_add(int session, PendingPlay* play)
{
    for (int i = 0; i < g_q.queued; ++i) {
        Command& c = g_q.commands[i];
        if (c.session != session)
            continue;
        *play = c.play;
        if (!c.posted) {
            queue_drop(i);
            return AddFate::Dropped;
        }
        c.session = -1;
        return AddFate::Posted;
    }
    return AddFate::None;
}

void kick_command_slot()
{
    set_pump(pump_step());
}
