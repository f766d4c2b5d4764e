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

void send_frame_ts(int ts_sock, int64_t now_us, const AudioFormat& fmt, const uint8_t* pcm, int len)
{
    if (fmt.bits != 16 || fmt.rate != 48000 || fmt.codec != AUDIO_CODEC_LPCM)
        return;
    setPESPTS(ts_clock_90k(now_us));
    int n = audio2TS(fmt.channels, pcm, len, g_ts_buf);
    // The count is taken modulo 65536, as the sender's length is 16 bits.
    send_audio_TS(ts_sock, g_ts_buf, static_cast<uint16_t>(n));
}
