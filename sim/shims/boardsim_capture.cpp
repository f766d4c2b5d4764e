// The board simulator's FPGA capture and playback: a block every 96 ms from a PCM file, the
// capture index and backlog registers moved in the unit's register file, every played block
// kept, and the codec control register logged with each sleep of the program.
#include "boardsim.h"

#include "time_units.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sched.h>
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

uint32_t g_clock_random = 1;

uint32_t clock_random()
{
    g_clock_random ^= g_clock_random << 13;
    g_clock_random ^= g_clock_random >> 17;
    g_clock_random ^= g_clock_random << 5;
    return g_clock_random;
}

// Under g_capture_lock: one block made.
void make_block()
{
    long long t = stamp_us();
    uint32_t k = g_produced++;
    publish_indices();
    logf("audio block=%u made t_us=%lld", k, t);
}

// Block k's time on the capture's own clock, its jitter and lateness included.
int64_t block_due_ns(int64_t start_ns, int64_t k)
{
    // The clock's rate in parts per million: fast when positive.
    auto period = static_cast<int64_t>(static_cast<double>(kBlockPeriodNs) / (1.0 + g_clock_ppm / 1e6));
    int64_t ns = start_ns + k * period;
    if (g_jitter_us)
        ns += (static_cast<int64_t>(clock_random() % (2 * g_jitter_us + 1)) - g_jitter_us) * 1000;
    if (g_late_every && k % g_late_every == 0)
        ns += static_cast<int64_t>(g_late_ms) * 1'000'000;
    return ns;
}

void* capture_clock(void*)
{
    if (g_realtime_clock) {
        sched_param sp{};
        sp.sched_priority = 10;
        int err = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
        logf("audio capture clock in real time: %s", err ? strerror(err) : "yes");
    }
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    int64_t start_ns = nsec_of(start);
    int64_t stop_from = start_ns + static_cast<int64_t>(g_stop_after_ms) * 1'000'000;
    int64_t stop_to = stop_from + static_cast<int64_t>(g_stop_ms) * 1'000'000;
    unsigned held = 0; // blocks of a stop that appear at its end
    for (int64_t k = 1;; ++k) {
        int64_t due = block_due_ns(start_ns, k);
        timespec next = timespec_of_nsec(due);
        while (real_clock_nanosleep()(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
        bool stopped = g_stop_ms && due >= stop_from && due < stop_to;
        pthread_mutex_lock(&g_capture_lock);
        if (stopped) {
            held += g_stop_burst ? 1 : 0;
        } else {
            if (held)
                logf("audio capture stop over: %u blocks at once t_us=%lld", held, stamp_us());
            for (; held > 0; --held)
                make_block();
            make_block();
        }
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
    g_clock_random = g_seed | 1;
    publish_indices();
    pthread_t t;
    if (pthread_create(&t, nullptr, capture_clock, nullptr) == 0)
        pthread_detach(t);
    logf("audio capture started: %u blocks waiting, one block every 96 ms", g_backlog_start);
    start_index_jumps();
    if (g_stall_ms)
        logf("capture stall of %u ms after %u ms", g_stall_ms, g_stall_after_ms);
    if (g_clock_ppm || g_jitter_us || g_late_every || g_stop_ms)
        logf("capture clock %+d ppm, jitter %lld us, one block in %u %u ms late, stop after %u ms for %u ms%s",
             g_clock_ppm, static_cast<long long>(g_jitter_us), g_late_every, g_late_ms, g_stop_after_ms, g_stop_ms,
             g_stop_burst ? ", its blocks at once" : "");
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
int g_clock_ppm = 0;
int64_t g_jitter_us = 0;
unsigned g_late_every = 0;
unsigned g_late_ms = 0;
unsigned g_stop_after_ms = 0;
unsigned g_stop_ms = 0;
bool g_stop_burst = false;
IndexLie g_index_lie = IndexLie::kNone;
BacklogLie g_backlog_lie = BacklogLie::kNone;
bool g_realtime_clock = false;

// Under g_capture_lock: the FPGA's view of what waits, as a faulty board may show it.
void publish_indices()
{
    if (g_produced - g_consumed > kMaxBacklog) {
        logf("audio capture overrun: %u blocks lost", g_produced - g_consumed - kMaxBacklog);
        g_consumed = g_produced - kMaxBacklog;
    }
    uint32_t a = g_produced + static_cast<uint32_t>(g_jump_a);
    uint32_t b = g_consumed + static_cast<uint32_t>(g_jump_b);
    static uint32_t frozen_a, frozen_b;
    static bool frozen;
    switch (g_index_lie) {
    case IndexLie::kNone: break;
    case IndexLie::kAhead: a += 100; break;
    case IndexLie::kBack: a = static_cast<uint32_t>(-(stamp_us() / 1000)); break;
    case IndexLie::kFreezeEqual:
    case IndexLie::kFreezeUnequal:
        if (!frozen) {
            frozen = true;
            frozen_a = a + (g_index_lie == IndexLie::kFreezeUnequal ? 1 : 0);
            frozen_b = a;
        }
        a = frozen_a;
        b = frozen_b;
        break;
    }
    put_reg(kRegCaptureIndexA, static_cast<uint16_t>(a));
    put_reg(kRegCaptureIndexB, static_cast<uint16_t>(b));
    uint16_t backlog = static_cast<uint16_t>(g_produced - g_consumed);
    switch (g_backlog_lie) {
    case BacklogLie::kNone: break;
    case BacklogLie::kZero: backlog = 0; break;
    case BacklogLie::k255: backlog = 255; break;
    case BacklogLie::kRandom: backlog = static_cast<uint16_t>(clock_random() & 0xFF); break;
    }
    put_reg(kRegCaptureBacklog, backlog);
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
