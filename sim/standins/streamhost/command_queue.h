// The commands that the RTSP server stand-in has for aucast, posted one at a time in the
// configuration segment's command slot without ever making the loop wait.
#pragma once

#include <netinet/in.h>

#include <cstdint>

// The PLAY that waits for an add: the connection to answer and the request's number.
struct PendingPlay {
    int client;
    uint64_t client_serial;
    char cseq[16];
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
    PendingPlay play;
};

// What becomes of an add that a session waits on, for the sessions to act on: acknowledged by
// aucast, or not in time (the session must then give its row up).
struct AddOutcomes {
    void (*acknowledged)(const Command& add);
    void (*overdue)(int session);
};

void command_queue_start(AddOutcomes outcomes);

// Attaches the configuration segment when it is not yet; false while it is missing.
bool segment_ready();

// Places left for new commands, beside those held for the removals of the rows held: a session
// with a row (or an add on its way) holds a place for its removal, so a removal always finds room.
int queue_room(int rows_held);

// A new command at the back of the queue, with a receiver's address and ports when addr is
// given; null when the queue is full.
Command* queue_command(int32_t code, const char* addr = nullptr, int rtp_port = 0, int rtcp_port = 0);

// What happened to the add that session waited on, once the session gives it up.
enum class AddFate { None, Dropped, Posted };

// Takes the session's add from it: an add never posted leaves the queue, one that is posted
// stays (aucast clears the flag only after carrying a command out, so taking it back could not
// tell whether it ran) without a session. The PLAY that waited on it goes to play.
AddFate queue_give_up_add(int session, PendingPlay* play);

// Looks at the command slot now and as often as a command waits.
void kick_command_slot();
