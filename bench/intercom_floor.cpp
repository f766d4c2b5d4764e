// The intercom bench's floor: the least a unit can do for two-way speech with the same device
// requests and datagrams as the intercom daemon. One thread wakes once per captured block
// (96 ms), reads what waits, encodes it to A-law and sends it; the other blocks in recv,
// decodes and plays. No polling, no sender filter, no codec set-up.
//
// usage: intercom_floor PEER_ADDR   (run under the board simulator: sim/shims/boardsim)
#include "board_window.h"
#include "hardware.h"
#include "network_audio.h"
#include "time_units.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr long kBlockPeriodNs = 96'000'000;

int g_audio = -1;
int g_send = -1;
uint8_t g_send_block[kBlockSize];
uint8_t g_recv_block[kBlockSize];

void* send_loop(void*)
{
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    uint16_t counter = 0;
    for (;;) {
        next = timespec_of_nsec(nsec_of(next) + kBlockPeriodNs);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
        while (reg_read16(kRegCaptureIndexA) != reg_read16(kRegCaptureIndexB)) {
            ioctl(g_audio, kAudioCapture, g_send_block);
            size_t len = make_packet(g_send_block, counter);
            ++counter;
            send(g_send, g_send_block, len, 0);
        }
    }
    return nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2 || strcmp(argv[1], "--help") == 0) {
        fprintf(argc == 2 ? stdout : stderr, "usage: intercom_floor PEER_ADDR\n"
                                             "Two-way intercom audio with PEER_ADDR on UDP port %d, run under sim/shims/boardsim.\n",
                kIntercomPortUnicast);
        return argc == 2 ? 0 : 2;
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(kIntercomPortUnicast);
    if (inet_pton(AF_INET, argv[1], &peer.sin_addr) != 1) {
        fprintf(stderr, "intercom_floor: not an IPv4 address: %s\n", argv[1]);
        return 2;
    }
    map_board_banks();
    build_conversion_tables();
    g_audio = open(kAudioDevicePath, O_RDWR | O_CLOEXEC);
    g_send = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int recv_sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(kIntercomPortUnicast);
    if (g_audio < 0 || g_send < 0 || recv_sock < 0 ||
        connect(g_send, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0 ||
        bind(recv_sock, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        perror("intercom_floor");
        return 1;
    }
    // The capture starts with this request, as for the daemon.
    ioctl(g_audio, kAudioCtl12, 0UL);
    pthread_t t;
    if (pthread_create(&t, nullptr, send_loop, nullptr) != 0) {
        fprintf(stderr, "intercom_floor: no sending thread\n");
        return 1;
    }
    for (;;) {
        ssize_t n = recv(recv_sock, g_recv_block, kBlockSize, 0);
        if (n <= 0)
            continue;
        decode_packet(g_recv_block);
        ioctl(g_audio, kAudioPlay, g_recv_block);
    }
}
