// Stand-in for the unit's RTSP server programs (streamhost, streamhostM): a small RTSP/1.0
// server that announces the audio of the SDP line aucast keeps, and has each playing client
// added to and removed from aucast's receivers through the configuration segment's command
// slot, as the control application does. Messages and transport headers go through GStreamer's
// RTSP library; one GLib main loop serves every connection and never waits for aucast.
#include "board_facts.h"
#include "cli.h"
#include "command_slot_lock.h"
#include "segment_post.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <gst/rtsp/rtsp.h>

#include <arpa/inet.h>
#include <array>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

// The program runs as streamhost or streamhostM and speaks under the name it was started by.
const char* const g_prog = program_invocation_short_name;

namespace {

constexpr const char* kRtspTag = "RTSP";
constexpr const char* kPath = "/audio";
constexpr const char* kTrack = "trackID=0";
// aucast has 32 receivers in all; a client beyond what one server can hold is refused.
constexpr int kMaxSessions = 32;
constexpr int kMaxClients = 64;
constexpr unsigned kMaxBody = 4096;
// Commands waiting for the slot. A session with a row (or an add on its way) holds a place
// for its removal, so a removal always finds room; a PLAY that finds none is told 503.
constexpr int kQueueLen = 4 * kMaxSessions;
// How often the command slot is looked at while a command waits, and once aucast has let one
// wait past the acknowledgement time-out (it may be stopped for long).
constexpr int kLookMs = 5;
constexpr int kSlowLookMs = 100;
// Datagrams read per wake-up on a server port, so that a flood cannot hold the loop.
constexpr int kUdpBurst = 32;

struct Options {
    int port;
    int timeout_s = 60;
    int ack_ms = 2000;
    int idle_s = 10;
    int peer_clients = 16;
    int peer_sessions = 16;
    SegmentOrder order = SegmentOrder::Native;
};

// Where a session's receiver row stands: none, an add posted or waiting for the command slot
// (the PLAY is answered when it is acknowledged), or in aucast's table.
enum class Row { None, Adding, Playing };

struct Session {
    bool used;
    Row row;
    char id[17];
    char addr[INET_ADDRSTRLEN];
    int rtp_port;
    int rtcp_port;
    int64_t last_ms;
    // The connection that set it up or asked to play: it stays open while the session plays.
    int owner;
    uint64_t owner_serial;
};

struct Client {
    bool used;
    bool closing;
    uint64_t serial; // tells this connection from a later one in the same slot
    int64_t last_request_ms; // when it opened or last completed a request
    GstRTSPConnection* conn;
    GstRTSPWatch* watch;
    char peer[INET_ADDRSTRLEN];
    char local[INET_ADDRSTRLEN];
    const char* method; // of the request being answered, for the log
};

struct Command {
    int32_t code;
    bool posted;
    bool said_late;
    char addr[INET_ADDRSTRLEN];
    int rtp_port;
    int rtcp_port;
    int64_t queued_ms;
    int64_t posted_ms;
    // An add whose PLAY waits: the session (-1 once given up on) and the connection to answer.
    int session;
    int client;
    uint64_t client_serial;
    char cseq[16];
};

// At most `lines` reports of one kind in `window_ms`; what is left out is counted.
struct RepeatLimit {
    int lines;
    int64_t window_ms;
    int64_t start_ms;
    int count;
    int skipped;
};

Options g_opt;
char g_rtpmap[128]; // empty: nothing to announce
std::array<Session, kMaxSessions> g_sessions;
std::array<Client, kMaxClients> g_clients;
uint64_t g_client_serial;
std::array<Command, kQueueLen> g_queue; // the front is the one posted, or next to be
int g_queued;
guint g_pump_id;
int g_pump_ms;
SharedConfig* g_seg;
int g_lock = -1;
int g_server_ports[2]; // RTP and RTCP ports offered to clients; RTCP from them keeps sessions alive
int64_t g_started;
RepeatLimit g_refused_said{10, 10000, 0, 0, 0};
RepeatLimit g_idle_said{10, 10000, 0, 0, 0};

int64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

[[gnu::format(printf, 1, 2)]] void say(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    printf("%s: ", g_prog);
    vprintf(fmt, ap);
    va_end(ap);
    fflush(stdout);
}

// Reports that outside input triggers (connections refused or closed) go through a limit.
[[gnu::format(printf, 2, 3)]] void say_limited(RepeatLimit& limit, const char* fmt, ...)
{
    int64_t now = now_ms();
    if (now - limit.start_ms >= limit.window_ms) {
        if (limit.skipped)
            say("(%d more like the next left out)\n", limit.skipped);
        limit.start_ms = now;
        limit.count = 0;
        limit.skipped = 0;
    }
    if (limit.count >= limit.lines) {
        ++limit.skipped;
        return;
    }
    ++limit.count;
    va_list ap;
    va_start(ap, fmt);
    printf("%s: ", g_prog);
    vprintf(fmt, ap);
    va_end(ap);
    fflush(stdout);
}

void usage(FILE* out)
{
    fprintf(out,
            "usage: %s [--port PORT] [--timeout SECONDS] [--ack-timeout MS] [--idle-timeout SECONDS]\n"
            "       [--peer-clients N] [--peer-sessions N] [--order big|little]\n"
            "Stands in for the unit's RTSP server program: serves rtsp://ADDRESS:PORT%s (RTSP/1.0 over\n"
            "TCP, RTP over UDP unicast) with the audio that %s announces, read when\n"
            "the program starts, and adds each playing client to aucast's receivers through the\n"
            "configuration segment (commands 1 and 2, tag \"%s\"); at start it clears the RTSP\n"
            "receivers of an earlier run (command 3). It runs in the foreground until killed.\n"
            "\n"
            "  --port PORT          TCP port (default 8554; 8555 under the name streamhostM)\n"
            "  --timeout SECONDS    a session without a request or RTCP for this long ends (default 60)\n"
            "  --ack-timeout MS     how long a PLAY waits for aucast to take its command before it\n"
            "                       is answered 503 (default 2000); removals wait as long as it takes\n"
            "  --idle-timeout SECONDS  a connection without a complete request for this long is\n"
            "                       closed, unless it owns a playing session (default 10)\n"
            "  --peer-clients N     connections from one address at once (default 16, of %d)\n"
            "  --peer-sessions N    sessions of one address at once (default 16, of %d)\n"
            "  --order big|little   byte order of the unit's processor, for the segment\n"
            "                       (default: this machine's, %s)\n",
            g_prog, kPath, kSdpLinePath, kRtspTag, kMaxClients, kMaxSessions, std::endian::native == std::endian::big ? "big" : "little");
}

// ---- replies ----

void add_header(GstRTSPMessage* m, GstRTSPHeaderField field, const char* value)
{
    gst_rtsp_message_add_header(m, field, value);
}

void send_reply(Client* c, GstRTSPStatusCode code, const char* cseq, GstRTSPMessage* resp)
{
    if (cseq)
        add_header(resp, GST_RTSP_HDR_CSEQ, cseq);
    add_header(resp, GST_RTSP_HDR_SERVER, g_prog);
    bool sent = gst_rtsp_watch_send_message(c->watch, resp, nullptr) == GST_RTSP_OK;
    say("%s: %s -> %d%s\n", c->peer, c->method ? c->method : "?", code, sent ? "" : " (not sent: the client is gone)");
    gst_rtsp_message_unset(resp);
}

void reply_status(Client* c, GstRTSPStatusCode code, const char* cseq)
{
    GstRTSPMessage resp{};
    gst_rtsp_message_init_response(&resp, code, nullptr, nullptr);
    send_reply(c, code, cseq, &resp);
}

void add_session_header(GstRTSPMessage* resp, const Session& s)
{
    char text[64];
    snprintf(text, sizeof text, "%s;timeout=%d", s.id, g_opt.timeout_s);
    add_header(resp, GST_RTSP_HDR_SESSION, text);
}

void reply_in_session(Client* c, const char* cseq, const Session& s, const char* range)
{
    GstRTSPMessage resp{};
    gst_rtsp_message_init_response(&resp, GST_RTSP_STS_OK, nullptr, nullptr);
    add_session_header(&resp, s);
    if (range)
        add_header(&resp, GST_RTSP_HDR_RANGE, range);
    send_reply(c, GST_RTSP_STS_OK, cseq, &resp);
}

// ---- the command slot ----

bool segment_ready()
{
    static bool said;
    if (g_seg)
        return true;
    char why[128];
    g_seg = segment_attach(why, sizeof why);
    if (!g_seg && !said)
        say("%s\n", why);
    said = !g_seg;
    return g_seg != nullptr;
}

int32_t unit_word(int32_t v)
{
    return g_opt.order == SegmentOrder::Native ? v : static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(v)));
}

// Whether a command waits in the command slot, ours or another poster's: aucast clears the flag
// once it has carried the command out. Acquire, so that nothing read after it is older.
bool command_slot_pending()
{
    return __atomic_load_n(&g_seg->cmd_flag, __ATOMIC_ACQUIRE) == unit_word(1);
}

// Posts the front command if the command slot is ours to take; false: not now, try again later.
// The lock is held until the command is acknowledged, so that no other poster of the unit
// posts over it and its acknowledgement cannot be missed.
bool try_post(Command& c)
{
    static bool said;
    if (!segment_ready())
        return false;
    if (g_lock < 0) {
        char why[160];
        g_lock = command_slot_lock_open(why, sizeof why);
        if (g_lock < 0) {
            if (!said)
                say("commands wait: %s\n", why);
            said = true;
            return false;
        }
        said = false;
    }
    if (flock(g_lock, LOCK_EX | LOCK_NB) != 0)
        return false;
    // A command that another poster left waiting is aucast's to take first.
    if (command_slot_pending()) {
        flock(g_lock, LOCK_UN);
        return false;
    }
    if (c.code == CMD_ADD_DECODER || c.code == CMD_DEL_DECODER)
        segment_write_receiver(g_seg, ReceiverArgs{c.addr, c.rtp_port, c.rtcp_port, kRtspTag}, g_opt.order);
    __atomic_store_n(&g_seg->cmd_code, unit_word(c.code), __ATOMIC_RELAXED);
    // Release: the arguments and the code reach aucast before the flag does.
    __atomic_store_n(&g_seg->cmd_flag, unit_word(1), __ATOMIC_RELEASE);
    c.posted = true;
    c.posted_ms = now_ms();
    return true;
}

int rows_held()
{
    int n = 0;
    for (const Session& s : g_sessions)
        n += s.used && s.row != Row::None;
    return n;
}

// Places left for new commands beside those held for the removals of rows.
int queue_room()
{
    return kQueueLen - g_queued - rows_held();
}

Command* queue_command(int32_t code, const Session* s)
{
    if (g_queued == kQueueLen) {
        say("command %d dropped: the queue is full\n", code); // the places held make this unreachable
        return nullptr;
    }
    Command& c = g_queue[g_queued++];
    c = Command{};
    c.code = code;
    c.session = -1;
    c.queued_ms = now_ms();
    if (s) {
        snprintf(c.addr, sizeof c.addr, "%s", s->addr);
        c.rtp_port = s->rtp_port;
        c.rtcp_port = s->rtcp_port;
    }
    return &c;
}

void queue_drop(int i)
{
    for (int k = i; k + 1 < g_queued; ++k)
        g_queue[k] = g_queue[k + 1];
    --g_queued;
}

// The answer to a PLAY that waited, to the connection that asked if it is still there.
void answer_play(const Command& cmd, GstRTSPStatusCode code, const Session* s)
{
    Client* c = &g_clients[cmd.client];
    if (!c->used || c->closing || c->serial != cmd.client_serial)
        return;
    c->method = "PLAY";
    if (code == GST_RTSP_STS_OK && s)
        reply_in_session(c, cmd.cseq, *s, "npt=now-");
    else
        reply_status(c, code, cmd.cseq);
}

// A session gives its row up. An add never posted is simply dropped; one that is posted
// stays (aucast clears the flag only after carrying a command out, so taking it back could
// not tell whether it ran) and its removal goes behind it.
void give_up_row(Session& s, GstRTSPStatusCode play_answer)
{
    const int index = static_cast<int>(&s - g_sessions.data());
    Row row = s.row;
    s.row = Row::None;
    if (row == Row::None)
        return;
    if (row == Row::Adding) {
        for (int i = 0; i < g_queued; ++i) {
            Command& c = g_queue[i];
            if (c.session != index)
                continue;
            answer_play(c, play_answer, nullptr);
            if (!c.posted) {
                queue_drop(i);
                return;
            }
            c.session = -1;
            break;
        }
    }
    queue_command(CMD_DEL_DECODER, &s);
}

void finish_command(const Command& c, int64_t now)
{
    const long long took = static_cast<long long>(now - c.queued_ms);
    if (c.code == CMD_ADD_DECODER || c.code == CMD_DEL_DECODER)
        say("command %d for %s:%d acknowledged in %lld ms\n", c.code, c.addr, c.rtp_port, took);
    else
        say("command %d acknowledged in %lld ms\n", c.code, took);
    if (c.code != CMD_ADD_DECODER || c.session < 0)
        return;
    Session& s = g_sessions[c.session];
    s.row = Row::Playing;
    say("session %s: PLAY to %s:%d\n", s.id, s.addr, s.rtp_port);
    answer_play(c, GST_RTSP_STS_OK, &s);
}

// A PLAY not acknowledged in time is answered 503, as a client would give up on it anyway.
void expire_commands(int64_t now)
{
    for (int i = 0; i < g_queued;) {
        Command& c = g_queue[i];
        if (c.code == CMD_ADD_DECODER && c.session >= 0 && now - c.queued_ms >= g_opt.ack_ms) {
            say("command %d for %s:%d not acknowledged in time%s\n", c.code, c.addr, c.rtp_port,
                c.posted ? ": its removal follows" : ", never posted");
            c.said_late = true;
            Session& s = g_sessions[c.session];
            const bool posted = c.posted;
            give_up_row(s, GST_RTSP_STS_SERVICE_UNAVAILABLE);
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
    while (g_queued > 0) {
        Command& c = g_queue[0];
        if (!c.posted && !try_post(c))
            break;
        if (command_slot_pending())
            break;
        flock(g_lock, LOCK_UN);
        finish_command(c, now);
        queue_drop(0);
    }
    expire_commands(now);
    if (g_queued == 0 || !g_seg)
        return 0; // without a segment, the second tick tries again
    const Command& front = g_queue[0];
    return front.posted && now - front.posted_ms >= g_opt.ack_ms ? kSlowLookMs : kLookMs;
}

gboolean on_pump(gpointer);

void set_pump(int ms)
{
    if (g_pump_ms == ms)
        return;
    if (g_pump_id)
        g_source_remove(g_pump_id);
    g_pump_id = ms > 0 ? g_timeout_add(static_cast<guint>(ms), on_pump, nullptr) : 0;
    g_pump_ms = ms;
}

gboolean on_pump(gpointer)
{
    int ms = pump_step();
    if (ms == g_pump_ms)
        return G_SOURCE_CONTINUE;
    g_pump_id = 0; // this source ends by the return below
    g_pump_ms = 0;
    set_pump(ms);
    return G_SOURCE_REMOVE;
}

void kick_command_slot()
{
    set_pump(pump_step());
}

// ---- sessions ----

void set_owner(Session& s, const Client* c)
{
    s.owner = static_cast<int>(c - g_clients.data());
    s.owner_serial = c->serial;
}

bool owns_playing_session(const Client& c)
{
    const int index = static_cast<int>(&c - g_clients.data());
    for (const Session& s : g_sessions)
        if (s.used && s.row != Row::None && s.owner == index && s.owner_serial == c.serial)
            return true;
    return false;
}

Session* find_session(const char* id)
{
    for (Session& s : g_sessions)
        if (s.used && strcmp(s.id, id) == 0)
            return &s;
    return nullptr;
}

void end_session(Session& s, const char* why)
{
    give_up_row(s, GST_RTSP_STS_SESSION_NOT_FOUND);
    say("session %s of %s:%d ended (%s)\n", s.id, s.addr, s.rtp_port, why);
    s = Session{};
    kick_command_slot();
}

// RTCP receiver reports from a client keep its session alive, as keep-alive requests do.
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

// ---- requests ----

// The paths of the one stream: the aggregate (with or without the slash) and its track.
bool path_ok(const char* uri, bool track_allowed)
{
    GstRTSPUrl* url = nullptr;
    if (gst_rtsp_url_parse(uri, &url) != GST_RTSP_OK || !url || !url->abspath) {
        gst_rtsp_url_free(url);
        return false;
    }
    const char* p = url->abspath;
    size_t n = strlen(kPath);
    bool ok = strncmp(p, kPath, n) == 0 &&
              (p[n] == 0 || (p[n] == '/' && (p[n + 1] == 0 || (track_allowed && strcmp(p + n + 1, kTrack) == 0))));
    gst_rtsp_url_free(url);
    return ok;
}

void handle_describe(Client* c, const char* cseq)
{
    if (!g_rtpmap[0]) {
        reply_status(c, GST_RTSP_STS_NOT_FOUND, cseq); // no audio to announce
        return;
    }
    char sdp[512];
    int len = snprintf(sdp, sizeof sdp,
                       "v=0\r\n"
                       "o=- %lld 1 IN IP4 %s\r\n"
                       "s=Unit audio\r\n"
                       "c=IN IP4 0.0.0.0\r\n"
                       "t=0 0\r\n"
                       "a=control:*\r\n"
                       "a=range:npt=0-\r\n"
                       "m=audio 0 RTP/AVP 98\r\n"
                       "%s\r\n"
                       "a=control:%s\r\n",
                       static_cast<long long>(g_started), c->local, g_rtpmap, kTrack);
    char base[96];
    snprintf(base, sizeof base, "rtsp://%s:%d%s/", c->local, g_opt.port, kPath);
    GstRTSPMessage resp{};
    gst_rtsp_message_init_response(&resp, GST_RTSP_STS_OK, nullptr, nullptr);
    add_header(&resp, GST_RTSP_HDR_CONTENT_BASE, base);
    add_header(&resp, GST_RTSP_HDR_CONTENT_TYPE, "application/sdp");
    gst_rtsp_message_set_body(&resp, reinterpret_cast<const guint8*>(sdp), static_cast<guint>(len));
    send_reply(c, GST_RTSP_STS_OK, cseq, &resp);
}

// The first offered transport that is RTP over UDP unicast with the client's ports; the
// stream goes only to the address the request came from.
GstRTSPStatusCode pick_transport(const Client* c, const char* header, int* rtp, int* rtcp)
{
    gchar** offers = g_strsplit(header, ",", 16);
    GstRTSPStatusCode code = GST_RTSP_STS_UNSUPPORTED_TRANSPORT;
    for (int i = 0; offers[i] && code != GST_RTSP_STS_OK; ++i) {
        GstRTSPTransport* t = nullptr;
        gst_rtsp_transport_new(&t);
        if (gst_rtsp_transport_parse(g_strstrip(offers[i]), t) == GST_RTSP_OK && t->trans == GST_RTSP_TRANS_RTP &&
            t->profile == GST_RTSP_PROFILE_AVP && t->lower_transport == GST_RTSP_LOWER_TRANS_UDP &&
            t->client_port.min > 0 && t->client_port.min <= 65535 && t->client_port.max <= 65535) {
            if (t->destination && strcmp(t->destination, c->peer) != 0) {
                code = GST_RTSP_STS_FORBIDDEN; // a stream sent elsewhere than to the asker
            } else {
                *rtp = t->client_port.min;
                *rtcp = t->client_port.max > 0 ? t->client_port.max : t->client_port.min + 1;
                code = *rtcp <= 65535 ? GST_RTSP_STS_OK : GST_RTSP_STS_UNSUPPORTED_TRANSPORT;
            }
        }
        gst_rtsp_transport_free(t);
    }
    g_strfreev(offers);
    return code;
}

const char* header(GstRTSPMessage* req, GstRTSPHeaderField field)
{
    gchar* value = nullptr;
    return gst_rtsp_message_get_header(req, field, &value, 0) == GST_RTSP_OK ? value : nullptr;
}

// The session id of a Session header, without its parameters.
Session* request_session(GstRTSPMessage* req, bool* given)
{
    const char* value = header(req, GST_RTSP_HDR_SESSION);
    *given = value != nullptr;
    if (!value)
        return nullptr;
    char id[sizeof Session::id];
    size_t n = strcspn(value, "; \t");
    if (n == 0 || n >= sizeof id)
        return nullptr;
    memcpy(id, value, n);
    id[n] = 0;
    return find_session(id);
}

void handle_setup(Client* c, GstRTSPMessage* req, const char* cseq, Session* s, bool session_given)
{
    if (!g_rtpmap[0]) {
        reply_status(c, GST_RTSP_STS_NOT_FOUND, cseq);
        return;
    }
    if (session_given && !s) {
        reply_status(c, GST_RTSP_STS_SESSION_NOT_FOUND, cseq);
        return;
    }
    const char* transport = header(req, GST_RTSP_HDR_TRANSPORT);
    int rtp = 0, rtcp = 0;
    GstRTSPStatusCode code = transport ? pick_transport(c, transport, &rtp, &rtcp) : GST_RTSP_STS_UNSUPPORTED_TRANSPORT;
    if (code != GST_RTSP_STS_OK) {
        reply_status(c, code, cseq);
        return;
    }
    // One receiver row per address and RTP port: a second session on the same pair would
    // take the first one's row with it when it ends.
    for (const Session& other : g_sessions)
        if (other.used && &other != s && other.rtp_port == rtp && strcmp(other.addr, c->peer) == 0) {
            reply_status(c, GST_RTSP_STS_UNSUPPORTED_TRANSPORT, cseq);
            return;
        }
    if (s && s->row != Row::None && (s->rtp_port != rtp || strcmp(s->addr, c->peer) != 0)) {
        reply_status(c, GST_RTSP_STS_METHOD_NOT_VALID_IN_THIS_STATE, cseq);
        return;
    }
    if (!s) {
        // One address does not take every session of the server.
        int of_peer = 0;
        for (const Session& other : g_sessions)
            of_peer += other.used && strcmp(other.addr, c->peer) == 0;
        for (Session& free_slot : g_sessions)
            if (!free_slot.used && of_peer < g_opt.peer_sessions) {
                s = &free_slot;
                break;
            }
        if (!s) {
            reply_status(c, GST_RTSP_STS_NOT_ENOUGH_BANDWIDTH, cseq);
            return;
        }
        uint8_t raw[8] = {};
        if (getrandom(raw, sizeof raw, 0) != sizeof raw) {
            reply_status(c, GST_RTSP_STS_INTERNAL_SERVER_ERROR, cseq);
            return;
        }
        *s = Session{};
        s->used = true;
        for (size_t i = 0; i < sizeof raw; ++i)
            snprintf(s->id + 2 * i, 3, "%02x", raw[i]);
    }
    snprintf(s->addr, sizeof s->addr, "%s", c->peer);
    s->rtp_port = rtp;
    s->rtcp_port = rtcp;
    s->last_ms = now_ms();
    set_owner(*s, c);
    say("session %s: SETUP from %s, RTP %d, RTCP %d\n", s->id, s->addr, rtp, rtcp);

    GstRTSPTransport* t = nullptr;
    gst_rtsp_transport_new(&t);
    t->trans = GST_RTSP_TRANS_RTP;
    t->profile = GST_RTSP_PROFILE_AVP;
    t->lower_transport = GST_RTSP_LOWER_TRANS_UDP;
    t->client_port = {rtp, rtcp};
    t->server_port = {g_server_ports[0], g_server_ports[1]};
    t->mode_play = TRUE;
    gchar* text = gst_rtsp_transport_as_text(t);
    gst_rtsp_transport_free(t);
    GstRTSPMessage resp{};
    gst_rtsp_message_init_response(&resp, GST_RTSP_STS_OK, nullptr, nullptr);
    add_header(&resp, GST_RTSP_HDR_TRANSPORT, text);
    g_free(text);
    add_session_header(&resp, *s);
    send_reply(c, GST_RTSP_STS_OK, cseq, &resp);
}

constexpr const char* kMethods = "OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, GET_PARAMETER, TEARDOWN";

void handle_request(Client* c, GstRTSPMessage* req)
{
    GstRTSPMethod method = GST_RTSP_INVALID;
    const gchar* uri = nullptr;
    GstRTSPVersion version = GST_RTSP_VERSION_INVALID;
    bool parsed = gst_rtsp_message_parse_request(req, &method, &uri, &version) == GST_RTSP_OK && uri;
    c->method = method == GST_RTSP_INVALID ? "(unknown method)" : gst_rtsp_method_as_text(method);
    if (!parsed) {
        reply_status(c, GST_RTSP_STS_BAD_REQUEST, nullptr);
        return;
    }
    // CSeq is echoed only as the number it must be.
    const char* cseq_text = header(req, GST_RTSP_HDR_CSEQ);
    char cseq[16];
    char* end = nullptr;
    errno = 0;
    unsigned long n = cseq_text ? strtoul(cseq_text, &end, 10) : 0;
    if (!cseq_text || end == cseq_text || *end || errno || n > 0xFFFFFFFFUL || cseq_text[0] == '-') {
        reply_status(c, GST_RTSP_STS_BAD_REQUEST, nullptr);
        return;
    }
    snprintf(cseq, sizeof cseq, "%lu", n);
    if (version != GST_RTSP_VERSION_1_0) {
        reply_status(c, GST_RTSP_STS_RTSP_VERSION_NOT_SUPPORTED, cseq);
        return;
    }
    if (const char* require = header(req, GST_RTSP_HDR_REQUIRE)) {
        GstRTSPMessage resp{};
        gst_rtsp_message_init_response(&resp, GST_RTSP_STS_OPTION_NOT_SUPPORTED, nullptr, nullptr);
        char echo[128];
        snprintf(echo, sizeof echo, "%.*s", static_cast<int>(strcspn(require, "\r\n")), require);
        add_header(&resp, GST_RTSP_HDR_UNSUPPORTED, echo);
        send_reply(c, GST_RTSP_STS_OPTION_NOT_SUPPORTED, cseq, &resp);
        return;
    }
    bool session_given = false;
    Session* s = request_session(req, &session_given);
    if (s)
        s->last_ms = now_ms();

    switch (method) {
    case GST_RTSP_OPTIONS: {
        if (strcmp(uri, "*") != 0 && !path_ok(uri, true)) {
            reply_status(c, GST_RTSP_STS_NOT_FOUND, cseq);
            return;
        }
        GstRTSPMessage resp{};
        gst_rtsp_message_init_response(&resp, GST_RTSP_STS_OK, nullptr, nullptr);
        add_header(&resp, GST_RTSP_HDR_PUBLIC, kMethods);
        send_reply(c, GST_RTSP_STS_OK, cseq, &resp);
        return;
    }
    case GST_RTSP_DESCRIBE:
        if (!path_ok(uri, false))
            reply_status(c, GST_RTSP_STS_NOT_FOUND, cseq);
        else
            handle_describe(c, cseq);
        return;
    case GST_RTSP_SETUP:
        if (!path_ok(uri, true))
            reply_status(c, GST_RTSP_STS_NOT_FOUND, cseq);
        else
            handle_setup(c, req, cseq, s, session_given);
        return;
    case GST_RTSP_PLAY:
    case GST_RTSP_PAUSE:
    case GST_RTSP_GET_PARAMETER:
    case GST_RTSP_TEARDOWN:
        break;
    case GST_RTSP_ANNOUNCE:
    case GST_RTSP_RECORD:
    case GST_RTSP_REDIRECT:
    case GST_RTSP_SET_PARAMETER: {
        GstRTSPMessage resp{};
        gst_rtsp_message_init_response(&resp, GST_RTSP_STS_METHOD_NOT_ALLOWED, nullptr, nullptr);
        add_header(&resp, GST_RTSP_HDR_ALLOW, kMethods);
        send_reply(c, GST_RTSP_STS_METHOD_NOT_ALLOWED, cseq, &resp);
        return;
    }
    default:
        reply_status(c, GST_RTSP_STS_NOT_IMPLEMENTED, cseq);
        return;
    }

    // The methods of a session.
    if (!path_ok(uri, true)) {
        reply_status(c, GST_RTSP_STS_NOT_FOUND, cseq);
        return;
    }
    if (!s) {
        // A keep-alive outside any session is fine; anything else needs one of ours.
        if (method == GST_RTSP_GET_PARAMETER && !session_given) {
            reply_status(c, GST_RTSP_STS_OK, cseq);
            return;
        }
        reply_status(c, GST_RTSP_STS_SESSION_NOT_FOUND, cseq);
        return;
    }
    switch (method) {
    case GST_RTSP_PLAY: {
        set_owner(*s, c);
        if (s->row == Row::Playing) {
            reply_in_session(c, cseq, *s, "npt=now-");
            return;
        }
        if (s->row == Row::Adding) {
            reply_status(c, GST_RTSP_STS_METHOD_NOT_VALID_IN_THIS_STATE, cseq); // the first PLAY is not answered yet
            return;
        }
        // Room for the add and, later, its removal.
        if (!segment_ready() || queue_room() < 2) {
            reply_status(c, GST_RTSP_STS_SERVICE_UNAVAILABLE, cseq);
            return;
        }
        Command* add = queue_command(CMD_ADD_DECODER, s);
        add->session = static_cast<int>(s - g_sessions.data());
        add->client = static_cast<int>(c - g_clients.data());
        add->client_serial = c->serial;
        snprintf(add->cseq, sizeof add->cseq, "%s", cseq);
        s->row = Row::Adding;
        kick_command_slot(); // the reply goes out once aucast has taken the command
        return;
    }
    case GST_RTSP_PAUSE:
        if (s->row == Row::Adding) {
            reply_status(c, GST_RTSP_STS_METHOD_NOT_VALID_IN_THIS_STATE, cseq);
            return;
        }
        if (s->row == Row::Playing) {
            give_up_row(*s, GST_RTSP_STS_OK);
            kick_command_slot();
            say("session %s: PAUSE\n", s->id);
        }
        reply_in_session(c, cseq, *s, nullptr);
        return;
    case GST_RTSP_GET_PARAMETER:
        reply_in_session(c, cseq, *s, nullptr);
        return;
    default: // TEARDOWN
        end_session(*s, "TEARDOWN");
        reply_status(c, GST_RTSP_STS_OK, cseq);
        return;
    }
}

// ---- connections ----

gboolean free_client(gpointer data)
{
    auto* c = static_cast<Client*>(data);
    g_source_destroy(reinterpret_cast<GSource*>(c->watch));
    gst_rtsp_watch_unref(c->watch);
    gst_rtsp_connection_free(c->conn);
    *c = Client{};
    return G_SOURCE_REMOVE;
}

// The watch is let go once its callback has returned, before new connections are taken.
void close_client(Client* c)
{
    if (c->closing)
        return;
    c->closing = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, free_client, c, nullptr);
}

GstRTSPResult on_message(GstRTSPWatch*, GstRTSPMessage* msg, gpointer data)
{
    auto* c = static_cast<Client*>(data);
    if (c->closing)
        return GST_RTSP_OK;
    c->last_request_ms = now_ms();
    if (gst_rtsp_message_get_type(msg) == GST_RTSP_MESSAGE_REQUEST) {
        handle_request(c, msg);
    } else if (gst_rtsp_message_get_type(msg) != GST_RTSP_MESSAGE_DATA) {
        // HTTP (tunnelling is not offered) or a response where requests belong.
        c->method = "(not a request)";
        reply_status(c, GST_RTSP_STS_BAD_REQUEST, nullptr);
        close_client(c);
    }
    return GST_RTSP_OK;
}

GstRTSPResult on_closed(GstRTSPWatch*, gpointer data)
{
    close_client(static_cast<Client*>(data));
    return GST_RTSP_OK;
}

// A request the library cannot read: told so, then the connection goes, since where the
// next request would start is unknown.
GstRTSPResult on_error(GstRTSPWatch*, GstRTSPResult result, GstRTSPMessage*, guint id, gpointer data)
{
    auto* c = static_cast<Client*>(data);
    if (id == 0 && !c->closing && result != GST_RTSP_EEOF) {
        say("%s: unreadable request (%d), closing\n", c->peer, result);
        GstRTSPMessage resp{};
        gst_rtsp_message_init_response(&resp, GST_RTSP_STS_BAD_REQUEST, nullptr, nullptr);
        add_header(&resp, GST_RTSP_HDR_SERVER, g_prog);
        gst_rtsp_connection_send_usec(c->conn, &resp, 100000);
        gst_rtsp_message_unset(&resp);
    }
    close_client(c);
    return GST_RTSP_OK;
}

GstRTSPWatchFuncs g_watch_funcs = {
    on_message, nullptr, on_closed, nullptr, nullptr, nullptr, on_error, nullptr, nullptr, {},
};

// Takes one waiting connection; false when none is left.
bool accept_one(int listen_fd)
{
    sockaddr_in peer{}, local{};
    socklen_t plen = sizeof peer, llen = sizeof local;
    int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
    if (fd < 0)
        return errno == EINTR || errno == ECONNABORTED;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0 || peer.sin_family != AF_INET) {
        close(fd);
        return true;
    }
    char peer_text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &peer.sin_addr, peer_text, sizeof peer_text);
    Client* c = nullptr;
    int of_peer = 0;
    for (Client& slot : g_clients) {
        if (!slot.used && !c)
            c = &slot;
        of_peer += slot.used && strcmp(slot.peer, peer_text) == 0;
    }
    if (!c || of_peer >= g_opt.peer_clients) {
        if (!c)
            say_limited(g_refused_said, "connection from %s refused: %d clients already\n", peer_text, kMaxClients);
        else
            say_limited(g_refused_said, "connection from %s refused: %d of its own already\n", peer_text, of_peer);
        close(fd);
        return true;
    }
    GSocket* sock = g_socket_new_from_fd(fd, nullptr);
    if (!sock) {
        close(fd);
        return true;
    }
    *c = Client{};
    snprintf(c->peer, sizeof c->peer, "%s", peer_text);
    inet_ntop(AF_INET, &local.sin_addr, c->local, sizeof c->local);
    GstRTSPResult rc = gst_rtsp_connection_create_from_socket(sock, c->peer, ntohs(peer.sin_port), nullptr, &c->conn);
    g_object_unref(sock);
    if (rc != GST_RTSP_OK) {
        *c = Client{};
        return true;
    }
    c->used = true;
    c->serial = ++g_client_serial;
    c->last_request_ms = now_ms();
    // HTTP requests reach us as messages instead of opening a tunnel.
    gst_rtsp_connection_set_http_mode(c->conn, TRUE);
    gst_rtsp_connection_set_content_length_limit(c->conn, kMaxBody);
    c->watch = gst_rtsp_watch_new(c->conn, &g_watch_funcs, c, nullptr);
    gst_rtsp_watch_set_send_backlog(c->watch, 64 * 1024, 32);
    gst_rtsp_watch_attach(c->watch, nullptr);
    return true;
}

// Every waiting connection at once: a queue left full drops new clients' first packets.
gboolean on_accept(gint listen_fd, GIOCondition, gpointer)
{
    while (accept_one(listen_fd)) {
    }
    return G_SOURCE_CONTINUE;
}

// Sessions without a request or RTCP end; connections without a complete request go, so that
// idle ones cannot keep new clients out, except one that owns a playing session (players
// leave it idle for minutes, and it lives as long as the session).
gboolean on_tick(gpointer)
{
    int64_t now = now_ms();
    for (Session& s : g_sessions)
        if (s.used && now - s.last_ms > static_cast<int64_t>(g_opt.timeout_s) * 1000)
            end_session(s, "timed out");
    for (Client& c : g_clients)
        if (c.used && !c.closing && now - c.last_request_ms > static_cast<int64_t>(g_opt.idle_s) * 1000 &&
            !owns_playing_session(c)) {
            say_limited(g_idle_said, "%s: connection closed: no complete request for %d s\n", c.peer, g_opt.idle_s);
            close_client(&c);
        }
    kick_command_slot(); // a segment that was missing may be there now
    return G_SOURCE_CONTINUE;
}

// ---- start-up ----

void read_sdp_line()
{
    // Anyone may have put something at this name in /tmp: a FIFO there must not hold the
    // server up before it listens, so the file is opened without waiting and read only when
    // it is a regular file.
    int fd = open(kSdpLinePath, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        say("no %s: nothing to announce until the next start\n", kSdpLinePath);
        return;
    }
    struct stat st {};
    FILE* f = nullptr;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !(f = fdopen(fd, "r"))) {
        close(fd);
        say("%s is no regular file: nothing to announce until the next start\n", kSdpLinePath);
        return;
    }
    char line[sizeof g_rtpmap + 2] = {};
    bool got = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    line[strcspn(line, "\r\n")] = 0;
    // Only a payload-98 rtpmap of printable text goes into the description.
    bool ok = got && strncmp(line, "a=rtpmap:98 ", 12) == 0 && strlen(line) < sizeof g_rtpmap;
    for (const char* p = line; ok && *p; ++p)
        ok = *p >= 0x20 && *p < 0x7f;
    if (!ok) {
        say("%s holds no rtpmap line for payload type 98: nothing to announce\n", kSdpLinePath);
        return;
    }
    snprintf(g_rtpmap, sizeof g_rtpmap, "%s", line);
    say("announcing %s\n", g_rtpmap);
}

int open_socket(int type, int port)
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    if (type == SOCK_STREAM)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (type == SOCK_STREAM && listen(fd, 128) != 0)) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// An even/odd UDP pair for the server_port of the transport: clients send their RTCP (and
// some a first packet to open their firewall) there.
bool open_server_ports(int fds[2])
{
    for (int port = 6970; port < 7970; port += 2) {
        fds[0] = open_socket(SOCK_DGRAM, port);
        if (fds[0] < 0)
            continue;
        fds[1] = open_socket(SOCK_DGRAM, port + 1);
        if (fds[1] >= 0) {
            g_server_ports[0] = port;
            g_server_ports[1] = port + 1;
            return true;
        }
        close(fds[0]);
    }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    bool second = strcmp(g_prog, "streamhostM") == 0;
    g_opt.port = second ? 8555 : 8554;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (!strcmp(a, "--help") || !strcmp(a, "-h")) {
            usage(stdout);
            return 0;
        }
        if (i + 1 >= argc)
            die("%s needs a value or is unknown (see --help)", a);
        const char* v = argv[++i];
        if (!strcmp(a, "--port")) {
            long port = parse_long(v);
            if (port < 1 || port > 65535)
                die("bad port %s", v);
            g_opt.port = static_cast<int>(port);
        } else if (!strcmp(a, "--timeout")) {
            long t = parse_long(v);
            if (t < 1 || t > 86400)
                die("bad timeout %s", v);
            g_opt.timeout_s = static_cast<int>(t);
        } else if (!strcmp(a, "--ack-timeout")) {
            long t = parse_long(v);
            if (t < 1 || t > 60000)
                die("bad acknowledgement timeout %s", v);
            g_opt.ack_ms = static_cast<int>(t);
        } else if (!strcmp(a, "--idle-timeout")) {
            long t = parse_long(v);
            if (t < 1 || t > 86400)
                die("bad idle timeout %s", v);
            g_opt.idle_s = static_cast<int>(t);
        } else if (!strcmp(a, "--peer-clients")) {
            long n = parse_long(v);
            if (n < 1 || n > kMaxClients)
                die("--peer-clients takes 1 to %d: %s", kMaxClients, v);
            g_opt.peer_clients = static_cast<int>(n);
        } else if (!strcmp(a, "--peer-sessions")) {
            long n = parse_long(v);
            if (n < 1 || n > kMaxSessions)
                die("--peer-sessions takes 1 to %d: %s", kMaxSessions, v);
            g_opt.peer_sessions = static_cast<int>(n);
        } else if (!strcmp(a, "--order")) {
            bool big = !strcmp(v, "big");
            if (!big && strcmp(v, "little") != 0)
                die("--order takes big or little: %s", v);
            g_opt.order = big == (std::endian::native == std::endian::big) ? SegmentOrder::Native : SegmentOrder::Swapped;
        } else {
            die("unknown option %s (see --help)", a);
        }
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    g_started = static_cast<int64_t>(time(nullptr));

    read_sdp_line();
    // A server started while an earlier one still holds the port waits for it to go.
    int listen_fd;
    bool told = false;
    while ((listen_fd = open_socket(SOCK_STREAM, g_opt.port)) < 0) {
        if (errno != EADDRINUSE) {
            fail_errno("cannot listen on TCP port %d", g_opt.port);
        }
        if (!told)
            say("TCP port %d is in use; trying again every second\n", g_opt.port);
        told = true;
        sleep(1);
    }
    int udp[2];
    if (!open_server_ports(udp))
        fail("no free UDP port pair for RTP and RTCP");
    say("serving rtsp://0.0.0.0:%d%s (server ports %d-%d, session timeout %d s, idle connections closed after %d s)\n",
        g_opt.port, kPath, g_server_ports[0], g_server_ports[1], g_opt.timeout_s, g_opt.idle_s);
    // Rows left by clients of an earlier run, before a kill, would be sent to for ever.
    queue_command(CMD_REMOVE_RTSP, nullptr);
    kick_command_slot();

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_unix_fd_add(listen_fd, G_IO_IN, on_accept, nullptr);
    g_unix_fd_add(udp[0], G_IO_IN, on_udp, nullptr);
    g_unix_fd_add(udp[1], G_IO_IN, on_udp, nullptr);
    g_timeout_add_seconds(1, on_tick, nullptr);
    g_main_loop_run(loop);
    return 0;
}
