// Sends the tables, the clock reference and the audio packets of the transport stream.
#include "ts_sender.h"

#include "audio_format.h"
#include "dbg.h"
#include "packetizer.h"
#include "shared_config.h"
#include "udp_sock.h"
#include "udp_train.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

uint8_t g_psi_out[8192];
uint8_t g_ts_buf[kTsBufSize];
TsCounters g_ts_counters;
char g_ts_destination[sizeof(SharedConfig::ts_dest_addr)];

void count_sent(size_t bytes, uint64_t datagrams)
{
    g_ts_counters.packets += bytes / kTsPacketSize;
    g_ts_counters.datagrams += datagrams;
}

// The messages of one pass: the frame's train or each of its datagrams, the tables, the
// clock reference.
constexpr int kPassMaxMessages = kTsBufSize / kTsPacketSize + 2;
mmsghdr g_pass_msgs[kPassMaxMessages];
iovec g_pass_iov[kPassMaxMessages];
alignas(cmsghdr) uint8_t g_pass_control[kTrainControlSize];

int add_message(int n, const uint8_t* p, uint32_t len)
{
    g_pass_iov[n] = {const_cast<uint8_t*>(p), len};
    g_pass_msgs[n] = mmsghdr{};
    g_pass_msgs[n].msg_hdr.msg_iov = &g_pass_iov[n];
    g_pass_msgs[n].msg_hdr.msg_iovlen = 1;
    return n + 1;
}

ssize_t send_dgram(int sock, const uint8_t* p, size_t n)
{
    // A full send buffer drops the datagram rather than stall the loop.
    ssize_t r = send(sock, p, n, MSG_DONTWAIT);
    if (r < 0)
        ++g_ts_counters.send_failures;
    else
        count_sent(n, 1);
    return r;
}

} // namespace

const TsCounters& ts_counters() { return g_ts_counters; }

const char* ts_destination() { return g_ts_destination; }

int ts_packets_per_datagram(int32_t mtu)
{
    int64_t room = static_cast<int64_t>(mtu) - kTsDatagramOverhead;
    int64_t k = room / kTsPacketSize;
    if (k < 1)
        return 1;
    return k > kTsMaxPacketsPerDatagram ? kTsMaxPacketsPerDatagram : static_cast<int>(k);
}

uint64_t ts_clock_90k(int64_t now_us)
{
    return static_cast<uint64_t>(now_us) / 100 * 9 & kClock90kMask;
}

void remake_ts_sock(int& ts_sock)
{
    if (ts_sock != 0) {
        close(ts_sock);
        ts_sock = 0;
    }
    g_ts_destination[0] = '\0';
    const SharedConfig& cfg = *g_cfg;
    // The texts belong to the control application: copy them, bounded, before use.
    char dest[sizeof cfg.ts_dest_addr];
    char local[sizeof cfg.local_addr];
    bool alt = shm_load(cfg.ts_dest_select) == 1;
    const char* src = alt ? cfg.ts_dest_addr_alt : cfg.ts_dest_addr;
    size_t room = alt ? sizeof cfg.ts_dest_addr_alt : sizeof cfg.ts_dest_addr;
    memcpy(dest, src, room);
    dest[room - 1] = '\0';
    memcpy(local, cfg.local_addr, sizeof local);
    local[sizeof local - 1] = '\0';

    dbg_printf("[DBG] %s:%d ", "remake_ts_sock", 1066);
    dbg_printf("peer_ip-%s my_ip-%s\n", dest, local);
    uint8_t quad[4];
    if (dest[0] == '\0' || !parse_ipv4(dest, quad))
        return;
    int sock = -1;
    if (sockTxOpen(nullptr, 0, local, dest, kTsDestPort, &sock, nullptr, shm_load(cfg.mcast_ttl)) < 0) {
        dbg_printf("fail to sockTxOpen\n");
        return;
    }
    ts_sock = sock;
    memcpy(g_ts_destination, dest, sizeof g_ts_destination);
}

ssize_t send_PAT_PMT(int ts_sock)
{
    uint32_t offset = 0;
    makePSIPackets(g_psi_out, offset);
    return send_dgram(ts_sock, g_psi_out, offset);
}

ssize_t send_PCR(int ts_sock, uint64_t pcr)
{
    uint32_t offset = 0;
    makePCRPacket(pcr, g_psi_out, offset);
    return send_dgram(ts_sock, g_psi_out, offset);
}

ssize_t send_audio_TS(int ts_sock, const uint8_t* packets, uint16_t total)
{
    // The packets lie contiguous in the caller's buffer: each datagram is sent from there,
    // the frame's datagrams in one train where the kernel cuts them.
    uint32_t per_datagram =
        static_cast<uint32_t>(ts_packets_per_datagram(shm_load(g_cfg->mtu))) * kTsPacketSize;
    uint32_t per_train = static_cast<uint32_t>(train_segments(per_datagram)) * per_datagram;
    uint32_t done = 0;
    while (total - done > per_datagram && udp_trains_on()) {
        uint32_t take = total - done < per_train ? total - done : per_train;
        iovec iov{const_cast<uint8_t*>(packets + done), take};
        ssize_t r = send_udp_train(ts_sock, &iov, 1, static_cast<uint16_t>(per_datagram));
        if (r < 0) {
            int err = errno;
            // A port-unreachable (forged or not) costs the train's first datagram only.
            if (err == ECONNREFUSED) {
                ++g_ts_counters.send_failures;
                done += per_datagram;
                continue;
            }
            // Without support, or too long for the path: the rest one datagram at a time.
            if (!udp_train_unsupported(err) && err != EMSGSIZE) {
                ++g_ts_counters.send_failures;
                return r;
            }
            break;
        }
        count_sent(take, (take + per_datagram - 1) / per_datagram);
        done += take;
    }
    while (done < total) {
        uint32_t take = total - done < per_datagram ? total - done : per_datagram;
        ssize_t r = send_dgram(ts_sock, packets + done, take);
        if (r < 0 && errno != ECONNREFUSED)
            return r;
        done += take;
    }
    return total;
}

void send_ts_pass(int ts_sock, int64_t now_us, const AudioFormat& fmt, const uint8_t* pcm, int len, bool tables,
                  bool pcr)
{
    uint64_t clock = ts_clock_90k(now_us);
    uint32_t total = 0;
    if (pcm && fmt.bits == 16 && fmt.rate == 48000 && fmt.codec == AUDIO_CODEC_LPCM) {
        setPESPTS(clock);
        // The count is taken modulo 65536, as the sender's length is 16 bits.
        total = static_cast<uint16_t>(audio2TS(fmt.channels, pcm, len, g_ts_buf));
    }
    uint32_t per_datagram =
        static_cast<uint32_t>(ts_packets_per_datagram(shm_load(g_cfg->mtu))) * kTsPacketSize;
    uint32_t per_train = static_cast<uint32_t>(train_segments(per_datagram)) * per_datagram;
    bool train = total > per_datagram && total <= per_train && udp_trains_on();
    int n = 0;
    if (train) {
        n = add_message(n, g_ts_buf, total);
        make_udp_train(g_pass_msgs[0].msg_hdr, g_pass_control, static_cast<uint16_t>(per_datagram));
    } else {
        for (uint32_t done = 0; done < total; done += per_datagram)
            n = add_message(n, g_ts_buf + done, total - done < per_datagram ? total - done : per_datagram);
    }
    int frame_end = n;
    uint32_t offset = 0;
    if (tables) {
        makePSIPackets(g_psi_out, offset);
        n = add_message(n, g_psi_out, offset);
    }
    uint32_t pcr_at = offset;
    if (pcr && makePCRPacket(clock, g_psi_out, offset) == 1)
        n = add_message(n, g_psi_out + pcr_at, offset - pcr_at);

    bool retried = false;
    for (int i = 0; i < n;) {
        int r = sendmmsg(ts_sock, g_pass_msgs + i, static_cast<unsigned>(n - i), MSG_DONTWAIT);
        if (r > 0) {
            for (int j = i; j < i + r; ++j) {
                uint32_t bytes = g_pass_msgs[j].msg_len;
                count_sent(bytes, train && j == 0 ? (bytes + per_datagram - 1) / per_datagram : 1);
            }
            i += r;
            retried = false;
            continue;
        }
        int err = errno;
        ++g_ts_counters.send_failures;
        // A port-unreachable (forged or not) only reports an earlier datagram: the call that
        // hears of it sent nothing, and the same message goes again once.
        if (err == ECONNREFUSED && !retried) {
            retried = true;
            continue;
        }
        retried = false;
        if (train && i == 0 && (udp_train_unsupported(err) || err == EMSGSIZE)) {
            // Without support, or too long for the path: this frame one datagram at a time.
            for (uint32_t done = 0; done < total; done += per_datagram) {
                uint32_t take = total - done < per_datagram ? total - done : per_datagram;
                if (send_dgram(ts_sock, g_ts_buf + done, take) < 0 && errno != ECONNREFUSED)
                    break;
            }
            i = frame_end;
            continue;
        }
        // A refused datagram costs itself; another error costs the rest of the frame (the
        // tables and the clock reference still go).
        i = err == ECONNREFUSED || i >= frame_end ? i + 1 : frame_end;
    }
}
