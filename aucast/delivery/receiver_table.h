// The table of up to 32 RTP receivers and the segment's commands that fill and empty it.
#pragma once

#include <cstdint>

inline constexpr int kMaxReceivers = 32;
inline constexpr int kAddrTextMax = 15;
// The longest tag a row keeps: the command slot's tag room.
inline constexpr int kReceiverTagMax = 16;

enum ReceiverKind : int { RECEIVER_OTHER = 0, RECEIVER_RTSP = 1, RECEIVER_TS = 2 };

// One receiver; a row whose address starts with NUL is free. A used row has both sockets
// (a sending receiver) or neither (receive-only, socket -1).
struct ReceiverEntry {
    char address[kAddrTextMax + 1];
    uint16_t rtp_port;
    uint16_t rtcp_port;
    int rtp_socket;
    int rtcp_socket;
    int kind;
    int send_failed;
    uint32_t skip_count;
    uint32_t packet_count;
    uint32_t octet_count;
    uint32_t ssrc;
    uint16_t seq;
    uint32_t rtcp_ticks;
    // For the status file: the command's tag, and what was sent to the receiver since it
    // was added (the sender report's counts above are 32 bits and wrap).
    char tag[kReceiverTagMax + 1];
    uint64_t sent_packets;
    uint64_t sent_octets;
    uint32_t send_failures;
    int last_errno; // of the last failed send, 0 while none failed
};

// Owned by receiver_table.cpp, which alone adds and removes rows; the RTP sender and the
// RTCP reports update the counters of a row.
extern ReceiverEntry g_receivers[kMaxReceivers];
extern int g_receiver_count;
extern uint32_t g_ssrc_base;

// The three seed bytes of the segment, most significant first, with 0x80 in the low byte.
uint32_t ssrc_base_from_seed(const uint8_t seed[3]);

// Empties the table and takes the SSRC base from the attached segment.
void init_receiver_table();
void clear_receiver(int i);
int find_receiver(const char* address, uint16_t rtp_port);
// tag: the command's tag, kept for the status file (nullptr for none).
int Add_ARClist(const char* address, uint16_t rtp_port, uint16_t rtcp_port, const char* tag,
                int kind, int receive_only);
int Remove_ARClist(const char* address, uint16_t rtp_port);
void dump_receivers();

// Commands 1, 2 and 3 of the segment's command slot. The address is read as at most 15 characters.
void add_decoder(const char* address, uint16_t rtp_port, uint16_t rtcp_port, const char* tag);
void del_decoder(const char* address, uint16_t rtp_port);
void remove_rtsp_receivers();
