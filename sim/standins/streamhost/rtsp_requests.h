// The RTSP server stand-in's protocol: requests read, checked and answered.
#pragma once

#include "rtsp_clients.h"

#include <cstdint>

// What the server offers, set at start before the loop runs.
struct Offer {
    char rtpmap[128]; // the SDP's rtpmap line; empty: nothing to announce
    int64_t started; // the description's session version
    int server_ports[2]; // RTP and RTCP ports offered to clients; RTCP from them keeps sessions alive
};

extern Offer g_offer;

void handle_request(Client* c, GstRTSPMessage* req);
