// Start-up and main loop of the audio streaming service.
#include "service.h"

#include "dbg.h"
#include "format_monitor.h"
#include "intake.h"
#include "receiver_table.h"
#include "rtcp.h"
#include "rtp_clock.h"
#include "rtp_sender.h"
#include "status.h"
#include "ts_sender.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/select.h>
#include <sys/socket.h>

int g_force_check = 0;

namespace {

// The audio format in force, rebuilt by the format monitor.
AudioFormat g_audio_format{};
// Sending socket of the transport stream, 0 when there is none; command 5 reopens it.
int g_ts_sock = 0;

// Zeroed slack behind each frame keeps the conversion's reads past an odd end in our memory.
constexpr int kSlack = 16;
uint8_t g_rx_buf[kFrameMax + kSlack];
uint8_t g_pcm_buf[kRtpHeadroom + kFrameMax + kSlack];

// Which delivery timers run at all under these settings, whatever their time.
struct TimerGates {
    bool rtcp;
    bool ts_tables;
};

TimerGates timer_gates(const DeliverySettings& ds, bool have_ts_sock)
{
    bool audio_on = ds.channel_mode != CHANNEL_MODE_OFF;
    // Table gate 0 lets the tables stop only together with the audio.
    return {ds.delivery_mode == DELIVERY_RTP && ds.rtcp_gate != 0 && audio_on,
            have_ts_sock && ds.delivery_mode == DELIVERY_TS && !(ds.table_gate == 0 && !audio_on)};
}

// Microseconds until timer_due turns true; 0 when it is already.
int64_t until_due(int64_t now, int64_t last, uint64_t threshold)
{
    uint64_t elapsed = static_cast<uint64_t>(now - last);
    return elapsed > threshold ? 0 : static_cast<int64_t>(threshold + 1 - elapsed);
}

// Receives the waiting frame, converts it and sends it over RTP; a frame for the transport
// stream is left in ts_pcm for the pass's one call. False when nothing was received: the
// pass then serves no timers.
bool take_frame(int intake_sock, int64_t now, const DeliverySettings& ds, const uint8_t*& ts_pcm, int& ts_pcm_len)
{
    ssize_t n = recv(intake_sock, g_rx_buf, kFrameMax, 0);
    // An empty datagram is a frame too short, not a failed receive: errno holds nothing of
    // it, and the timers due in this pass must still be served.
    if (n < 0) {
        if (errno != EINTR && errno != EAGAIN) {
            dbg_printf("[DBG] %s:%d ", "main", 1312);
            dbg_perror("recv");
        }
        return false;
    }
    // A shorter frame than the last leaves old bytes behind it; the conversion reads up to 3
    // of them (odd length, the last SPDIF word) and must see zeros.
    memset(g_rx_buf + n, 0, 4);
    uint8_t* pcm = g_pcm_buf + kRtpHeadroom;
    int pcm_len = 0;
    int converted = convert_audio_frame(g_rx_buf, static_cast<int>(n), pcm, &pcm_len, g_audio_format);
    status_frame_received(now, converted != 0);
    if (!converted)
        return true;
    // The converted frame is pcm[0 .. pcm_len), with kRtpHeadroom writable bytes in front of
    // it for the RTP header.
    if (ds.delivery_mode == DELIVERY_RTP)
        send_rtp_frame(pcm, pcm_len, shm_load(g_cfg->mtu), g_audio_format);
    // Without a socket the transport stream's frame is dropped; its timers are off as well.
    if (ds.delivery_mode == DELIVERY_TS && g_ts_sock != 0) {
        ts_pcm = pcm;
        ts_pcm_len = pcm_len;
    }
    return true;
}

} // namespace

// A 32-bit time_t ends in 2038; the unit's C library is built for the 64-bit one.
static_assert(sizeof(time_t) == 8);

int64_t now_usec() { return service_time_usec(); }

int64_t timer_horizon(int64_t now, int64_t last_frame)
{
    int64_t gap = now - last_frame;
    return gap > 0 && gap <= kFrameGapMaxUs ? gap : 0;
}

DeliverySettings read_delivery_settings(const SharedConfig& cfg)
{
    if (shm_load(cfg.fixed_format) == 0)
        return {shm_load(cfg.delivery_mode), shm_load(cfg.rtcp_enable), shm_load(cfg.channel_mode),
                shm_load(cfg.ts_table_gate)};
    return {shm_load(cfg.fixed_delivery_mode), shm_load(cfg.fixed_rtcp_enable), CHANNEL_MODE_STEREO, 1};
}

DueTimers timers_due(const DeliverySettings& ds, bool have_ts_sock, int64_t now, const LoopTimers& t)
{
    TimerGates g = timer_gates(ds, have_ts_sock);
    return {
        g.rtcp && timer_due(now, t.last_rtcp, kRtcpUs),
        g.ts_tables && timer_due(now, t.last_psi, kPsiUs),
        g.ts_tables && timer_due(now, t.last_pcr, kPcrUs),
    };
}

int64_t loop_wait_usec(const DeliverySettings& ds, bool have_ts_sock, int64_t now, const LoopTimers& t)
{
    TimerGates g = timer_gates(ds, have_ts_sock);
    int64_t wait = std::min(kLoopWaitUs, until_due(now, t.last_check, kFormatCheckUs));
    if (g.rtcp)
        wait = std::min(wait, until_due(now, t.last_rtcp, kRtcpUs));
    if (g.ts_tables)
        wait = std::min({wait, until_due(now, t.last_psi, kPsiUs), until_due(now, t.last_pcr, kPcrUs)});
    return wait;
}

void serve_command_slot(SharedConfig& cfg)
{
    // Acquire: the unit's PowerPC may otherwise satisfy the reads of the code, address and
    // ports below before this one and act on the previous command's arguments. The control
    // application must store them before the flag with release ordering for this to hold.
    if (shm_load_acquire(cfg.cmd_flag) != 1)
        return;
    switch (shm_load(cfg.cmd_code)) {
    case CMD_ADD_DECODER: {
        char tag[kCmdTagRoom + 1];
        copy_cmd_tag(cfg, tag);
        add_decoder(cfg.cmd_addr, shm_load(cfg.cmd_rtp_port), shm_load(cfg.cmd_rtcp_port), tag);
        break;
    }
    case CMD_DEL_DECODER:
        del_decoder(cfg.cmd_addr, shm_load(cfg.cmd_rtp_port));
        break;
    case CMD_REMOVE_RTSP:
        remove_rtsp_receivers();
        break;
    case CMD_CHECK_FORMAT:
        g_force_check = 1;
        break;
    case CMD_REMAKE_TS_SOCK:
        if (shm_load(cfg.fixed_format) == 0)
            remake_ts_sock(g_ts_sock);
        break;
    default:
        break;
    }
    shm_store_release(cfg.cmd_flag, 0);
}

void open_ts_sock_at_start()
{
    g_ts_sock = 0;
    if (shm_load(g_cfg->fixed_format) == 0)
        remake_ts_sock(g_ts_sock);
}

void run_main_loop(int intake_sock)
{
    LoopTimers t;
    status_setup(now_usec());
    for (;;) {
        serve_command_slot(*g_cfg);

        // An idle loop keeps its timers too: the wait ends when the next one comes due.
        int64_t wait = loop_wait_usec(read_delivery_settings(*g_cfg), g_ts_sock != 0, now_usec(), t);
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(intake_sock, &rd);
        timeval tv{0, static_cast<suseconds_t>(wait)};
        int ready = select(intake_sock + 1, &rd, nullptr, nullptr, &tv);
        if (ready < 0) {
            if (errno != EINTR)
                dbg_printf("%s:%d Error %d:%s\n\r", "main", 1197, errno, strerror(errno));
            continue;
        }

        int64_t now = now_usec();
        DeliverySettings ds = read_delivery_settings(*g_cfg);
        bool frame = ready > 0 && FD_ISSET(intake_sock, &rd);
        int64_t serve_until = now;
        if (frame) {
            serve_until += timer_horizon(now, t.last_frame);
            t.last_frame = now;
        }
        DueTimers due = timers_due(ds, g_ts_sock != 0, serve_until, t);

        if (g_force_check || timer_due(serve_until, t.last_check, kFormatCheckUs)) {
            g_force_check = 0;
            check_audio_format(g_audio_format);
            t.last_check = now;
        }

        const uint8_t* ts_pcm = nullptr;
        int ts_pcm_len = 0;
        if (!frame || take_frame(intake_sock, now, ds, ts_pcm, ts_pcm_len)) {
            // The frame, the tables and the clock reference of a pass leave in one call.
            if (ts_pcm || due.psi || due.pcr)
                send_ts_pass(g_ts_sock, now, g_audio_format, ts_pcm, ts_pcm_len, due.psi, due.pcr);
            if (due.psi)
                t.last_psi = now;
            if (due.pcr)
                t.last_pcr = now;
            if (due.rtcp) {
                rtcp_timer_tick();
                t.last_rtcp = now;
            }
        }
        // Last in the pass: the status file's rewrite must not hold up the frame.
        status_tick(now, ds);
    }
}
