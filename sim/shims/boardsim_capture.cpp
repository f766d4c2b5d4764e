// The board simulator's FPGA capture and playback: a block every 96 ms from a PCM file, the
// capture index and backlog registers moved in the unit's register file, every played block
// kept, and the codec control register logged with each sleep of the program.
#include "boardsim.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace boardsim {

namespace {

constexpr int kBlockSamplesSim = 768;
constexpr int64_t kBlockPeriodNs = 96'000'000; // 768 samples at 8000 Hz

int g_played_fd = -1;

// The capture: block k holds file samples from (k - backlog at start) * 768 on.
bool g_capture_started = false;
int64_t g_capture_start_us = 0;
uint32_t g_produced = 0;
uint32_t g_consumed = 0;
std::vector<int16_t> g_capture;
volatile uint8_t* g_regs = nullptr;
pthread_once_t g_regs_once = PTHREAD_ONCE_INIT;
std::atomic<bool> g_stalled{false};

void put_reg(uint32_t reg, uint16_t v)
{
    if (g_regs)
        memcpy(const_cast<uint8_t*>(g_regs + reg), &v, sizeof v);
}

void* capture_clock(void*)
{
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (;;) {
        int64_t ns = next.tv_nsec + kBlockPeriodNs;
        next.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
        next.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        while (real_clock_nanosleep()(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
        pthread_mutex_lock(&g_capture_lock);
        long long t = stamp_us();
        uint32_t k = g_produced++;
        publish_indices();
        logf("audio block=%u made t_us=%lld", k, t);
        pthread_mutex_unlock(&g_capture_lock);
    }
    return nullptr;
}

void load_capture_file()
{
    if (!g_capture_path[0])
        return;
    int fd = real_open()(g_capture_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        logf("capture file %s: %s", g_capture_path, strerror(errno));
        return;
    }
    uint8_t buf[8192];
    ssize_t n;
    uint8_t carry = 0;
    bool odd = false;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            if (!odd) {
                carry = buf[i];
                odd = true;
            } else {
                // The file is little-endian; the device delivers the processor's order.
                g_capture.push_back(static_cast<int16_t>(carry | buf[i] << 8));
                odd = false;
            }
        }
    }
    real_close()(fd);
    logf("capture file %s: %zu samples", g_capture_path, g_capture.size());
}

void map_registers()
{
    int fd = real_open()(kDevMemPath, O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        void* p = mmap64(nullptr, kFpgaRegisterSpan, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                         static_cast<off64_t>(kFpgaPhysBase));
        if (p != MAP_FAILED)
            g_regs = static_cast<volatile uint8_t*>(p);
        real_close()(fd);
    }
}

void start_capture()
{
    load_capture_file();
    pthread_once(&g_regs_once, map_registers);
    if (!g_regs)
        logf("audio: no register file, the capture indices stay still");
    g_produced = g_backlog_start;
    g_consumed = 0;
    g_capture_start_us = stamp_us();
    publish_indices();
    pthread_t t;
    if (pthread_create(&t, nullptr, capture_clock, nullptr) == 0)
        pthread_detach(t);
    logf("audio capture started: %u blocks waiting, one block every 96 ms", g_backlog_start);
    start_index_jumps();
    if (g_stall_ms)
        logf("capture stall of %u ms after %u ms", g_stall_ms, g_stall_after_ms);
}

// The stall, outside every lock: the capture clock goes on meanwhile.
void maybe_stall()
{
    if (!g_stall_ms || g_stalled.load(std::memory_order_relaxed))
        return;
    pthread_mutex_lock(&g_capture_lock);
    bool due = g_capture_started && stamp_us() - g_capture_start_us >= 1000LL * g_stall_after_ms;
    pthread_mutex_unlock(&g_capture_lock);
    if (!due || g_stalled.exchange(true))
        return;
    logf("audio capture stall t_us=%lld", stamp_us());
    usleep(g_stall_ms * 1000);
    logf("audio capture stall over t_us=%lld", stamp_us());
}

void fill_capture_block(uint8_t* block, uint32_t k)
{
    // The driver fills the header and the samples; the trailer is left as the caller had it.
    block[0] = 0xA5;
    block[1] = static_cast<uint8_t>(k);
    block[2] = 0x5A;
    block[3] = 0x5A;
    for (int n = 0; n < kBlockSamplesSim; ++n) {
        int16_t s = 0;
        if (k >= g_backlog_start) {
            size_t at = static_cast<size_t>(k - g_backlog_start) * kBlockSamplesSim + static_cast<size_t>(n);
            if (at < g_capture.size())
                s = g_capture[at];
        }
        memcpy(block + 4 + 2 * n, &s, sizeof s);
    }
}

// "main" for the program's first thread, else the thread's id: whose requests came in which order.
const char* thread_name(char* buf, size_t size)
{
    long tid = syscall(SYS_gettid);
    if (tid == static_cast<long>(getpid()))
        return "main";
    snprintf(buf, size, "%ld", tid);
    return buf;
}

} // namespace

pthread_mutex_t g_capture_lock = PTHREAD_MUTEX_INITIALIZER;
char g_played_path[256] = "/tmp/boardsim.played";
char g_capture_path[256] = "";
unsigned g_backlog_start = 0;
bool g_log_sleeps = false;
// A stall: the first capture request g_stall_after_ms or more after the capture starts
// answers only g_stall_ms later, as a sending thread held up would.
unsigned g_stall_after_ms = 0;
unsigned g_stall_ms = 0;

// Under g_capture_lock: the FPGA's view of what waits.
void publish_indices()
{
    if (g_produced - g_consumed > kMaxBacklog) {
        logf("audio capture overrun: %u blocks lost", g_produced - g_consumed - kMaxBacklog);
        g_consumed = g_produced - kMaxBacklog;
    }
    put_reg(kRegCaptureIndexA, static_cast<uint16_t>(g_produced + static_cast<uint32_t>(g_jump_a)));
    put_reg(kRegCaptureIndexB, static_cast<uint16_t>(g_consumed + static_cast<uint32_t>(g_jump_b)));
    put_reg(kRegCaptureBacklog, static_cast<uint16_t>(g_produced - g_consumed));
}

int audio_ioctl(unsigned long request, unsigned long arg)
{
    auto* block = reinterpret_cast<uint8_t*>(arg);
    char name_buf[24];
    switch (request) {
    case kAudioPlay: {
        // Byte 1 of the header is the sending board's block number, which the packet keeps.
        long long t = stamp_us();
        pthread_mutex_lock(&g_log_lock);
        if (g_played_fd < 0)
            g_played_fd = real_open()(g_played_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (g_played_fd >= 0 && write(g_played_fd, block, kAudioBlockSize) < 0) {
            // A lost block shows as a short file.
        }
        pthread_mutex_unlock(&g_log_lock);
        logf("audio play block=%u t_us=%lld", block[1], t);
        return 0;
    }
    case kAudioCapture: {
        maybe_stall();
        pthread_mutex_lock(&g_capture_lock);
        if (g_produced == g_consumed) {
            pthread_mutex_unlock(&g_capture_lock);
            memset(block, 0, 4 + 2 * kBlockSamplesSim);
            logf("audio capture: nothing waiting");
            return 0;
        }
        long long t = stamp_us();
        uint32_t k = g_consumed++;
        publish_indices();
        fill_capture_block(block, k);
        pthread_mutex_unlock(&g_capture_lock);
        logf("audio capture block=%u t_us=%lld", k, t);
        return 0;
    }
    case kAudioCtl12:
        pthread_mutex_lock(&g_capture_lock);
        if (!g_capture_started) {
            g_capture_started = true;
            start_capture();
        }
        pthread_mutex_unlock(&g_capture_lock);
        logf("audio %lu thread=%s", request, thread_name(name_buf, sizeof name_buf));
        return 0;
    case kAudioCtl11:
    case kAudioCtl13:
        logf("audio %lu thread=%s", request, thread_name(name_buf, sizeof name_buf));
        return 0;
    default:
        logf("audio unknown request %lu", request);
        errno = ENOTTY;
        return -1;
    }
}

// One line per sleep of the program: its length and the codec control register (bit 0 is the
// codec's enable line, pulsed low around a reset).
void log_sleep(int64_t us)
{
    if (!g_log_sleeps)
        return;
    pthread_once(&g_regs_once, map_registers);
    if (!g_regs) {
        logf("sleep %lld us reg22=-", static_cast<long long>(us));
        return;
    }
    uint16_t v;
    memcpy(&v, const_cast<const uint8_t*>(g_regs + kRegCodecControl), sizeof v);
    logf("sleep %lld us reg22=0x%04x", static_cast<long long>(us), v);
}

} // namespace boardsim
