// The RTSP server stand-in's connections: taking them, closing them, and the replies sent on them.
#pragma once

#include <gst/rtsp/rtsp.h>
#include <netinet/in.h>

#include <cstdint>
#include <span>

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

using RequestHandler = void (*)(Client* c, GstRTSPMessage* req);

// Takes the connections that come to listen_fd into the main loop; each request read on one
// goes to handle.
void listen_for_clients(int listen_fd, RequestHandler handle);

std::span<Client> clients();
// The connection at index that is still the one with serial, and not closing; else null.
Client* client_still_there(int index, uint64_t serial);

// The watch is let go once its callback has returned, before new connections are taken.
void close_client(Client* c);
// Closes the connections without a complete request for the idle time-out, so that idle ones
// cannot keep new clients out, except those for which keep is true.
void close_idle_clients(int64_t now, bool (*keep)(const Client& c));

void add_header(GstRTSPMessage* m, GstRTSPHeaderField field, const char* value);
void send_reply(Client* c, GstRTSPStatusCode code, const char* cseq, GstRTSPMessage* resp);
void reply_status(Client* c, GstRTSPStatusCode code, const char* cseq);
void add_session_header(GstRTSPMessage* resp, const char* session_id);
// An OK within a session, with a Range when range is given.
void reply_in_session(Client* c, const char* cseq, const char* session_id, const char* range);
