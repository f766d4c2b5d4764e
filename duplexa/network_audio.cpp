// The intercom's network audio: G.711 A-law tables, the sending thread that turns captured
// blocks into 776-byte datagrams, and the receiving loop that plays what the other unit sends.
#include "network_audio.h"

#include "board_window.h"
#include "byte_io.h"
#include "dbg.h"
#include "env_store.h"
#include "hardware.h"
#include "send_pace.h"
#include "status.h"
#include "time_units.h"
#include "udp_sock.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <netdb.h>
#include <ctime>
#include <sys/socket.h>
#include <unistd.h>

std::array<uint8_t, 65536> alaw_encode_table;
std::array<int16_t, 256> alaw_decode_table;

namespace {

constexpr std::array<int, 8> kSegmentEnds = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};

// Both buffers belong to one thread each: the sending thread's block, the receiving loop's.
uint8_t g_send_block[kBlockSize];
uint8_t g_recv_buffer[kBlockSize];
// Datagrams land here first: one from a stranger must leave no byte in the playback buffer,
// whose bytes beyond a short datagram are played again.
uint8_t g_recv_stage[kBlockSize];

int16_t load_sample(const uint8_t* p)
{
    int16_t s;
    memcpy(&s, p, sizeof s);
    return s;
}

void store_sample(uint8_t* p, int16_t s) { memcpy(p, &s, sizeof s); }

int64_t monotonic_usec()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return usec_of(ts);
}

// 1 when one of the unit's interfaces has the address (network order).
bool is_local_address(in_addr_t addr)
{
    if (addr == htonl(INADDR_ANY) || addr == INADDR_NONE)
        return false;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (const ifaddrs* i = list; i && !found; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET)
            continue;
        sockaddr_in sin;
        memcpy(&sin, i->ifa_addr, sizeof sin);
        found = sin.sin_addr.s_addr == addr;
    }
    freeifaddrs(list);
    return found;
}

bool indices_differ() { return reg_read16(kRegCaptureIndexA) != reg_read16(kRegCaptureIndexB); }

void sleep_until_us(int64_t deadline_us)
{
    timespec ts = timespec_of_usec(deadline_us);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

} // namespace

uint8_t alaw_encode(int16_t sample)
{
    int v = sample >> 3;
    int mask = 0xD5;
    if (v < 0) {
        mask = 0x55;
        v = -v - 1;
    }
    for (int k = 0; k < 8; ++k) {
        if (v > kSegmentEnds[static_cast<size_t>(k)])
            continue;
        int q = (k < 2 ? v >> 1 : v >> k) & 0x0F;
        return static_cast<uint8_t>(((k << 4) | q) ^ mask);
    }
    return static_cast<uint8_t>(0x7F ^ mask);
}

int16_t alaw_decode(uint8_t code)
{
    int a = code ^ 0x55;
    int q = a & 0x0F;
    int k = (a >> 4) & 0x07;
    int t;
    if (k == 0)
        t = (q << 4) + 8;
    else if (k == 1)
        t = (q << 4) + 0x108;
    else
        t = ((q << 4) + 0x108) << (k - 1);
    return static_cast<int16_t>((a & 0x80) ? t : -t);
}

int is_multicast_in_addr(in_addr_t addr) { return (ntohl(addr) & 0xE0000000u) == 0xE0000000u ? 1 : 0; }

void build_conversion_tables()
{
    dbg_printf("init Conversion table.....\n");
    for (uint32_t i = 0; i < alaw_encode_table.size(); ++i)
        alaw_encode_table[i] = alaw_encode(static_cast<int16_t>(static_cast<uint16_t>(i)));
    for (uint32_t b = 0; b < alaw_decode_table.size(); ++b)
        alaw_decode_table[b] = alaw_decode(static_cast<uint8_t>(b));
}

size_t encode_block(uint8_t* block)
{
    // Forward: sample n sits at or past the byte of code n that replaces it.
    static_assert(kPacketCodesAt <= kBlockSamplesAt);
    for (size_t n = 0; n < kPacketCodesSize; ++n) {
        auto sample = static_cast<uint16_t>(load_sample(block + kBlockSamplesAt + 2 * n));
        block[kPacketCodesAt + n] = alaw_encode_table[sample];
    }
    memmove(block + kPacketTrailerAt, block + kBlockTrailerAt, kPacketTrailerSize);
    return kIntercomPacketSize;
}

size_t make_packet(uint8_t* block, uint16_t counter)
{
    size_t len = encode_block(block);
    for (const PacketFixedByte& b : kPacketFixedBytes)
        block[b.at] = b.value;
    // Beyond this packet: the next one carries it in its trailer.
    uint8_t* next_trailer = block + kBlockTrailerAt;
    put_be16(next_trailer, counter);
    return len;
}

size_t decode_packet(uint8_t* buffer)
{
    // Backward: sample n lands over codes that were already expanded.
    for (size_t n = kPlaybackSamples; n-- > 0;)
        store_sample(buffer + kBlockSamplesAt + 2 * n, alaw_decode_table[buffer[kPacketCodesAt + n]]);
    return kBlockSize;
}

namespace {

// Four parts of decimal digits between three dots, with nothing but blanks behind them.
bool is_dotted_quad(const char* text)
{
    int dots = 0;
    bool digit = false;
    const char* p = text;
    for (; *p && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n'; ++p) {
        if (*p == '.') {
            if (!digit || ++dots > 3)
                return false;
            digit = false;
        } else if (*p >= '0' && *p <= '9') {
            digit = true;
        } else {
            return false;
        }
    }
    for (; *p; ++p)
        if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n')
            return false;
    return dots == 3 && digit;
}

} // namespace

in_addr_t intercom_address(const char* text)
{
    if (!is_dotted_quad(text))
        return inet_addr(text);
    char quad[16] = {};
    size_t n = strcspn(text, " \t\r\n");
    if (n >= sizeof quad)
        return INADDR_NONE;
    memcpy(quad, text, n);
    uint8_t ip[4];
    in_addr_t addr;
    if (parse_ipv4(quad, ip)) {
        memcpy(&addr, ip, 4);
        return addr;
    }
    // The decimal parser takes no address of network 0; the one such text in use means any.
    if (strspn(quad, "0.") == n)
        return htonl(INADDR_ANY);
    return INADDR_NONE;
}

void open_send_channel(const char* dest, const char* iface, udp_channel* channel, int port)
{
    uint8_t ttl = 1;
    uint8_t tos = 0;
    dbg_printf("udpServerIp=%s\n", dest);
    // Host names go to the resolver; a dotted quad is read as everywhere else in the system.
    in_addr_t quad = is_dotted_quad(dest) ? intercom_address(dest) : INADDR_NONE;
    hostent* he = quad == INADDR_NONE ? gethostbyname(dest) : nullptr;
    if (quad == INADDR_NONE && (!he || he->h_addrtype != AF_INET || he->h_length != 4)) {
        perror("get peer hostbyname() error lol!");
        exit(1);
    }
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        perror("Server-socket() sockfd error lol!");
        exit(1);
    }
    dbg_printf("Server-socket() sockfd is OK...\n");

    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;

    char value[44];
    memset(value, 0, sizeof value);
    if (env_get("TOS", value))
        tos = static_cast<uint8_t>(strtol(value, nullptr, 16));
    if (setsockopt(sock, IPPROTO_IP, IP_TOS, &tos, sizeof tos) < 0) {
        dbg_printf("setsockopt IP_TOS");
        close(sock);
        exit(1);
    }
    if (quad != INADDR_NONE)
        addr.sin_addr.s_addr = quad;
    else
        memcpy(&addr.sin_addr, he->h_addr_list[0], 4);

    if (is_multicast_in_addr(addr.sin_addr.s_addr)) {
        port = kIntercomPortMulticast;
        memset(value, 0, sizeof value);
        if (env_get("MULTICAST_TTL", value))
            ttl = static_cast<uint8_t>(atoi(value));
        setsockopt(sock, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
        // Units that share one group for both directions would hear their own speech back.
        uint8_t loop = 0;
        if (setsockopt(sock, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) < 0) {
            DBG_HERE();
            dbg_perror("setsockopt IP_MULTICAST_LOOP");
        }
        in_addr ifaddr;
        ifaddr.s_addr = intercom_address(iface);
        if (setsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr) < 0) {
            perror("setsockopt error...!\r\n");
            exit(1);
        }
    }
    addr.sin_port = htons(static_cast<uint16_t>(port));
    uint32_t host_order = ntohl(addr.sin_addr.s_addr);
    dbg_printf("multicast=%s:%d,%X,%X\n", dest, port, host_order, host_order);

    audio_control(kAudioCtl11);
    channel->socket = sock;
    channel->family = AF_INET;
    channel->address = addr;
    audio_control(kAudioCtl11);
}

void open_recv_channel(const char* local, const char* source, const char* iface, udp_channel* channel)
{
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        perror("Server-socket() sockfd error lol!");
        exit(1);
    }
    dbg_printf("Server-socket() sockfd is OK...\n");
    in_addr_t local_addr = intercom_address(local);
    bool multicast = is_multicast_in_addr(local_addr);
    int port = multicast ? kIntercomPortMulticast : kIntercomPortUnicast;
    dbg_printf("Recv Ip=%s:%d\n", local, port);

    sockaddr_in any;
    memset(&any, 0, sizeof any);
    any.sin_family = AF_INET;
    any.sin_port = htons(static_cast<uint16_t>(port));
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(sock, reinterpret_cast<sockaddr*>(&any), sizeof any) < 0) {
        perror("Server-bind() error lol!");
        exit(1);
    }
    // A stack delivers a group's datagrams, and switches forward them, only to members.
    if (multicast) {
        ip_mreq mreq;
        mreq.imr_multiaddr.s_addr = local_addr;
        mreq.imr_interface.s_addr = htonl(INADDR_ANY);
        // A board with two interfaces joins where its own traffic goes.
        in_addr_t iface_addr = intercom_address(iface);
        if (is_local_address(iface_addr))
            mreq.imr_interface.s_addr = iface_addr;
        else
            dbg_printf("OUT_SRC %s is no address of this unit: joining %s on any interface\n", iface, local);
        if (setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) < 0) {
            DBG_HERE();
            dbg_perror("setsockopt IP_ADD_MEMBERSHIP");
        }
    }

    channel->socket = sock;
    channel->family = AF_INET;
    memset(&channel->address, 0, sizeof channel->address);
    channel->address.sin_family = AF_INET;
    channel->address.sin_port = htons(static_cast<uint16_t>(port));
    channel->address.sin_addr.s_addr = local_addr;
    memset(&channel->source_filter, 0, sizeof channel->source_filter);
    channel->source_filter.sin_family = AF_INET;
    channel->source_filter.sin_addr.s_addr = source[0] ? intercom_address(source) : 0;
}

void* sender_thread(void* arg)
{
    const udp_channel* channel = static_cast<const udp_channel*>(arg);
    uint8_t* block = g_send_block;
    audio_control(kAudioCtl11);
    audio_control(kAudioCtl12);
    // Index registers that never become equal must not keep the thread reading a stuck count.
    int stale = reg_read16(kRegCaptureBacklog) & 0xFF;
    for (int i = 0; i < stale && indices_differ(); ++i)
        audio_read_block(block);

    uint16_t counter = 0;
    SendPace pace = pace_start(monotonic_usec());
    // A deliberate departure from looking at the index registers every millisecond: the
    // thread sleeps to the capture's cadence as the pacing measures it, drops stale speech
    // rather than sending it late and sends nothing the registers cannot vouch for. The
    // datagrams, their content and order, and every message stay as they were.
    for (;;) {
        int64_t now = monotonic_usec();
        intercom_status_tick(now);
        bool differ = indices_differ();
        PaceAnswer answer = pace_look(pace, now, differ, reg_read16(kRegCaptureBacklog) & 0xFF);
        if (answer.act == PaceAct::kSleep) {
            sleep_until_us(answer.until_us);
            continue;
        }
        for (int n = answer.drop; n > 0 && indices_differ(); --n) {
            if (audio_read_block(block)) {
                count_up(g_intercom_counts.captured);
                count_up(g_intercom_counts.stale_dropped);
            }
        }
        // Dropping emptied the capture: the newest block went with the stale ones.
        if (answer.drop > 0 && !indices_differ()) {
            pace_read_done(pace, monotonic_usec(), false);
            continue;
        }
        // A failed capture request leaves the last packet in the buffer: nothing to send.
        bool ok = audio_read_block(block);
        if (ok)
            count_up(g_intercom_counts.captured);
        if (!pace_read_done(pace, monotonic_usec(), ok)) {
            // Read, but too late to be speech.
            if (ok)
                count_up(g_intercom_counts.stale_dropped);
            continue;
        }
        size_t len = make_packet(block, counter);
        ++counter;
        if (sendto(channel->socket, block, len, 0, reinterpret_cast<const sockaddr*>(&channel->address),
                   sizeof channel->address) >= 0)
            count_up(g_intercom_counts.sent);
    }
}

void receive_loop(udp_channel* channel)
{
    uint8_t* buffer = g_recv_buffer;
    audio_control(kAudioCtl13);
    audio_control(kAudioCtl11);
    audio_control(kAudioCtl12);
    audio_control(kAudioCtl11);
    // A deliberate departure from sleeping 30 ms between non-blocking tries: the loop blocks
    // in the receive, waking once per datagram, which takes up to 30 ms off every block's way
    // to the speaker. The datagrams it plays, their order and every message stay as they were.
    for (;;) {
        sockaddr_in from;
        socklen_t from_len = sizeof from;
        ssize_t n = recvfrom(channel->socket, g_recv_stage, kBlockSize, 0, reinterpret_cast<sockaddr*>(&from),
                             &from_len);
        if (n < 0) {
            // A lasting error must not make the loop spin.
            if (errno != EINTR)
                usleep(30000);
            continue;
        }
        in_addr_t want = channel->source_filter.sin_addr.s_addr;
        if (want != 0 && want != from.sin_addr.s_addr) {
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            static DbgRepeat repeat; // any host can send these, one line each
            if (dbg_repeat_ok(repeat))
                dbg_printf("audio recevied from unknown device(%s)!\n", text);
            count_up(g_intercom_counts.unknown);
            continue;
        }
        count_up(g_intercom_counts.received);
        memcpy(buffer, g_recv_stage, static_cast<size_t>(n));
        decode_packet(buffer);
        audio_write_block(buffer);
        count_up(g_intercom_counts.played);
    }
}
