// The live bench's saturation run: feeds a relay frames as fast as it delivers them and counts
// the frames that reach every receiver. A frame goes out when fewer than WINDOW frames are
// still on their way to the slowest receiver, or while the relay's intake is nearly empty
// (a relay that holds frames inside), so the relay is never idle and its intake never
// overflows; a relay that loses frames is fed again after a short stall.
//
// usage: saturate [--receivers N | --ts] [--seconds S] [--window W] [--max-frames M]
// Binds the receivers, prints "ready", waits for a line on standard input, then feeds
// 127.0.0.1:18005 and prints one line of results: key=value pairs.
#include "time_units.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <string_view>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kFrameBytes = 3080;
constexpr int kIntake = 18005;
constexpr int kBasePort = 20000; // receiver i: RTP on kBasePort + 2i, RTCP on the next port
constexpr int kTsPort = 1234;
constexpr int kMaxReceivers = 32;
// Frames paced at real time before the count starts: the relays' start-up stays outside.
constexpr int kWarmFrames = 20;
constexpr int64_t kFrameNs = int64_t{kFrameBytes} * 1'000'000'000 / (48000 * 4);
// With every frame of the window lost or stuck, one more goes out after this long.
constexpr int64_t kStallNs = 20'000'000;
// An intake queue below this (about two datagrams of a frame, kernel overhead included)
// counts as nearly empty.
constexpr long kHungryBytes = 12 * 1024;
constexpr int kBatch = 64;
constexpr size_t kDatagramMax = 2048;

// The feeder's frame starts with "BnCh" and its index (little-endian); the relays swap
// 16-bit words, so the receivers look for the swapped bytes.
constexpr std::array<uint8_t, 4> kMagicSwapped = {'n', 'B', 'h', 'C'};

[[noreturn]] void usage(int status)
{
    fprintf(status ? stderr : stdout,
            "usage: saturate [--receivers N | --ts] [--seconds S] [--window W] [--max-frames M]\n"
            "Feeds 3080-byte frames to 127.0.0.1:18005 as fast as the N RTP receivers on\n"
            "127.0.0.1:20000+2i (default 32), or the transport stream's one on port 1234,\n"
            "get them, for S seconds (default 3) with at most W frames (default 8) under way,\n"
            "M frames at the most (default 1000000).\n");
    exit(status);
}

int64_t now_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return nsec_of(t);
}

int bind_port(int port)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    int size = 1 << 20;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (s < 0 || setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0 ||
        bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        fprintf(stderr, "saturate: port %d: %s\n", port, strerror(errno));
        exit(1);
    }
    return s;
}

// The frame index a datagram starts, or -1 when it carries no frame's first bytes.
int64_t frame_index(const uint8_t* d, size_t n)
{
    const void* at = memmem(d, n, kMagicSwapped.data(), kMagicSwapped.size());
    if (!at)
        return -1;
    const uint8_t* p = static_cast<const uint8_t*>(at) + 4;
    if (p + 4 > d + n)
        return -1;
    // Bytes swapped in pairs: index bytes 0 1 2 3 arrive as 1 0 3 2.
    return static_cast<int64_t>(p[1] | p[0] << 8 | p[3] << 16 | static_cast<uint32_t>(p[2]) << 24);
}

// Bytes waiting in the subject's intake socket (its receive queue's memory), -1 if unknown.
long intake_queue_bytes()
{
    FILE* f = fopen("/proc/net/udp", "r");
    if (!f)
        return -1;
    char line[256];
    long queued = -1;
    while (fgets(line, sizeof line, f)) {
        unsigned port = 0;
        unsigned long tx = 0;
        unsigned long rx = 0;
        if (sscanf(line, " %*d: %*x:%x %*x:%*x %*x %lx:%lx", &port, &tx, &rx) == 3 && port == kIntake) {
            queued = static_cast<long>(rx);
            break;
        }
    }
    fclose(f);
    return queued;
}

struct Receiver {
    int fd = -1;
    bool rtp = true;     // false: the RTCP port beside it, drained only
    int64_t latest = -1; // highest frame index seen
};

} // namespace

int main(int argc, char** argv)
{
    int receivers = kMaxReceivers;
    bool ts = false;
    double seconds = 3;
    int window = 8;
    int max_frames = 1000000;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--help")
            usage(0);
        else if (a == "--ts")
            ts = true;
        else if (a == "--receivers" && i + 1 < argc)
            receivers = atoi(argv[++i]);
        else if (a == "--seconds" && i + 1 < argc)
            seconds = atof(argv[++i]);
        else if (a == "--window" && i + 1 < argc)
            window = atoi(argv[++i]);
        else if (a == "--max-frames" && i + 1 < argc)
            max_frames = atoi(argv[++i]);
        else
            usage(2);
    }
    if (receivers < 1 || receivers > kMaxReceivers || seconds <= 0 || window < 1 || max_frames < 1)
        usage(2);
    if (ts)
        receivers = 1;

    std::vector<Receiver> rx;
    if (ts) {
        rx.push_back({bind_port(kTsPort), true, -1});
    } else {
        for (int i = 0; i < receivers; ++i) {
            rx.push_back({bind_port(kBasePort + 2 * i), true, -1});
            rx.push_back({bind_port(kBasePort + 2 * i + 1), false, -1});
        }
    }
    int ep = epoll_create1(0);
    for (size_t i = 0; i < rx.size(); ++i) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_ADD, rx[i].fd, &ev);
    }
    int feed = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in intake{};
    intake.sin_family = AF_INET;
    intake.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    intake.sin_port = htons(kIntake);
    if (feed < 0 || connect(feed, reinterpret_cast<sockaddr*>(&intake), sizeof intake) != 0) {
        perror("saturate: intake");
        return 1;
    }

    printf("ready\n");
    fflush(stdout);
    char line[16];
    if (!fgets(line, sizeof line, stdin))
        return 1;

    const size_t total = static_cast<size_t>(kWarmFrames + max_frames);
    std::vector<uint8_t> reached(total, 0); // receivers that got the frame's first bytes
    std::array<uint8_t, kFrameBytes> frame{};
    memcpy(frame.data(), "BnCh", 4);
    static std::array<std::array<uint8_t, kDatagramMax>, kBatch> bufs;
    std::array<mmsghdr, kBatch> msgs{};
    std::array<iovec, kBatch> iovs{};
    for (int i = 0; i < kBatch; ++i) {
        iovs[static_cast<size_t>(i)] = {bufs[static_cast<size_t>(i)].data(), kDatagramMax};
        msgs[static_cast<size_t>(i)].msg_hdr.msg_iov = &iovs[static_cast<size_t>(i)];
        msgs[static_cast<size_t>(i)].msg_hdr.msg_iovlen = 1;
    }

    int64_t next = 0;          // next frame to send
    int64_t progress = -1;     // the slowest receiver's latest frame
    int64_t last_progress_ns = now_ns();
    int64_t start_ns = 0;      // when the first counted frame went out
    int64_t end_ns = 0;        // when the last counted frame reached every receiver
    int64_t stop_ns = 0;
    int64_t complete = 0;
    int64_t datagrams = 0;
    int64_t stalls = 0;
    int64_t warm_due = now_ns();
    int64_t sent_counted = 0;
    int64_t finished_ns = 0;   // feeding ended: wait for stragglers until quiet
    int64_t last_look_ns = 0;
    int64_t hungry_sends = 0;

    for (;;) {
        int64_t t = now_ns();
        bool feeding = finished_ns == 0;
        if (feeding && next < kWarmFrames) {
            if (t >= warm_due) {
                uint32_t k = static_cast<uint32_t>(next);
                memcpy(frame.data() + 4, &k, 4);
                send(feed, frame.data(), frame.size(), 0);
                ++next;
                warm_due += kFrameNs;
                if (next == kWarmFrames)
                    warm_due = t + 300'000'000; // let the warm frames drain
            }
        } else if (feeding && t >= warm_due) {
            if (start_ns == 0) {
                start_ns = t;
                stop_ns = t + static_cast<int64_t>(seconds * 1e9);
                last_progress_ns = t;
            }
            if (t >= stop_ns || static_cast<size_t>(next) >= total) {
                finished_ns = t;
            } else {
                bool stalled = t - last_progress_ns > kStallNs;
                // A subject that holds frames inside (it sends in bursts) gets more as long as
                // its intake is nearly empty: it is not behind, only buffering.
                bool hungry = false;
                if (next - progress - 1 >= window && !stalled && t - last_look_ns > 1'000'000) {
                    last_look_ns = t;
                    long q = intake_queue_bytes();
                    hungry = q >= 0 && q < kHungryBytes;
                    hungry_sends += hungry;
                }
                if (next - progress - 1 < window || stalled || hungry) {
                    if (stalled && next - progress - 1 >= window) {
                        ++stalls;
                        last_progress_ns = t;
                    }
                    uint32_t k = static_cast<uint32_t>(next);
                    memcpy(frame.data() + 4, &k, 4);
                        send(feed, frame.data(), frame.size(), 0);
                    ++next;
                    ++sent_counted;
                    continue;
                }
            }
        }
        if (finished_ns && t - std::max(finished_ns, last_progress_ns) > 500'000'000)
            break;

        std::array<epoll_event, 80> evs;
        int timeout = next < kWarmFrames || (start_ns == 0 && next == kWarmFrames) ? 1 : 5;
        int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), timeout);
        for (int e = 0; e < n; ++e) {
            Receiver& r = rx[evs[static_cast<size_t>(e)].data.u64];
            for (;;) {
                int got = recvmmsg(r.fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
                if (got <= 0)
                    break;
                int64_t arrived = now_ns();
                for (int m = 0; m < got && r.rtp; ++m) {
                    ++datagrams;
                    int64_t idx = frame_index(bufs[static_cast<size_t>(m)].data(), msgs[static_cast<size_t>(m)].msg_len);
                    if (idx < 0 || idx >= next)
                        continue;
                    r.latest = std::max(r.latest, idx);
                    if (++reached[static_cast<size_t>(idx)] == receivers && idx >= kWarmFrames) {
                        ++complete;
                        end_ns = arrived;
                    }
                }
                if (got < kBatch)
                    break;
            }
        }
        int64_t slowest = INT64_MAX;
        for (const Receiver& r : rx)
            if (r.rtp)
                slowest = std::min(slowest, r.latest);
        if (slowest > progress) {
            progress = slowest;
            last_progress_ns = now_ns();
        }
    }

    double elapsed = end_ns > start_ns ? static_cast<double>(end_ns - start_ns) / 1e9 : 0;
    printf("fps=%.1f complete=%lld sent=%lld seconds=%.3f datagrams=%lld stalls=%lld hungry=%lld\n",
           elapsed > 0 ? static_cast<double>(complete) / elapsed : 0.0, static_cast<long long>(complete),
           static_cast<long long>(sent_counted), elapsed, static_cast<long long>(datagrams),
           static_cast<long long>(stalls), static_cast<long long>(hungry_sends));
    return 0;
}
