// The RTSP server stand-in's protocol: each request read, checked and answered, for the one
// stream it serves.
#include "rtsp_requests.h"

#include "command_queue.h"
#include "host.h"
#include "rtsp_sessions.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/random.h>

Offer g_offer;

namespace {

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
    if (!g_offer.rtpmap[0]) {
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
                       static_cast<long long>(g_offer.started), c->local, g_offer.rtpmap, kTrack);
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
    if (!g_offer.rtpmap[0]) {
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
    for (const Session& other : sessions())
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
        for (const Session& other : sessions())
            of_peer += other.used && strcmp(other.addr, c->peer) == 0;
        for (Session& free_slot : sessions())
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
    t->server_port = {g_offer.server_ports[0], g_offer.server_ports[1]};
    t->mode_play = TRUE;
    gchar* text = gst_rtsp_transport_as_text(t);
    gst_rtsp_transport_free(t);
    GstRTSPMessage resp{};
    gst_rtsp_message_init_response(&resp, GST_RTSP_STS_OK, nullptr, nullptr);
    add_header(&resp, GST_RTSP_HDR_TRANSPORT, text);
    g_free(text);
    add_session_header(&resp, s->id);
    send_reply(c, GST_RTSP_STS_OK, cseq, &resp);
}

constexpr const char* kMethods = "OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, GET_PARAMETER, TEARDOWN";

} // namespace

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
            reply_in_session(c, cseq, s->id, "npt=now-");
            return;
        }
        if (s->row == Row::Adding) {
            reply_status(c, GST_RTSP_STS_METHOD_NOT_VALID_IN_THIS_STATE, cseq); // the first PLAY is not answered yet
            return;
        }
        if (!start_playing(*s, c, cseq))
            reply_status(c, GST_RTSP_STS_SERVICE_UNAVAILABLE, cseq);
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
        reply_in_session(c, cseq, s->id, nullptr);
        return;
    case GST_RTSP_GET_PARAMETER:
        reply_in_session(c, cseq, s->id, nullptr);
        return;
    default: // TEARDOWN
        end_session(*s, "TEARDOWN");
        reply_status(c, GST_RTSP_STS_OK, cseq);
        return;
    }
}
