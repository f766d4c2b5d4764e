// Delivery of the transport stream in plain UDP datagrams to one unicast or multicast peer.
#pragma once

#include "audio_format.h"

#include <cstdint>
#include <sys/types.h>

inline constexpr uint16_t kTsDestPort = 1234;
inline constexpr int kTsMaxPacketsPerDatagram = 8;
// IP and UDP headers: what of the mtu setting is left for packets.
inline constexpr int kTsDatagramOverhead = 28;

// What went out on the transport stream's socket since start-up, for the status file: TS
// packets (tables, clock references and audio) and the datagrams that carried them.
struct TsCounters {
    uint64_t packets;
    uint64_t datagrams;
    uint32_t send_failures;
};
const TsCounters& ts_counters();
// The destination address of the TS socket, empty while there is none.
const char* ts_destination();

// Closes the TS socket (0 = none) and opens it anew to the configured destination.
void remake_ts_sock(int& ts_sock);
ssize_t send_PAT_PMT(int ts_sock);
ssize_t send_PCR(int ts_sock, uint64_t pcr);
// total when all was sent, else the negative result of the failed send.
ssize_t send_audio_TS(int ts_sock, const uint8_t* packets, uint16_t total);

// What one pass of the loop sends, in one call: the packets of its converted frame (pcm null
// for a pass without one; only 16-bit linear PCM at 48 kHz goes into the stream, other
// frames are dropped), then the tables and the clock reference when due, stamped with the
// loop's time. The datagrams are those of send_audio_TS, send_PAT_PMT and send_PCR, in that
// order; a failed one drops the rest of the frame, not what follows it.
void send_ts_pass(int ts_sock, int64_t now_us, const AudioFormat& fmt, const uint8_t* pcm, int len, bool tables,
                  bool pcr);

// Packets per audio datagram for an mtu setting: 1 to 8.
int ts_packets_per_datagram(int32_t mtu);
// The 90 kHz stream clock for a wall-clock time in microseconds, modulo 2^33.
uint64_t ts_clock_90k(int64_t now_us);
