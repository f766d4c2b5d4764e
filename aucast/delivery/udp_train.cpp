// Trains of UDP datagrams handed to the kernel in one call (generic segmentation offload),
// and the process-wide switch to one send per datagram where the kernel cannot do that.
#include "udp_train.h"

#include "dbg.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

enum class TrainState { unknown, on, off };
TrainState g_state = TrainState::unknown;

// Waits briefly for the next datagram; true when it is exactly `want`.
bool receive_exactly(int sock, const uint8_t* want, size_t size)
{
    pollfd p{sock, POLLIN, 0};
    if (poll(&p, 1, 1000) != 1)
        return false;
    uint8_t in[16];
    ssize_t n = recv(sock, in, sizeof in, MSG_DONTWAIT);
    return n == static_cast<ssize_t>(size) && memcmp(in, want, size) == 0;
}

// A train of 8 and 4 bytes from tx must arrive at rx as those two datagrams.
bool train_arrives_cut(int rx, int tx)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 ||
        getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len) < 0 ||
        connect(tx, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0)
        return false;
    uint8_t out[12];
    for (int i = 0; i < 12; ++i)
        out[i] = static_cast<uint8_t>(0xC0 + i);
    iovec iov{out, sizeof out};
    if (send_udp_train(tx, &iov, 1, 8) != static_cast<ssize_t>(sizeof out))
        return false;
    return receive_exactly(rx, out, 8) && receive_exactly(rx, out + 8, 4);
}

bool trains_work()
{
    int rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (rx < 0)
        return false;
    int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool ok = tx >= 0 && train_arrives_cut(rx, tx);
    if (tx >= 0)
        close(tx);
    close(rx);
    return ok;
}

} // namespace

int train_segments(size_t segment)
{
    if (segment == 0)
        return 0;
    size_t n = kTrainMaxBytes / segment;
    return n < kTrainMaxSegments ? static_cast<int>(n) : kTrainMaxSegments;
}

bool udp_trains_on()
{
    if (g_state == TrainState::unknown) {
        g_state = trains_work() ? TrainState::on : TrainState::off;
        if (g_state == TrainState::off)
            dbg_printf("UDP segmentation offload unavailable: one send per datagram\n");
    }
    return g_state == TrainState::on;
}

void make_udp_train(msghdr& msg, uint8_t* control, uint16_t segment)
{
    memset(control, 0, kTrainControlSize);
    msg.msg_control = control;
    msg.msg_controllen = kTrainControlSize;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = IPPROTO_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    memcpy(CMSG_DATA(cm), &segment, sizeof segment);
}

ssize_t send_udp_train(int sock, const iovec* iov, int iovcnt, uint16_t segment)
{
    alignas(cmsghdr) uint8_t control[kTrainControlSize];
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(iov);
    msg.msg_iovlen = static_cast<size_t>(iovcnt);
    make_udp_train(msg, control, segment);
    return sendmsg(sock, &msg, MSG_DONTWAIT);
}

bool udp_train_unsupported(int err)
{
    // EMSGSIZE is not among them: it speaks of this train's size against the path.
    if (err != EINVAL && err != ENOPROTOOPT && err != EIO)
        return false;
    if (g_state != TrainState::off) {
        g_state = TrainState::off;
        dbg_printf("UDP segmentation offload refused (%s): one send per datagram\n", strerror(err));
    }
    return true;
}
