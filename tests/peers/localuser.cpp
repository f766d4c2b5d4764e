// What another process on the unit can do to the daemons' local objects, for the tests that
// run it as an unprivileged user: take a UDP port over, make a message queue or a shared
// segment first; and, as root, forge ICMP port-unreachables against a sender while counting
// what that sender delivers.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void usage()
{
    fprintf(stderr,
            "usage: localuser bind ADDR PORT SECONDS\n"
            "       localuser msgq KEY QBYTES\n"
            "       localuser shm KEY SIZE MODE [OWNER_UID]\n"
            "       localuser unreachable PORT RATE BEFORE_SECONDS FORGED_SECONDS\n"
            "bind: binds ADDR:PORT with SO_REUSEADDR and counts the datagrams it gets.\n"
            "msgq, shm: make the queue or segment under KEY (it must not exist yet).\n"
            "unreachable: receives on 127.0.0.1:PORT, counts for BEFORE_SECONDS, then sends\n"
            "RATE forged ICMP port-unreachables a second to the first sender while counting.\n");
    exit(2);
}

sockaddr_in loopback(const char* addr, int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr, &a.sin_addr);
    return a;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Datagrams that arrive on s until the time is up.
long count_for(int s, double seconds)
{
    long n = 0;
    char buf[65536];
    Clock::time_point start = Clock::now();
    for (double left = seconds; left > 0; left = seconds - seconds_since(start)) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0)
            continue;
        if (recv(s, buf, sizeof buf, 0) >= 0)
            ++n;
    }
    return n;
}

int do_bind(const char* addr, int port, double seconds)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = loopback(addr, port);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        printf("bind: %s\n", strerror(errno));
        return 1;
    }
    printf("bound\n");
    fflush(stdout);
    printf("received %ld\n", count_for(s, seconds));
    return 0;
}

int do_msgq(int key, unsigned long qbytes)
{
    int q = msgget(key, IPC_CREAT | IPC_EXCL | 0666);
    msqid_ds st{};
    if (q < 0 || msgctl(q, IPC_STAT, &st) != 0) {
        printf("msgget: %s\n", strerror(errno));
        return 1;
    }
    st.msg_qbytes = qbytes;
    if (msgctl(q, IPC_SET, &st) != 0) {
        printf("msgctl(IPC_SET): %s\n", strerror(errno));
        return 1;
    }
    printf("queue %d qbytes %lu\n", key, qbytes);
    return 0;
}

int do_shm(int key, size_t size, int mode, long owner)
{
    int id = shmget(key, size, IPC_CREAT | IPC_EXCL | mode);
    if (id < 0) {
        printf("shmget: %s\n", strerror(errno));
        return 1;
    }
    if (owner >= 0) {
        shmid_ds st{};
        if (shmctl(id, IPC_STAT, &st) != 0)
            return 1;
        st.shm_perm.uid = static_cast<uid_t>(owner);
        if (shmctl(id, IPC_SET, &st) != 0) {
            printf("shmctl(IPC_SET): %s\n", strerror(errno));
            return 1;
        }
    }
    printf("segment %d size %zu mode %o\n", key, size, static_cast<unsigned>(mode));
    return 0;
}

uint16_t checksum(const uint8_t* p, size_t n)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n % 2)
        sum += static_cast<uint32_t>(p[n - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

void put16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// An ICMP port-unreachable as the host at `to` would send it about a datagram from `from`
// to `to`: type 3 code 3, then the datagram's IP header and first 8 bytes.
size_t forged_unreachable(uint8_t* out, const sockaddr_in& from, const sockaddr_in& to)
{
    memset(out, 0, 36);
    out[0] = 3;
    out[1] = 3;
    uint8_t* ip = out + 8;
    ip[0] = 0x45;
    put16(ip + 2, 20 + 8 + 172);
    ip[8] = 64;
    ip[9] = IPPROTO_UDP;
    memcpy(ip + 12, &from.sin_addr, 4);
    memcpy(ip + 16, &to.sin_addr, 4);
    put16(ip + 10, checksum(ip, 20));
    uint8_t* udp = ip + 20;
    memcpy(udp, &from.sin_port, 2);
    memcpy(udp + 2, &to.sin_port, 2);
    put16(udp + 4, 8 + 172);
    put16(out + 2, checksum(out, 36));
    return 36;
}

int do_unreachable(int port, double rate, double before, double forged)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    int size = 1 << 22;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in me = loopback("127.0.0.1", port);
    if (bind(s, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) {
        printf("bind: %s\n", strerror(errno));
        return 1;
    }
    int raw = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (raw < 0) {
        printf("raw socket: %s\n", strerror(errno));
        return 1;
    }
    // Nothing this socket receives is of interest.
    shutdown(raw, SHUT_RD);
    printf("ready\n");
    fflush(stdout);
    // The first datagram names the sender's socket.
    sockaddr_in sender{};
    socklen_t sender_len = sizeof sender;
    char buf[65536];
    pollfd first{s, POLLIN, 0};
    if (poll(&first, 1, 10000) <= 0
        || recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&sender), &sender_len) < 0) {
        printf("nothing received\n");
        return 1;
    }
    printf("before %ld in %.1f s\n", count_for(s, before), before);
    fflush(stdout);

    uint8_t icmp[64];
    size_t len = forged_unreachable(icmp, sender, me);
    sockaddr_in at = sender;
    at.sin_port = 0;
    long sent = 0, got = 0;
    Clock::time_point start = Clock::now();
    for (double now = 0; now < forged; now = seconds_since(start)) {
        if (now * rate >= static_cast<double>(sent)) {
            if (sendto(raw, icmp, len, 0, reinterpret_cast<sockaddr*>(&at), sizeof at) == static_cast<ssize_t>(len))
                ++sent;
            continue;
        }
        double wait = (static_cast<double>(sent) / rate - now) * 1000;
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(wait) + 1) > 0 && recv(s, buf, sizeof buf, 0) >= 0)
            ++got;
    }
    printf("forged %ld, received %ld in %.1f s\n", sent, got, forged);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2)
        usage();
    const char* cmd = argv[1];
    if (!strcmp(cmd, "bind") && argc == 5)
        return do_bind(argv[2], atoi(argv[3]), atof(argv[4]));
    if (!strcmp(cmd, "msgq") && argc == 4)
        return do_msgq(atoi(argv[2]), strtoul(argv[3], nullptr, 10));
    if (!strcmp(cmd, "shm") && (argc == 5 || argc == 6))
        return do_shm(atoi(argv[2]), strtoul(argv[3], nullptr, 10), static_cast<int>(strtol(argv[4], nullptr, 8)),
                      argc == 6 ? atol(argv[5]) : -1);
    if (!strcmp(cmd, "unreachable") && argc == 6)
        return do_unreachable(atoi(argv[2]), atof(argv[3]), atof(argv[4]), atof(argv[5]));
    usage();
}
