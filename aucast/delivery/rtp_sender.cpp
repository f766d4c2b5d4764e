// RTP audio packets to every sending receiver of the table, header written in place.
#include "rtp_sender.h"

#include "byte_io.h"
#include "dbg.h"
#include "receiver_table.h"
#include "rtcp.h"

#include <climits>
#include <sys/socket.h>

namespace {

// RTP time just after the last sample sent: packets never start before it.
uint64_t g_next_timestamp = 0;

constexpr uint32_t kRetryEvery = 10;

} // namespace

int32_t rtp_payload_limit(int32_t mtu)
{
    // The setting comes from outside: near the bottom of the range the subtraction would
    // overflow; every limit at or below zero means the same (one payload).
    int64_t limit = static_cast<int64_t>(mtu) / 4 * 4 - kRtpMtuOverhead;
    return limit < INT32_MIN ? INT32_MIN : static_cast<int32_t>(limit);
}

void send_audio_RTP(uint8_t* packet, int length, int frame_size)
{
    if (g_receiver_count == 0)
        return;
    uint32_t samples = static_cast<uint32_t>(length / frame_size);
    uint64_t t;
    rtp_clock_now(rtp_clock_rate(), &t);
    if (g_next_timestamp > t)
        t = g_next_timestamp;
    g_next_timestamp = t + samples;
    uint32_t timestamp = static_cast<uint32_t>(t);

    uint8_t* p = packet;
    put_u8(p, 0x80);
    put_u8(p, kRtpPayloadType);
    p += 2;
    put_be32(p, timestamp);

    for (int i = 0; i < kMaxReceivers; ++i) {
        ReceiverEntry& r = g_receivers[i];
        if (r.send_failed == 1 && ++r.skip_count % kRetryEvery != 0)
            continue;
        if (r.rtp_socket <= 0)
            continue;
        p = packet + 2;
        put_be16(p, r.seq++);
        p = packet + 8;
        put_be32(p, r.ssrc);
        size_t size = static_cast<size_t>(length) + kRtpHeaderSize;
        if (send(r.rtp_socket, packet, size, MSG_DONTWAIT) < 0) {
            r.send_failed = 1;
            dbg_printf("[DBG] %s:%d ", "send_audio_RTP", 464);
            dbg_perror("send");
        } else {
            r.send_failed = 0;
            rtcp_after_rtp(i, static_cast<uint32_t>(size), timestamp);
        }
    }
}

void send_rtp_frame(uint8_t* pcm, int length, int32_t mtu, const AudioFormat& format)
{
    // A limit of 0 or less sends the frame whole (a limit of 0 would never advance).
    int32_t signed_limit = rtp_payload_limit(mtu);
    uint32_t limit = signed_limit > 0 ? static_cast<uint32_t>(signed_limit) : UINT32_MAX;
    int frame_size = format.channels * (format.bits / 8);
    for (int offset = 0; offset < length;) {
        uint32_t left = static_cast<uint32_t>(length - offset);
        int n = static_cast<int>(left <= limit ? left : limit);
        send_audio_RTP(pcm + offset - kRtpHeaderSize, n, frame_size);
        offset += n;
    }
}
