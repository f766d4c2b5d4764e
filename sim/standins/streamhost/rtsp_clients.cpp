// The RTSP server stand-in's connections, read and written through GStreamer's RTSP library in
// one GLib main loop.
#include "rtsp_clients.h"

#include "cli.h"
#include "host.h"

#include <gio/gio.h>
#include <glib-unix.h>

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr unsigned kMaxBody = 4096;

struct Clients {
    std::array<Client, kMaxClients> table;
    uint64_t serial;
    RequestHandler handle;
    RepeatLimit refused_said{10, 10000, 0, 0, 0};
    RepeatLimit idle_said{10, 10000, 0, 0, 0};
};

Clients g_c;

gboolean free_client(gpointer data)
{
    auto* c = static_cast<Client*>(data);
    g_source_destroy(reinterpret_cast<GSource*>(c->watch));
    gst_rtsp_watch_unref(c->watch);
    gst_rtsp_connection_free(c->conn);
    *c = Client{};
    return G_SOURCE_REMOVE;
}

GstRTSPResult on_message(GstRTSPWatch*, GstRTSPMessage* msg, gpointer data)
{
    auto* c = static_cast<Client*>(data);
    if (c->closing)
        return GST_RTSP_OK;
    c->last_request_ms = now_ms();
    if (gst_rtsp_message_get_type(msg) == GST_RTSP_MESSAGE_REQUEST) {
        g_c.handle(c, msg);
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
    for (Client& slot : g_c.table) {
        if (!slot.used && !c)
            c = &slot;
        of_peer += slot.used && strcmp(slot.peer, peer_text) == 0;
    }
    if (!c || of_peer >= g_opt.peer_clients) {
        if (!c)
            say_limited(g_c.refused_said, "connection from %s refused: %d clients already\n", peer_text, kMaxClients);
        else
            say_limited(g_c.refused_said, "connection from %s refused: %d of its own already\n", peer_text, of_peer);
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
    c->serial = ++g_c.serial;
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

} // namespace

void listen_for_clients(int listen_fd, RequestHandler handle)
{
    g_c.handle = handle;
    g_unix_fd_add(listen_fd, G_IO_IN, on_accept, nullptr);
}

std::span<Client> clients()
{
    return g_c.table;
}

Client* client_still_there(int index, uint64_t serial)
{
    Client* c = &g_c.table[index];
    return c->used && !c->closing && c->serial == serial ? c : nullptr;
}

void close_client(Client* c)
{
    if (c->closing)
        return;
    c->closing = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, free_client, c, nullptr);
}

void close_idle_clients(int64_t now, bool (*keep)(const Client& c))
{
    for (Client& c : g_c.table)
        if (c.used && !c.closing && now - c.last_request_ms > static_cast<int64_t>(g_opt.idle_s) * 1000 && !keep(c)) {
            say_limited(g_c.idle_said, "%s: connection closed: no complete request for %d s\n", c.peer, g_opt.idle_s);
            close_client(&c);
        }
}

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

void add_session_header(GstRTSPMessage* resp, const char* session_id)
{
    char text[64];
    snprintf(text, sizeof text, "%s;timeout=%d", session_id, g_opt.timeout_s);
    add_header(resp, GST_RTSP_HDR_SESSION, text);
}

void reply_in_session(Client* c, const char* cseq, const char* session_id, const char* range)
{
    GstRTSPMessage resp{};
    gst_rtsp_message_init_response(&resp, GST_RTSP_STS_OK, nullptr, nullptr);
    add_session_header(&resp, session_id);
    if (range)
        add_header(&resp, GST_RTSP_HDR_RANGE, range);
    send_reply(c, GST_RTSP_STS_OK, cseq, &resp);
}
