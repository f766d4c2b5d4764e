// The RTSP server stand-in's sessions: set up by a client, added to aucast's receivers on PLAY
// and removed again when they pause, end or go quiet.
#include "rtsp_sessions.h"

#include "command_queue.h"
#include "host.h"

#include <arpa/inet.h>
#include <array>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>

namespace {

// Datagrams read per wake-up on a server port, so that a flood cannot hold the loop.
constexpr int kUdpBurst = 32;

std::array<Session, kMaxSessions> g_sessions;

int index_of(const Session& s)
{
    return static_cast<int>(&s - g_sessions.data());
}

// The answer to a PLAY that waited, to the connection that asked if it is still there.
void answer_play(const PendingPlay& play, GstRTSPStatusCode code, const Session* s)
{
    Client* c = client_still_there(play.client, play.client_serial);
    if (!c)
        return;
    c->method = "PLAY";
    if (code == GST_RTSP_STS_OK && s)
        reply_in_session(c, play.cseq, s->id, "npt=now-");
    else
        reply_status(c, code, play.cseq);
}

void add_acknowledged(const Command& add)
{
    Session& s = g_sessions[add.session];
    s.row = Row::Playing;
    say("session %s: PLAY to %s:%d\n", s.id, s.addr, s.rtp_port);
    answer_play(add.play, GST_RTSP_STS_OK, &s);
}

// A PLAY not acknowledged in time is answered 503, as a client would give up on it anyway.
void add_overdue(int session)
{
    give_up_row(g_sessions[session], GST_RTSP_STS_SERVICE_UNAVAILABLE);
}

bool owns_playing_session(const Client& c)
{
    const int index = static_cast<int>(&c - clients().data());
    for (const Session& s : g_sessions)
        if (s.used && s.row != Row::None && s.owner == index && s.owner_serial == c.serial)
            return true;
    return false;
}

} // namespace

void sessions_start()
{
    command_queue_start({add_acknowledged, add_overdue});
}

std::span<Session> sessions()
{
    return g_sessions;
}

Session* find_session(const char* id)
{
    for (Session& s : g_sessions)
        if (s.used && strcmp(s.id, id) == 0)
            return &s;
    return nullptr;
}

int rows_held()
{
    int n = 0;
    for (const Session& s : g_sessions)
        n += s.used && s.row != Row::None;
    return n;
}

void set_owner(Session& s, const Client* c)
{
    s.owner = static_cast<int>(c - clients().data());
    s.owner_serial = c->serial;
}

bool start_playing(Session& s, Client* c, const char* cseq)
{
    // Room for the add and, later, its removal.
    if (!segment_ready() || queue_room(rows_held()) < 2)
        return false;
    Command* add = queue_command(CMD_ADD_DECODER, s.addr, s.rtp_port, s.rtcp_port);
    add->session = index_of(s);
    add->play.client = static_cast<int>(c - clients().data());
    add->play.client_serial = c->serial;
    snprintf(add->play.cseq, sizeof add->play.cseq, "%s", cseq);
    s.row = Row::Adding;
    kick_command_slot(); // the reply goes out once aucast has taken the command
    return true;
}

// An add never posted is simply dropped; one that is posted stays and its removal goes behind it.
void give_up_row(Session& s, GstRTSPStatusCode play_answer)
{
    Row row = s.row;
    s.row = Row::None;
    if (row == Row::None)
        return;
    if (row == Row::Adding) {
        PendingPlay play;
        AddFate fate = queue_give_up_add(index_of(s), &play);
        if (fate != AddFate::None)
            answer_play(play, play_answer, nullptr);
        if (fate == AddFate::Dropped)
            return;
    }
    queue_command(CMD_DEL_DECODER, s.addr, s.rtp_port, s.rtcp_port);
}

void end_session(Session& s, const char* why)
{
    give_up_row(s, GST_RTSP_STS_SESSION_NOT_FOUND);
    say("session %s of %s:%d ended (%s)\n", s.id, s.addr, s.rtp_port, why);
    s = Session{};
    kick_command_slot();
}

gboolean on_udp(gint fd, GIOCondition, gpointer)
{
    uint8_t buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    for (int n = 0; n < kUdpBurst && recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                                              &len) >= 0;
         ++n) {
        char addr[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
        for (Session& s : g_sessions)
            if (s.used && s.rtcp_port == ntohs(from.sin_port) && strcmp(s.addr, addr) == 0)
                s.last_ms = now_ms();
        len = sizeof from;
    }
    return G_SOURCE_CONTINUE;
}

// Sessions without a request or RTCP end; connections without a complete request go, except
// one that owns a playing session (players leave it idle for minutes, and it lives as long
// as the session).
gboolean on_tick(gpointer)
{
    int64_t now = now_ms();
    for (Session& s : g_sessions)
        if (s.used && now - s.last_ms > static_cast<int64_t>(g_opt.timeout_s) * 1000)
            end_session(s, "timed out");
    close_idle_clients(now, owns_playing_session);
    kick_command_slot(); // a segment that was missing may be there now
    return G_SOURCE_CONTINUE;
}
