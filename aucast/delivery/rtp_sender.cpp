// RTP audio packets to every sending receiver of the table, header written in place.
#include "rtp_sender.h"

#include "byte_io.h"
#include "dbg.h"
#include "receiver_table.h"
#include "rtcp.h"
#include "udp_train.h"

#include <cerrno>
#include <climits>
#include <sys/socket.h>
#include <sys/uio.h>

namespace {

constexpr uint32_t kRetryEvery = 10;

// Frames of more payloads than this (only with a very small mtu) go packet by packet.
constexpr int kMaxTrainPayloads = 256;

// One frame's payloads as trains: each payload's header with the fields common to all
// receivers written once, a receiver's seq and ssrc written over them just before its send.
struct FrameTrains {
    uint8_t* pcm;
    int length;
    int limit;
    int payloads;
    uint32_t stamps[kMaxTrainPayloads];
    uint8_t headers[kMaxTrainPayloads][kRtpHeaderSize];
};
FrameTrains g_frame;

// One packet from its header and payload, the pair at iov.
ssize_t sendmsg_packet(int sock, const iovec* iov)
{
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(iov);
    msg.msg_iovlen = 2;
    return sendmsg(sock, &msg, MSG_DONTWAIT);
}

// A send to the row that failed: every attempt, train or packet, is counted for the status
// and reported. A receiver's host refuses them at will, so the report has a repeat limit.
void report_failed_send(ReceiverEntry& r)
{
    ++r.send_failures;
    r.last_errno = errno;
    static DbgRepeat repeat;
    if (!dbg_repeat_ok(repeat))
        return;
    dbg_printf("[DBG] %s:%d ", "send_audio_RTP", 464);
    dbg_perror("send");
}

// After a send to the row failed. ECONNREFUSED only says that an ICMP port-unreachable came
// back on the connected socket, which any host can forge as easily as a gone receiver sends
// it: it costs the one packet and starts no skipping. Other errors start the rule that leaves
// the row out of most packets.
void note_failed_send(ReceiverEntry& r)
{
    if (errno != ECONNREFUSED)
        r.send_failed = 1;
    report_failed_send(r);
}

// The RTP time of a packet of `samples` samples on the stream's timeline (rtp_stamp_next).
// The fields of the header that every receiver shares go into header.
uint32_t stamp_packet(uint8_t* header, uint32_t samples)
{
    uint32_t timestamp = rtp_stamp_next(samples);
    uint8_t* p = header;
    put_u8(p, 0x80);
    put_u8(p, kRtpPayloadType);
    p += 2;
    put_be32(p, timestamp);
    return timestamp;
}

// Whether the row is left out of this packet: a row whose last send failed is offered only
// every kRetryEvery-th packet, and rows without an RTP socket never are.
bool leaves_out(ReceiverEntry& r)
{
    if (r.send_failed == 1 && ++r.skip_count % kRetryEvery != 0)
        return true;
    return r.rtp_socket <= 0;
}

int payload_size(int k)
{
    return k == g_frame.payloads - 1 ? g_frame.length - k * g_frame.limit : g_frame.limit;
}

// Writes the row's fields into payload k's header; the header and the payload into iov.
// Out of line: inlined into the loop over a train, it gets vectorised for a few headers at
// a cost above the work.
[[gnu::noinline]] void gather(const ReceiverEntry& r, uint16_t seq, int k, iovec* iov)
{
    uint8_t* p = g_frame.headers[k] + 2;
    put_be16(p, seq);
    p = g_frame.headers[k] + 8;
    put_be32(p, r.ssrc);
    iov[0] = {g_frame.headers[k], kRtpHeaderSize};
    iov[1] = {g_frame.pcm + k * g_frame.limit, static_cast<size_t>(payload_size(k))};
}

// The counts of one packet sent to the row: the status file's, then the sender reports'.
void count_sent(int row, uint32_t bytes, uint32_t timestamp)
{
    ReceiverEntry& r = g_receivers[row];
    r.send_failed = 0;
    ++r.sent_packets;
    r.sent_octets += bytes;
    rtcp_after_rtp(row, bytes, timestamp);
}

void account_sent(int row, int k)
{
    count_sent(row, static_cast<uint32_t>(payload_size(k) + kRtpHeaderSize), g_frame.stamps[k]);
}

// Offers payloads k .. k+n-1 to the row, whose turn it is for payload k. Returns how many
// payloads were dealt with: all n when they went out, up to and including the first that
// failed otherwise. A train counts as one packet when refused: the attempt that sending
// packet by packet would have made, which marks the row and leaves the rest of the frame
// to the skip rule (unless the refusal was an ICMP port-unreachable: then the rest follows).
int offer_payloads(int row, int k, int n)
{
    ReceiverEntry& r = g_receivers[row];
    iovec iov[2 * kTrainMaxSegments];
    if (n > 1 && udp_trains_on()) {
        for (int j = 0; j < n; ++j)
            gather(r, static_cast<uint16_t>(r.seq + j), k + j, &iov[2 * j]);
        uint16_t segment = static_cast<uint16_t>(g_frame.limit + kRtpHeaderSize);
        if (send_udp_train(r.rtp_socket, iov, 2 * n, segment) >= 0) {
            r.seq = static_cast<uint16_t>(r.seq + n);
            for (int j = 0; j < n; ++j)
                account_sent(row, k + j);
            return n;
        }
        // Without support (now off for good) or too long a train for the path, the same
        // packets go one by one below; neither is the receiver's fault.
        int err = errno;
        if (!udp_train_unsupported(err) && err != EMSGSIZE) {
            r.seq++;
            errno = err;
            note_failed_send(r);
            return 1;
        }
    }
    for (int j = 0; j < n; ++j) {
        gather(r, r.seq++, k + j, iov);
        if (sendmsg_packet(r.rtp_socket, iov) < 0) {
            note_failed_send(r);
            return j + 1;
        }
        account_sent(row, k + j);
    }
    return n;
}

// The frame's payloads to every row: the same datagrams, sequence numbers, skips and RTCP
// counts as payload by payload through send_audio_RTP, but each row's run of payloads in
// one call.
void send_frame_trains(int frame_size)
{
    for (int k = 0; k < g_frame.payloads; ++k) {
        uint32_t samples = static_cast<uint32_t>(payload_size(k) / frame_size);
        g_frame.stamps[k] = stamp_packet(g_frame.headers[k], samples);
    }
    int per_train = train_segments(static_cast<size_t>(g_frame.limit) + kRtpHeaderSize);
    for (int i = 0; i < kMaxReceivers; ++i) {
        ReceiverEntry& r = g_receivers[i];
        for (int k = 0; k < g_frame.payloads;) {
            if (leaves_out(r)) {
                ++k;
                continue;
            }
            int left = g_frame.payloads - k;
            k += offer_payloads(i, k, left < per_train ? left : per_train);
        }
    }
}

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
    uint32_t timestamp = stamp_packet(packet, static_cast<uint32_t>(length / frame_size));
    for (int i = 0; i < kMaxReceivers; ++i) {
        ReceiverEntry& r = g_receivers[i];
        if (leaves_out(r))
            continue;
        uint8_t* p = packet + 2;
        put_be16(p, r.seq++);
        p = packet + 8;
        put_be32(p, r.ssrc);
        size_t size = static_cast<size_t>(length) + kRtpHeaderSize;
        if (send(r.rtp_socket, packet, size, MSG_DONTWAIT) < 0)
            note_failed_send(r);
        else
            count_sent(i, static_cast<uint32_t>(size), timestamp);
    }
}

void send_rtp_frame(uint8_t* pcm, int length, int32_t mtu, const AudioFormat& format)
{
    // A limit of 0 or less sends the frame whole (a limit of 0 would never advance).
    int32_t signed_limit = rtp_payload_limit(mtu);
    uint32_t limit = signed_limit > 0 ? static_cast<uint32_t>(signed_limit) : UINT32_MAX;
    int frame_size = format.channels * (format.bits / 8);
    if (g_receiver_count == 0)
        return;
    int64_t payloads = signed_limit > 0 ? (static_cast<int64_t>(length) + limit - 1) / limit : 1;
    if (payloads > 1 && payloads <= kMaxTrainPayloads && udp_trains_on()) {
        g_frame.pcm = pcm;
        g_frame.length = length;
        g_frame.limit = static_cast<int>(limit);
        g_frame.payloads = static_cast<int>(payloads);
        send_frame_trains(frame_size);
        return;
    }
    for (int offset = 0; offset < length;) {
        uint32_t left = static_cast<uint32_t>(length - offset);
        int n = static_cast<int>(left <= limit ? left : limit);
        send_audio_RTP(pcm + offset - kRtpHeaderSize, n, frame_size);
        offset += n;
    }
}
