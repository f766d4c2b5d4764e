// Datagram socket helpers with the unit's fixed options, address helpers and TCP helpers.
#include "udp_sock.h"

#include "dbg.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char* or_null(const char* s) { return s ? s : "null"; }
bool given(const char* s) { return s && *s; }

// A dotted quad as the runtime reads it everywhere: parse_ipv4's decimal bytes ("010" is 10),
// never the C library's reading, which takes leading zeros as octal and would send to
// another host than the one a caller checked. A text it refuses gives INADDR_NONE.
in_addr ipv4_of_text(const char* s)
{
    uint8_t ip[4];
    in_addr a{};
    if (parse_ipv4(s, ip))
        memcpy(&a.s_addr, ip, 4);
    else
        a.s_addr = htonl(INADDR_NONE);
    return a;
}

bool is_multicast_text(const char* s)
{
    return given(s) && is_multicast_addr(ipv4_of_text(s).s_addr);
}

int new_udp_socket()
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) {
        dbg_perror("socket");
        return -1;
    }
    // Programs started later (the RTSP server, shell commands) must not inherit it.
    fcntl(s, F_SETFD, FD_CLOEXEC);
    return s;
}

// Send options and destination shared by sockTxOpen and sockTRxOpen; false closes the socket.
bool apply_tx_options(int s, const char* if_addr, const char* dest_addr, uint16_t dest_port,
                      sockaddr_in* dest_out, int ttl)
{
    int size = kSockBufSize;
    if (setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) < 0) {
        dbg_perror("setsockopt(SO_SNDBUF) failed");
        return false;
    }
    int pmtu = IP_PMTUDISC_DONT;
    if (setsockopt(s, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu) < 0) {
        dbg_printf("setsockopt IP_DONTFRAG");
        return false;
    }
    if (is_multicast_text(dest_addr)) {
        unsigned char loop = 0;
        if (setsockopt(s, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) < 0) {
            dbg_printf("setsockopt IP_MULTICAST_LOOP");
            return false;
        }
        if (setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) < 0) {
            dbg_printf("setsockopt IP_MULTICAST_TTL");
            return false;
        }
        if (given(if_addr)) {
            in_addr ifa = ipv4_of_text(if_addr);
            if (setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa) < 0) {
                dbg_printf("fail to setsockopt IP_MULTICAST_IF\n");
                dbg_perror("");
                return false;
            }
        }
    }
    if (dest_addr && dest_out)
        set_sockaddr(dest_addr, dest_port, dest_out);
    return true;
}

bool apply_rx_options(int s)
{
    int size = kSockBufSize;
    if (setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) < 0) {
        dbg_perror("setsockopt(SO_RCVBUF) failed");
        return false;
    }
    timeval tv{1, 0};
    if (setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0) {
        dbg_perror("setsockopt(SO_RCVTIMEO) failed");
        return false;
    }
    return true;
}

// shared: the port may be shared, as by a sending socket or by the receivers of a multicast
// group. Any other socket that receives binds alone, so that a second bind of its address
// fails: with the option on both, another user's socket would take the port's datagrams over.
bool reuse_and_bind(int s, const char* my_addr, uint16_t my_port, bool shared)
{
    int on = 1;
    if (shared && setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
        dbg_perror("Reusing ADDR failed");
        return false;
    }
    if (my_port != 0) {
        sockaddr_in local;
        set_sockaddr(my_addr, my_port, &local);
        if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
            dbg_perror("bind");
            return false;
        }
    }
    return true;
}

int fail_close(int s)
{
    close(s);
    return -1;
}

} // namespace

int sockTxOpen(const char* my_addr, uint16_t my_port, const char* if_addr, const char* dest_addr,
               uint16_t dest_port, int* sock_out, sockaddr_in* dest_out, int ttl)
{
    DBG_HERE();
    dbg_printf("MY-%s:%d at-%s from-%s:%d\n", or_null(my_addr), my_port, or_null(if_addr),
               or_null(dest_addr), dest_port);
    int s = new_udp_socket();
    if (s < 0)
        return -1;
    if (dest_port != 0 && !apply_tx_options(s, if_addr, dest_addr, dest_port, dest_out, ttl))
        return fail_close(s);
    if (!reuse_and_bind(s, my_addr, my_port, true))
        return fail_close(s);
    if (dest_addr && !sock_connect(s, dest_addr, dest_port)) {
        dbg_printf("[DBG] %s:%d\n", "sockTxOpen", __LINE__);
        return fail_close(s);
    }
    *sock_out = s;
    return s;
}

int sockRxOpen(const char* my_addr, uint16_t my_port, const char* if_addr, const char* from_addr,
               uint16_t from_port, int* sock_out)
{
    DBG_HERE();
    dbg_printf("RX-%s:%d at-%s from-%s:%d\n", or_null(my_addr), my_port, or_null(if_addr),
               or_null(from_addr), from_port);
    int s = new_udp_socket();
    if (s < 0)
        return -1;
    if (my_port != 0 && !apply_rx_options(s))
        return fail_close(s);
    if (!reuse_and_bind(s, my_addr, my_port, is_multicast_text(my_addr) || is_multicast_text(from_addr)))
        return fail_close(s);
    if (given(from_addr) && !is_multicast_text(from_addr) && !sock_connect(s, from_addr, from_port)) {
        dbg_printf("[DBG] %s:%d\n", "sockRxOpen", __LINE__);
        return fail_close(s);
    }
    *sock_out = s;
    return s;
}

int sockTRxOpen(const char* my_addr, uint16_t my_port, const char* if_addr, const char* dest_addr,
                uint16_t dest_port, int* sock_out, sockaddr_in* dest_out, int ttl)
{
    int s = new_udp_socket();
    if (s < 0)
        return -1;
    if (my_port != 0 && !apply_rx_options(s))
        return fail_close(s);
    if (dest_port != 0 && !apply_tx_options(s, if_addr, dest_addr, dest_port, dest_out, ttl))
        return fail_close(s);
    if (!reuse_and_bind(s, my_addr, my_port, is_multicast_text(my_addr) || is_multicast_text(dest_addr)))
        return fail_close(s);
    if (given(dest_addr) && !sock_connect(s, dest_addr, dest_port)) {
        dbg_printf("[DBG] %s:%d\n", "sockTRxOpen", __LINE__);
        return fail_close(s);
    }
    *sock_out = s;
    return s;
}

void sockClose(int sock, const char* group_addr, const char* if_addr)
{
    if (is_multicast_text(group_addr)) {
        ip_mreq mreq{};
        mreq.imr_multiaddr = ipv4_of_text(group_addr);
        mreq.imr_interface.s_addr = given(if_addr) ? ipv4_of_text(if_addr).s_addr : htonl(INADDR_ANY);
        // A failed leave still closes: the socket is the caller's last handle on the group.
        if (setsockopt(sock, IPPROTO_IP, IP_DROP_MEMBERSHIP, &mreq, sizeof mreq) < 0)
            dbg_perror("setsockopt");
        else if (given(if_addr))
            dbg_printf("IP_DROP_MEMBERSHIP for multiaddr-%s interface-%s\n", group_addr, if_addr);
        else
            dbg_printf("IP_DROP_MEMBERSHIP for multiaddr-%s interface-INADDR_ANY\n", group_addr);
    }
    close(sock);
}

int set_sockaddr(const char* addr, uint16_t port, sockaddr_in* out)
{
    memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_addr.s_addr = given(addr) ? ipv4_of_text(addr).s_addr : htonl(INADDR_ANY);
    out->sin_port = htons(port);
    return 1;
}

int sock_connect(int sock, const char* addr, uint16_t port)
{
    sockaddr_in peer;
    set_sockaddr(addr, port, &peer);
    if (connect(sock, reinterpret_cast<sockaddr*>(&peer), sizeof peer) < 0) {
        dbg_perror("connect");
        return 0;
    }
    return 1;
}

int is_multicast_addr(uint32_t addr)
{
    uint32_t h = ntohl(addr);
    return h > 0xE00000FFu && h <= 0xEFFFFFFFu;
}

int parse_ipv4(const char* text, uint8_t out[4])
{
    memset(out, 0, 4);
    if (!text)
        return 0;
    int dots = 0;
    bool need_number = true;
    unsigned value = 0;
    for (const char* p = text; *p; ++p) {
        char c = *p;
        if (c == '\n') {
            if (p == text)
                return 0;
            break;
        }
        if (c == '.') {
            // An empty part ("1..2.3", ".1.2.3") is never an address.
            if (need_number || ++dots > 3)
                return 0;
            need_number = true;
            value = 0;
            continue;
        }
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255)
            return 0;
        out[dots] = static_cast<uint8_t>(value);
        need_number = false;
    }
    return dots == 3 && !need_number && out[0] != 0;
}

int str_to_u32(const char* text, uint32_t* out, int base)
{
    char* end = nullptr;
    long long v = strtoll(text, &end, base);
    *out = static_cast<uint32_t>(v);
    return end != text;
}

int is_unicast_ipv4(const char* text)
{
    uint8_t a[4];
    if (!parse_ipv4(text, a) || a[0] == 255)
        return 0;
    uint32_t net;
    memcpy(&net, a, 4);
    return !is_multicast_addr(net);
}

int is_mask_ipv4(const char* text)
{
    uint8_t a[4];
    return parse_ipv4(text, a) && a[0] == 255;
}

int is_multicast_ipv4(const char* text)
{
    uint8_t a[4];
    if (!parse_ipv4(text, a))
        return 0;
    uint32_t net;
    memcpy(&net, a, 4);
    return is_multicast_addr(net);
}

int StrAddr2IntAddr(const char* name, uint8_t out[4])
{
    hostent* h = gethostbyname(name);
    if (!h) {
        dbg_printf("%s:%d unknown host '%s'\n", "StrAddr2IntAddr", __LINE__, name);
        return 0;
    }
    if (h->h_length != 4) {
        dbg_printf("%s:%d h_length %d\n", "StrAddr2IntAddr", __LINE__, h->h_length);
        return 0;
    }
    memcpy(out, h->h_addr_list[0], 4);
    return h->h_addrtype;
}

int make_tcp_server(uint16_t port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
        dbg_printf("%s:%d Error %d:%s\n\r", "make_tcp_server", __LINE__, errno, strerror(errno));
        return -1;
    }
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local;
    set_sockaddr(nullptr, port, &local);
    for (int failures = 0; bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0;) {
        dbg_printf("%s:%d Error %d:%s\n\r", "make_tcp_server", __LINE__, errno, strerror(errno));
        if (++failures >= 11) {
            close(s);
            return -1;
        }
        sleep(1);
    }
    if (listen(s, 1) < 0) {
        dbg_printf("%s:%d Error %d:%s\n\r", "make_tcp_server", __LINE__, errno, strerror(errno));
        close(s);
        return -1;
    }
    return s;
}

int wait_tcp_client(int listen_sock, int* client_out)
{
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(listen_sock, &rd);
    timeval tv{1, 0};
    int n = select(listen_sock + 1, &rd, nullptr, nullptr, &tv);
    if (n < 0) {
        if (errno != EINTR)
            dbg_printf("%s:%d Error %d:%s\n\r", "wait_tcp_client", __LINE__, errno, strerror(errno));
        return -1;
    }
    if (n == 0)
        return -1;
    int c = accept(listen_sock, nullptr, nullptr);
    if (c < 0) {
        dbg_perror("accept");
        return -1;
    }
    *client_out = c;
    return 0;
}

int recv_data(int sock, void* buf, int len, sockaddr_in* from_out)
{
    char staging[1024];
    if (len > static_cast<int>(sizeof staging))
        len = sizeof staging;
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t n = recvfrom(sock, staging, static_cast<size_t>(len), 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n > 0) {
        memcpy(buf, staging, static_cast<size_t>(n));
        memcpy(from_out, &from, sizeof from);
    } else if (n < 0 && errno != EAGAIN && errno != ECONNREFUSED) {
        dbg_perror("recvfrom");
    }
    return static_cast<int>(n);
}

int recv_from_peer(int sock, void* buf, int len, const sockaddr_in* peer)
{
    char staging[1024];
    if (len > static_cast<int>(sizeof staging))
        len = sizeof staging;
    bool got = false;
    for (;;) {
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(sock, &rd);
        timeval tv{0, 1000};
        int ready = select(sock + 1, &rd, nullptr, nullptr, &tv);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            dbg_perror("select");
            return -1;
        }
        if (ready == 0)
            return got ? 1 : 0;
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        ssize_t n = recvfrom(sock, staging, static_cast<size_t>(len), 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n <= 0) {
            dbg_perror("recv");
            return -1;
        }
        if (from.sin_addr.s_addr != peer->sin_addr.s_addr || from.sin_port != peer->sin_port)
            continue;
        memcpy(buf, staging, static_cast<size_t>(n));
        got = true;
    }
}

int tcp_connect(const char* host, uint16_t port)
{
    hostent* h = gethostbyname(host);
    if (!h) {
        dbg_printf("unknown host '%s'\n\r", host);
        exit(1);
    }
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
        dbg_perror("socket ");
        exit(1);
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    memcpy(&peer.sin_addr, h->h_addr_list[0], 4);
    if (connect(s, reinterpret_cast<sockaddr*>(&peer), sizeof peer) < 0) {
        close(s);
        return -1;
    }
    return s;
}
