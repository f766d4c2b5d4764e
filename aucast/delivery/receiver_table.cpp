// The table of up to 32 RTP receivers and the segment's commands that fill and empty it.
#include "receiver_table.h"

#include "dbg.h"
#include "shared_config.h"
#include "udp_sock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

static_assert(kReceiverTagMax == kCmdTagRoom, "a row keeps the whole tag of a command");

ReceiverEntry g_receivers[kMaxReceivers];
int g_receiver_count = 0;
uint32_t g_ssrc_base = 0;

namespace {

bool row_used(const ReceiverEntry& r) { return r.address[0] != '\0'; }

bool starts_with(const char* text, const char* prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// The command's address field may lack a terminator; never read past the kept characters.
struct AddrText {
    char text[kAddrTextMax + 1];
};

AddrText bounded_address(const char* address)
{
    AddrText a{};
    if (address)
        memcpy(a.text, address, strnlen(address, kAddrTextMax));
    return a;
}

// A command names a receiver by a dotted quad. Other texts that the C library would also
// take ("127.1", "127.0.0.1 junk", "0x7f.0.0.1") are refused, and every spelling of one
// address (127.0.0.1, 127.000.000.001) names the same receiver: two rows must never send one
// receiver the stream twice.
bool command_address(const char* text, uint32_t* out)
{
    uint8_t ip[4];
    if (!parse_ipv4(text, ip))
        return false;
    *out = static_cast<uint32_t>(ip[0]) << 24 | static_cast<uint32_t>(ip[1]) << 16
           | static_cast<uint32_t>(ip[2]) << 8 | ip[3];
    return true;
}

// The used row of the receiver at this address and RTP port, whatever its spelling; -1.
int find_same_receiver(uint32_t address, uint16_t rtp_port)
{
    for (int i = 0; i < kMaxReceivers; ++i) {
        uint32_t row_address = 0;
        if (row_used(g_receivers[i]) && g_receivers[i].rtp_port == rtp_port
            && command_address(g_receivers[i].address, &row_address) && row_address == address)
            return i;
    }
    return -1;
}

int first_free_row()
{
    for (int i = 0; i < kMaxReceivers; ++i)
        if (!row_used(g_receivers[i]))
            return i;
    return -1;
}

int open_sender(const char* address, uint16_t port)
{
    int sock = -1;
    return sockTxOpen(nullptr, 0, nullptr, address, port, &sock, nullptr, shm_load(g_cfg->mcast_ttl));
}

// Why the last add was refused, for the line that names the receiver.
char g_refusal[96];

int refuse(const char* why)
{
    snprintf(g_refusal, sizeof g_refusal, "%s", why);
    return -1;
}

int refuse_socket(int err)
{
    snprintf(g_refusal, sizeof g_refusal, "sockTxOpen: %s", strerror(err));
    return -1;
}

// The line beside "fail to Add_ARClist" that says which receiver and why. RTSP clients choose
// the receivers, so it has a repeat limit.
void report_refusal(const char* address, uint16_t rtp_port)
{
    static DbgRepeat repeat;
    if (!dbg_repeat_ok(repeat))
        return;
    // An address that does not parse may hold anything: no line feed of its own in the log.
    char shown[kAddrTextMax + 1] = {};
    for (size_t i = 0; i < kAddrTextMax && address[i]; ++i)
        shown[i] = address[i] > ' ' && address[i] < 0x7f ? address[i] : '?';
    dbg_printf("[Audio RTSP] receiver %s:%d refused: %s\n", shown, rtp_port, g_refusal);
}

} // namespace

uint32_t ssrc_base_from_seed(const uint8_t seed[3])
{
    return static_cast<uint32_t>(seed[0]) << 24 | static_cast<uint32_t>(seed[1]) << 16
           | static_cast<uint32_t>(seed[2]) << 8 | 0x80u;
}

void init_receiver_table()
{
    g_receiver_count = 0;
    memset(g_receivers, 0, sizeof g_receivers);
    for (int i = 0; i < kMaxReceivers; ++i)
        clear_receiver(i);
    const uint8_t seed[3] = {shm_load(g_cfg->ssrc_seed[0]), shm_load(g_cfg->ssrc_seed[1]),
                             shm_load(g_cfg->ssrc_seed[2])};
    g_ssrc_base = ssrc_base_from_seed(seed);
}

void clear_receiver(int i)
{
    ReceiverEntry& r = g_receivers[i];
    memset(r.address, 0, sizeof r.address);
    r.rtp_port = 0;
    r.rtcp_port = 0;
    r.rtp_socket = -1;
    r.rtcp_socket = -1;
}

int find_receiver(const char* address, uint16_t rtp_port)
{
    // Free rows have an empty address and port 0: never a match, or a stray delete would
    // count down receivers that are not there.
    for (int i = 0; i < kMaxReceivers; ++i)
        if (row_used(g_receivers[i]) && strcmp(g_receivers[i].address, address) == 0
            && g_receivers[i].rtp_port == rtp_port)
            return i;
    return -1;
}

int Add_ARClist(const char* address, uint16_t rtp_port, uint16_t rtcp_port, const char* tag,
                int kind, int receive_only)
{
    // An empty address would make a used row look free and lose its sockets.
    if (address[0] == '\0')
        return refuse("the address is empty");
    // Port 0 is no destination: the socket would connect to nothing that can receive.
    if (!receive_only && (rtp_port == 0 || rtcp_port == 0))
        return refuse(rtp_port == 0 ? "RTP port 0" : "RTCP port 0");
    if (find_receiver(address, rtp_port) >= 0)
        return refuse("already in the table");
    int row = first_free_row();
    if (row < 0)
        return refuse("the table is full (32 receivers)");

    int rtp_sock = -1;
    int rtcp_sock = -1;
    if (!receive_only) {
        rtp_sock = open_sender(address, rtp_port);
        if (rtp_sock < 0) {
            int err = errno;
            dbg_printf("[DBG] %s:%d ", "Add_ARClist", 111);
            dbg_perror("sockTxOpen()");
            return refuse_socket(err);
        }
        rtcp_sock = open_sender(address, rtcp_port);
        if (rtcp_sock < 0) {
            int err = errno;
            close(rtp_sock);
            errno = err;
            dbg_printf("[DBG] %s:%d ", "Add_ARClist", 117);
            dbg_perror("sockTxOpen()");
            return refuse_socket(err);
        }
    }

    ReceiverEntry& r = g_receivers[row];
    memset(r.address, 0, sizeof r.address);
    memcpy(r.address, address, strnlen(address, kAddrTextMax));
    r.rtp_port = rtp_port;
    r.rtcp_port = rtcp_port;
    r.rtp_socket = rtp_sock;
    r.rtcp_socket = rtcp_sock;
    r.kind = kind;
    r.send_failed = 0;
    r.skip_count = 0;
    r.packet_count = 0;
    r.octet_count = 0;
    r.rtcp_ticks = 0;
    r.seq = 0;
    r.ssrc = g_ssrc_base | static_cast<uint32_t>(row);
    memset(r.tag, 0, sizeof r.tag);
    if (tag)
        memcpy(r.tag, tag, strnlen(tag, kReceiverTagMax));
    r.sent_packets = 0;
    r.sent_octets = 0;
    r.send_failures = 0;
    r.last_errno = 0;
    ++g_receiver_count;
    return row;
}

int Remove_ARClist(const char* address, uint16_t rtp_port)
{
    int row = find_receiver(address, rtp_port);
    if (row < 0)
        return -1;
    ReceiverEntry& r = g_receivers[row];
    if (r.rtp_socket > 0)
        close(r.rtp_socket);
    if (r.rtcp_socket > 0)
        close(r.rtcp_socket);
    clear_receiver(row);
    --g_receiver_count;
    return row;
}

void dump_receivers()
{
    dbg_printf("[Audio RTSP] Start\n");
    for (int i = 0; i < kMaxReceivers; ++i) {
        const ReceiverEntry& r = g_receivers[i];
        if (!row_used(r))
            continue;
        if (r.rtp_socket == -1)
            dbg_printf("[Audio RTSP] %d : %s:%d-%d %08x RX\n", i, r.address, r.rtp_port, r.rtcp_port,
                       r.ssrc);
        else
            dbg_printf("[Audio RTSP] %d : %s:%d-%d RTSP sock:%d-%d %08x\n", i, r.address, r.rtp_port,
                       r.rtcp_port, r.rtp_socket, r.rtcp_socket, r.ssrc);
    }
    dbg_printf("[Audio RTSP] End\n");
}

void add_decoder(const char* address, uint16_t rtp_port, uint16_t rtcp_port, const char* tag)
{
    AddrText addr = bounded_address(address);
    int kind = RECEIVER_OTHER;
    int receive_only = 0;
    if (!tag || tag[0] == '\0')
        tag = nullptr;
    else if (starts_with(tag, "RTSP"))
        kind = RECEIVER_RTSP;
    else if (starts_with(tag, "TS"))
        kind = RECEIVER_TS;
    else if (starts_with(tag, "pcmtap"))
        receive_only = 1;

    uint32_t ip = 0;
    if (!command_address(addr.text, &ip)) {
        dbg_printf("fail to Add_ARClist\n");
        refuse("the address is no dotted quad");
        report_refusal(addr.text, rtp_port);
        return;
    }
    int row = find_same_receiver(ip, rtp_port);
    if (row < 0) {
        row = Add_ARClist(addr.text, rtp_port, rtcp_port, tag, kind, receive_only);
        if (row < 0) {
            dbg_printf("fail to Add_ARClist\n");
            report_refusal(addr.text, rtp_port);
            return;
        }
    }
    dbg_printf("[Audio RTSP] add_decoder(i-%d, n-%d) %s:%d\n", row, g_receiver_count, addr.text, rtp_port);
    dump_receivers();
}

void del_decoder(const char* address, uint16_t rtp_port)
{
    AddrText addr = bounded_address(address);
    uint32_t ip = 0;
    int row = command_address(addr.text, &ip) ? find_same_receiver(ip, rtp_port) : -1;
    if (row >= 0) {
        // The row's own spelling, copied: removing the row clears it.
        AddrText kept = bounded_address(g_receivers[row].address);
        Remove_ARClist(kept.text, rtp_port);
    }
    dbg_printf("[Audio RTSP] del_decoder(n-%d) %s:%d\n", g_receiver_count, addr.text, rtp_port);
    dump_receivers();
}

void remove_rtsp_receivers()
{
    for (int i = 0; i < kMaxReceivers; ++i) {
        ReceiverEntry& r = g_receivers[i];
        if (!row_used(r) || r.kind != RECEIVER_RTSP)
            continue;
        if (Remove_ARClist(r.address, r.rtp_port) < 0)
            dbg_printf("fail to Remove_ARClist\n");
    }
    dump_receivers();
}
