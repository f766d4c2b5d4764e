// The RTSP server stand-in's sessions, each with its place among aucast's receivers.
#pragma once

#include "rtsp_clients.h"

#include <netinet/in.h>

#include <cstdint>
#include <span>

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

// Has the command queue tell the sessions what became of their adds.
void sessions_start();

std::span<Session> sessions();
Session* find_session(const char* id);
int rows_held();

void set_owner(Session& s, const Client* c);
// Posts the session's add; its PLAY (cseq, on c) is answered once aucast has taken it.
// False when the command queue has no room for the add and its later removal.
bool start_playing(Session& s, Client* c, const char* cseq);
// The session gives its row up; a PLAY still waiting for it is answered play_answer.
void give_up_row(Session& s, GstRTSPStatusCode play_answer);
void end_session(Session& s, const char* why);

// RTCP receiver reports from a client keep its session alive, as keep-alive requests do.
gboolean on_udp(gint fd, GIOCondition, gpointer);
// Once a second: sessions and connections that have gone quiet end.
gboolean on_tick(gpointer);
