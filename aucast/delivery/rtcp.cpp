// RTCP sender reports (SR and SDES with a CNAME) on each receiver's RTCP socket.
#include "rtcp.h"

#include "byte_io.h"
#include "dbg.h"
#include "receiver_table.h"
#include "rtp_clock.h"

#include <sys/socket.h>
#include <sys/time.h>

namespace {

constexpr char kCname[] = "kelo_audio";
constexpr int kCnameLen = sizeof kCname - 1;
constexpr int kSrSize = 28;
// SSRC, item type, item length, text, end of items; padded to whole words.
constexpr int kSdesSize = (4 + 4 + 1 + 1 + kCnameLen + 1 + 3) / 4 * 4;
static_assert(kSrSize + kSdesSize == kRtcpCompoundSize);

constexpr uint8_t kRtcpSr = 200;
constexpr uint8_t kRtcpSdes = 202;
constexpr uint8_t kSdesCname = 1;
constexpr uint32_t kNtpEpochOffset = 2208988800u;
constexpr double kUsecFactor = 15625.0;
constexpr double kFracFactor = 67108864.0;
// Reports follow a packet after this many ticks, and come from the timer after one more.
constexpr uint32_t kTicksBeforePacketReport = 2;
constexpr uint32_t kTicksBeforeTimerReport = 3;

} // namespace

int build_rtcp_sr(uint8_t* out, uint32_t ssrc, int64_t sec, int64_t usec, uint32_t rtp_time,
                  uint32_t packet_count, uint32_t octet_count)
{
    uint32_t ntp_sec = static_cast<uint32_t>(sec + kNtpEpochOffset);
    // 2^32 / 10^6 written as 2^26 / 15625 (10^6 = 2^6 * 15625): the same fraction, with
    // both constants exact in a double. Rounded to the nearest unit.
    uint32_t ntp_frac = static_cast<uint32_t>(static_cast<double>(usec) / kUsecFactor * kFracFactor + 0.5);

    uint8_t* p = out;
    put_u8(p, 0x80);
    put_u8(p, kRtcpSr);
    put_be16(p, kSrSize / 4 - 1);
    put_be32(p, ssrc);
    put_be32(p, ntp_sec);
    put_be32(p, ntp_frac);
    put_be32(p, rtp_time);
    put_be32(p, packet_count);
    put_be32(p, octet_count);

    put_u8(p, 0x81);
    put_u8(p, kRtcpSdes);
    put_be16(p, kSdesSize / 4 - 1);
    put_be32(p, ssrc);
    put_u8(p, kSdesCname);
    put_u8(p, kCnameLen);
    for (int i = 0; i < kCnameLen; ++i)
        put_u8(p, static_cast<uint8_t>(kCname[i]));
    while (p < out + kRtcpCompoundSize)
        put_u8(p, 0);
    return kRtcpCompoundSize;
}

int send_audio_RTCP_SR(int row, uint32_t rtp_time)
{
    ReceiverEntry& r = g_receivers[row];
    timeval tv;
    gettimeofday(&tv, nullptr);
    uint8_t pkt[kRtcpCompoundSize];
    build_rtcp_sr(pkt, r.ssrc, tv.tv_sec, tv.tv_usec, rtp_time, r.packet_count, r.octet_count);
    int rc = static_cast<int>(send(r.rtcp_socket, pkt, sizeof pkt, MSG_DONTWAIT));
    static DbgRepeat repeat; // a receiver's host refuses reports at will
    if (rc < 0) {
        if (dbg_repeat_ok(repeat)) {
            dbg_printf("[DBG] %s:%d ", "send_audio_RTCP_SR", 1440);
            dbg_perror("send");
        }
    } else {
        r.rtcp_ticks = 0;
    }
    return rc;
}

void rtcp_after_rtp(int row, uint32_t bytes, uint32_t rtp_time)
{
    ReceiverEntry& r = g_receivers[row];
    if (r.rtcp_socket < 0)
        return;
    if (r.packet_count == 0 || r.rtcp_ticks > kTicksBeforePacketReport) {
        send_audio_RTCP_SR(row, rtp_time);
        // A receiver may miss the first report; a second one helps it sync at once.
        if (r.packet_count == 0)
            send_audio_RTCP_SR(row, rtp_time);
    }
    ++r.packet_count;
    r.octet_count += bytes;
}

void rtcp_timer_tick()
{
    uint32_t t = 0;
    for (int i = 0; i < kMaxReceivers; ++i) {
        ReceiverEntry& r = g_receivers[i];
        if (r.rtcp_socket <= 0)
            continue;
        if (++r.rtcp_ticks > kTicksBeforeTimerReport) {
            // The packets' timeline, not the plain clock: after a lower rate the two
            // differ for good.
            if (t == 0)
                t = rtp_stream_time();
            send_audio_RTCP_SR(i, t);
        }
    }
}
