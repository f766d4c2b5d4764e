// Board simulator, preloaded into a daemon on a simulated unit: answers the board's device
// paths in place of the kernel drivers (spidev, the I2C and second SPI paths, GPIO, the codec
// and the intercom audio device), logs every request, plays the FPGA's capture from a PCM file
// (moving the capture registers in the unit's register file) and keeps every played block.
// Each block's production, capture read and playback write is logged with its number and a
// monotonic time stamp in microseconds, for latencies to be measured across units.
// On request it also misbehaves as a faulty board would: opens and requests of chosen devices
// fail, and the capture index registers jump; and it logs every sleep of the program with the
// codec control register of that moment, whose writes through the mapped window it cannot see.
//
// Built without the 64-bit time and offset switches: it defines every variant of the calls
// (open and open64, ioctl and the 32-bit targets' __ioctl_time64, the sleeps and their
// 64-bit time variants) itself.
#include "board_facts.h"
#include "hardware.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

extern "C" {
int open(const char* path, int flags, ...);
int open64(const char* path, int flags, ...);
int openat(int dirfd, const char* path, int flags, ...);
int openat64(int dirfd, const char* path, int flags, ...);
int __open_2(const char* path, int flags);
int __open64_2(const char* path, int flags);
int close(int fd);
int ioctl(int fd, unsigned long request, ...) noexcept;
int __ioctl_time64(int fd, unsigned long request, ...) noexcept;
int mknod(const char* path, mode_t mode, dev_t dev) noexcept;
// The 32-bit targets' sleeps with a 64-bit time: their timespec is 16 bytes.
int __nanosleep64(const void* req, void* rem);
int __clock_nanosleep_time64(clockid_t clock, int flags, const void* req, void* rem);
}

namespace {

enum Kind : uint8_t { kNone, kSpi0, kSpi1, kSpi2, kI2c, kSpiSw, kCodec, kGpio, kAudio };

struct Device {
    const char* path;
    Kind kind;
    const char* name; // in the log
};

constexpr Device kDevices[] = {
    {kSpiDevicePaths[0], kSpi0, "spi.0"},    {kSpiDevicePaths[1], kSpi1, "spi.1"},
    {kSpiDevicePaths[2], kSpi2, "spi.2"},    {kI2cDevicePath, kI2c, "i2c"},
    {kSpiSwDevicePath, kSpiSw, "spi-sw"},    {kCodecDevicePath, kCodec, "codec"},
    {kGpioDevicePath, kGpio, "gpio"},        {kAudioDevicePath, kAudio, "audio"},
};

constexpr int kBlockSamplesSim = 768;
constexpr int64_t kBlockPeriodNs = 96'000'000; // 768 samples at 8000 Hz
constexpr unsigned kMaxBacklog = 255;

using open_fn = int (*)(const char*, int, ...);
using openat_fn = int (*)(int, const char*, int, ...);
using close_fn = int (*)(int);
using ioctl_fn = int (*)(int, unsigned long, ...);
using mknod_fn = int (*)(const char*, mode_t, dev_t);
using sleep_fn = unsigned (*)(unsigned);
using usleep_fn = int (*)(useconds_t);
using nanosleep_fn = int (*)(const timespec*, timespec*);
using clock_nanosleep_fn = int (*)(clockid_t, int, const timespec*, timespec*);
using nanosleep64_fn = int (*)(const void*, void*);
using clock_nanosleep64_fn = int (*)(clockid_t, int, const void*, void*);

template <typename F> F real(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Settings, copied from the environment before it is cleaned for child processes.
char g_log_path[256] = "/tmp/boardsim.log";
char g_played_path[256] = "/tmp/boardsim.played";
char g_capture_path[256] = "";
char g_missing[1024] = "";
unsigned g_backlog_start = 0;
bool g_log_sleeps = false;
uint8_t g_spi_mode_start = 0;
// Faults: every Nth open of a device and every Nth request of each request number fails
// (0: none), and every g_jump_ms the capture index registers show values moved by arbitrary
// amounts.
unsigned g_fail_every[kAudio + 1];
std::atomic<unsigned> g_open_count[kAudio + 1];
struct RequestCount {
    Kind kind;
    unsigned long request;
    unsigned count;
};
RequestCount g_request_counts[64];
pthread_mutex_t g_fault_lock = PTHREAD_MUTEX_INITIALIZER;
unsigned g_jump_ms = 0;
uint32_t g_seed = 1;
int32_t g_jump_a = 0;
int32_t g_jump_b = 0;
// A stall: the first capture request g_stall_after_ms or more after the capture starts
// answers only g_stall_ms later, as a sending thread held up would.
unsigned g_stall_after_ms = 0;
unsigned g_stall_ms = 0;
std::atomic<bool> g_stalled{false};

int g_log_fd = -1;
int g_played_fd = -1;
pthread_mutex_t g_log_lock = PTHREAD_MUTEX_INITIALIZER;

constexpr int kMaxFd = 4096;
std::atomic<uint8_t> g_fd_kind[kMaxFd];

// Per-port SPI settings, GPIO levels and the bus devices' registers.
uint8_t g_spi_mode[3];
uint8_t g_spi_bits[3];
uint32_t g_spi_speed[3];
int g_gpio_level[65536];
uint8_t g_bus_regs[2][256][256];

// The capture: block k holds file samples from (k - backlog at start) * 768 on.
pthread_mutex_t g_capture_lock = PTHREAD_MUTEX_INITIALIZER;
bool g_capture_started = false;
int64_t g_capture_start_us = 0;
uint32_t g_produced = 0;
uint32_t g_consumed = 0;
std::vector<int16_t> g_capture;
volatile uint8_t* g_regs = nullptr;
pthread_once_t g_regs_once = PTHREAD_ONCE_INIT;

open_fn real_open() { static open_fn f = real<open_fn>("open"); return f; }
open_fn real_open64() { static open_fn f = real<open_fn>("open64"); return f; }
openat_fn real_openat() { static openat_fn f = real<openat_fn>("openat"); return f; }
openat_fn real_openat64() { static openat_fn f = real<openat_fn>("openat64"); return f; }
close_fn real_close() { static close_fn f = real<close_fn>("close"); return f; }
ioctl_fn real_ioctl() { static ioctl_fn f = real<ioctl_fn>("ioctl"); return f; }
ioctl_fn real_ioctl_time64()
{
    static ioctl_fn f = real<ioctl_fn>("__ioctl_time64");
    return f ? f : real_ioctl();
}
mknod_fn real_mknod() { static mknod_fn f = real<mknod_fn>("mknod"); return f; }
sleep_fn real_sleep() { static sleep_fn f = real<sleep_fn>("sleep"); return f; }
usleep_fn real_usleep() { static usleep_fn f = real<usleep_fn>("usleep"); return f; }
nanosleep_fn real_nanosleep() { static nanosleep_fn f = real<nanosleep_fn>("nanosleep"); return f; }
clock_nanosleep_fn real_clock_nanosleep()
{
    static clock_nanosleep_fn f = real<clock_nanosleep_fn>("clock_nanosleep");
    return f;
}
nanosleep64_fn real_nanosleep64() { static nanosleep64_fn f = real<nanosleep64_fn>("__nanosleep64"); return f; }
clock_nanosleep64_fn real_clock_nanosleep64()
{
    static clock_nanosleep64_fn f = real<clock_nanosleep64_fn>("__clock_nanosleep_time64");
    return f;
}

[[gnu::format(printf, 1, 2)]] void logf(const char* fmt, ...)
{
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    size_t len = static_cast<size_t>(n) < sizeof line - 2 ? static_cast<size_t>(n) : sizeof line - 2;
    line[len++] = '\n';
    pthread_mutex_lock(&g_log_lock);
    if (g_log_fd < 0)
        g_log_fd = real_open()(g_log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (g_log_fd >= 0 && write(g_log_fd, line, len) < 0) {
        // Nothing to do: the log is the only place to report to.
    }
    pthread_mutex_unlock(&g_log_lock);
}

// The one clock of the log's time stamps: CLOCK_MONOTONIC, in microseconds, which every
// unit on this machine shares.
long long stamp_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Hex dump of up to 64 bytes into out.
const char* hex(const uint8_t* p, size_t n, char* out, size_t out_size)
{
    size_t shown = n < 64 ? n : 64;
    size_t at = 0;
    out[0] = 0;
    for (size_t i = 0; i < shown && at + 4 < out_size; ++i)
        at += static_cast<size_t>(snprintf(out + at, out_size - at, i ? " %02x" : "%02x", p[i]));
    return out;
}

void copy_env(const char* name, char* dst, size_t size)
{
    if (const char* v = getenv(name))
        snprintf(dst, size, "%s", v);
}

const Device* device_of(const char* path)
{
    if (!path)
        return nullptr;
    for (const Device& d : kDevices)
        if (strcmp(path, d.path) == 0)
            return &d;
    return nullptr;
}

const Device* device_of(Kind kind)
{
    for (const Device& d : kDevices)
        if (d.kind == kind)
            return &d;
    return nullptr;
}

bool listed_missing(const char* path)
{
    size_t n = strlen(path);
    for (const char* p = g_missing; *p;) {
        const char* end = strchr(p, ':');
        size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
        if (len == n && strncmp(p, path, n) == 0)
            return true;
        if (!end)
            break;
        p = end + 1;
    }
    return false;
}

Kind kind_of(int fd)
{
    return (fd >= 0 && fd < kMaxFd) ? static_cast<Kind>(g_fd_kind[fd].load()) : kNone;
}

// A device path opens a descriptor of /dev/null that the simulator answers for.
int open_device(const Device& d, int flags)
{
    if (listed_missing(d.path)) {
        logf("open %s failed (missing)", d.path);
        errno = ENOENT;
        return -1;
    }
    if (unsigned every = g_fail_every[d.kind]; every && ++g_open_count[d.kind] % every == 0) {
        logf("open %s failed (fault)", d.path);
        errno = EIO;
        return -1;
    }
    int fd = real_open()("/dev/null", O_RDWR | (flags & O_CLOEXEC));
    if (fd < 0)
        return fd;
    if (fd >= kMaxFd) {
        real_close()(fd);
        errno = EMFILE;
        return -1;
    }
    g_fd_kind[fd] = d.kind;
    logf("open %s", d.path);
    return fd;
}

void put_reg(uint32_t reg, uint16_t v)
{
    if (g_regs)
        memcpy(const_cast<uint8_t*>(g_regs + reg), &v, sizeof v);
}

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

uint32_t next_random()
{
    // xorshift32: the same seed gives the same jumps.
    g_seed ^= g_seed << 13;
    g_seed ^= g_seed >> 17;
    g_seed ^= g_seed << 5;
    return g_seed;
}

// A displacement of an index: a few blocks either way, back far, or on beyond the ring.
int32_t jump_amount()
{
    uint32_t r = next_random();
    int32_t size = static_cast<int32_t>(r >> 8);
    switch (r & 3) {
    case 0: return size % 9 - 4;
    case 1: return -(1 + size % 2000);
    case 2: return static_cast<int32_t>(kMaxBacklog) + 1 + size % 30000;
    default: return 0;
    }
}

void* index_jumper(void*)
{
    for (;;) {
        real_usleep()(g_jump_ms * 1000);
        pthread_mutex_lock(&g_capture_lock);
        g_jump_a = jump_amount();
        g_jump_b = jump_amount();
        publish_indices();
        logf("capture index jump: shown %+d and %+d off", g_jump_a, g_jump_b);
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
    if (g_jump_ms) {
        if (pthread_create(&t, nullptr, index_jumper, nullptr) == 0)
            pthread_detach(t);
        logf("capture index jumps every %u ms, seed %u", g_jump_ms, g_seed);
    }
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

int spi_ioctl(int port, const char* name, unsigned long request, unsigned long arg)
{
    auto* p = reinterpret_cast<void*>(arg);
    if (_IOC_TYPE(request) == SPI_IOC_MAGIC && _IOC_NR(request) == 0 && _IOC_DIR(request) == _IOC_WRITE) {
        size_t count = _IOC_SIZE(request) / sizeof(spi_ioc_transfer);
        auto* tr = static_cast<spi_ioc_transfer*>(p);
        int total = 0;
        for (size_t i = 0; i < count; ++i) {
            char text[200];
            const auto* tx = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(tr[i].tx_buf));
            auto* rx = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(tr[i].rx_buf));
            logf("%s xfer len=%u speed=%u bits=%u delay=%u cs_change=%u tx=%s", name, tr[i].len,
                 tr[i].speed_hz, tr[i].bits_per_word, tr[i].delay_usecs, tr[i].cs_change,
                 tx ? hex(tx, tr[i].len, text, sizeof text) : "-");
            if (rx)
                memset(rx, 0, tr[i].len);
            total += static_cast<int>(tr[i].len);
        }
        return total;
    }
    switch (request) {
    case SPI_IOC_RD_MODE:
        *static_cast<uint8_t*>(p) = g_spi_mode[port];
        logf("%s rd_mode -> 0x%02x", name, g_spi_mode[port]);
        return 0;
    case SPI_IOC_WR_MODE:
        g_spi_mode[port] = *static_cast<uint8_t*>(p);
        logf("%s wr_mode 0x%02x", name, g_spi_mode[port]);
        return 0;
    case SPI_IOC_RD_BITS_PER_WORD:
        *static_cast<uint8_t*>(p) = g_spi_bits[port];
        logf("%s rd_bits -> %u", name, g_spi_bits[port]);
        return 0;
    case SPI_IOC_WR_BITS_PER_WORD:
        g_spi_bits[port] = *static_cast<uint8_t*>(p);
        logf("%s wr_bits %u", name, g_spi_bits[port]);
        return 0;
    case SPI_IOC_RD_MAX_SPEED_HZ:
        memcpy(p, &g_spi_speed[port], sizeof(uint32_t));
        logf("%s rd_speed -> %u", name, g_spi_speed[port]);
        return 0;
    case SPI_IOC_WR_MAX_SPEED_HZ:
        memcpy(&g_spi_speed[port], p, sizeof(uint32_t));
        logf("%s wr_speed %u", name, g_spi_speed[port]);
        return 0;
    default:
        logf("%s unknown request 0x%lx", name, request);
        errno = ENOTTY;
        return -1;
    }
}

// The I2C device and the second SPI path keep what was written per device and register.
int bus_ioctl(int bus, const char* name, unsigned long request, unsigned long arg)
{
    auto* rec = reinterpret_cast<BusRecord*>(arg);
    if ((request != kBusRead && request != kBusWrite) || rec->count > kBusDataMax) {
        logf("%s unknown request %lu", name, request);
        errno = request == kBusRead || request == kBusWrite ? EINVAL : ENOTTY;
        return -1;
    }
    uint8_t* regs = g_bus_regs[bus][rec->address];
    for (unsigned i = 0; i < rec->count; ++i) {
        uint8_t& r = regs[(rec->reg + i) & 0xFF];
        if (request == kBusWrite)
            r = rec->data[i];
        else
            rec->data[i] = r;
    }
    char text[200];
    logf("%s %s addr=%02x reg=%02x count=%u data=%s", name, request == kBusWrite ? "write" : "read",
         rec->address, rec->reg, rec->count, hex(rec->data, rec->count, text, sizeof text));
    return 0;
}

int gpio_ioctl(unsigned long request, unsigned long arg)
{
    unsigned pin = static_cast<unsigned>(request & 0xFFFF);
    switch (request & 0xFFFF0000UL) {
    case kGpioSet:
        g_gpio_level[pin] = static_cast<int>(static_cast<uint32_t>(arg));
        logf("gpio set pin=%u level=%d", pin, g_gpio_level[pin]);
        return 0;
    case kGpioGet:
        *reinterpret_cast<int*>(arg) = g_gpio_level[pin];
        logf("gpio get pin=%u -> %d", pin, g_gpio_level[pin]);
        return 0;
    case 0:
        logf("gpio config pin=%u arg=0x%08lx", pin, arg & 0xFFFFFFFFUL);
        return 0;
    default:
        logf("gpio unknown request 0x%lx", request);
        errno = ENOTTY;
        return -1;
    }
}

int codec_ioctl(unsigned long request, unsigned long arg)
{
    const auto* rec = reinterpret_cast<const CodecRecord*>(arg);
    logf("codec request=%lu a=%u b=%u c=%u", request, rec->a, rec->b, rec->c);
    return 0;
}

// Counts the request per device and request number; true on every Nth of each.
bool request_fails(Kind kind, unsigned long request)
{
    unsigned every = g_fail_every[kind];
    if (!every)
        return false;
    bool fails = false;
    pthread_mutex_lock(&g_fault_lock);
    for (RequestCount& c : g_request_counts) {
        if (c.kind == kNone) {
            c = {kind, request, 0};
        }
        if (c.kind == kind && c.request == request) {
            fails = ++c.count % every == 0;
            break;
        }
    }
    pthread_mutex_unlock(&g_fault_lock);
    return fails;
}

int device_ioctl(Kind kind, unsigned long request, unsigned long arg)
{
    if (request_fails(kind, request)) {
        logf("%s request %lu failed (fault)", device_of(kind)->name, request);
        errno = EIO;
        return -1;
    }
    switch (kind) {
    case kSpi0: return spi_ioctl(0, "spi.0", request, arg);
    case kSpi1: return spi_ioctl(1, "spi.1", request, arg);
    case kSpi2: return spi_ioctl(2, "spi.2", request, arg);
    case kI2c: return bus_ioctl(0, "i2c", request, arg);
    case kSpiSw: return bus_ioctl(1, "spi-sw", request, arg);
    case kGpio: return gpio_ioctl(request, arg);
    case kCodec: return codec_ioctl(request, arg);
    case kAudio: return audio_ioctl(request, arg);
    case kNone: break;
    }
    errno = ENOTTY;
    return -1;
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

int64_t timespec_us(const timespec* t)
{
    return t ? static_cast<int64_t>(t->tv_sec) * 1000000 + t->tv_nsec / 1000 : 0;
}

// A 64-bit time's timespec of a 32-bit target: the seconds, then the nanoseconds in the
// 32-bit half that follows them in memory order (after a padding word on big-endian).
int64_t timespec64_us(const void* t)
{
    if (!t)
        return 0;
    int64_t sec;
    int32_t nsec;
    memcpy(&sec, t, sizeof sec);
    memcpy(&nsec, static_cast<const uint8_t*>(t) + (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 12 : 8), sizeof nsec);
    return sec * 1000000 + nsec / 1000;
}

// Length of a sleep until an absolute time of the clock.
int64_t until_us(clockid_t clock, int flags, int64_t us)
{
    if (!(flags & TIMER_ABSTIME))
        return us;
    timespec now;
    clock_gettime(clock, &now);
    return us - timespec_us(&now);
}

bool wants_mode(int flags) { return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE; }

// "PATH:N,PATH:N...": every Nth open and request of the device at PATH fails.
void parse_faults(const char* list)
{
    for (const char* p = list; p && *p;) {
        const char* end = strchr(p, ',');
        size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
        char entry[256];
        snprintf(entry, sizeof entry, "%.*s", static_cast<int>(len), p);
        unsigned every = 1;
        if (char* colon = strrchr(entry, ':')) {
            *colon = 0;
            every = static_cast<unsigned>(strtoul(colon + 1, nullptr, 10));
        }
        if (const Device* d = device_of(entry))
            g_fail_every[d->kind] = every;
        if (!end)
            break;
        p = end + 1;
    }
}

[[gnu::constructor]] void boardsim_init()
{
    copy_env("BOARDSIM_LOG", g_log_path, sizeof g_log_path);
    copy_env("BOARDSIM_PLAYED", g_played_path, sizeof g_played_path);
    copy_env("BOARDSIM_CAPTURE", g_capture_path, sizeof g_capture_path);
    copy_env("BOARDSIM_MISSING", g_missing, sizeof g_missing);
    if (const char* v = getenv("BOARDSIM_BACKLOG"))
        g_backlog_start = static_cast<unsigned>(strtoul(v, nullptr, 0)) & 0xFF;
    if (const char* v = getenv("BOARDSIM_SLEEPS"))
        g_log_sleeps = strcmp(v, "1") == 0;
    if (const char* v = getenv("BOARDSIM_SPI_MODE"))
        g_spi_mode_start = static_cast<uint8_t>(strtoul(v, nullptr, 0));
    parse_faults(getenv("BOARDSIM_FAIL"));
    if (const char* v = getenv("BOARDSIM_INDEX_JUMPS"))
        g_jump_ms = static_cast<unsigned>(strtoul(v, nullptr, 0));
    if (const char* v = getenv("BOARDSIM_CAPTURE_STALL")) {
        char* end = nullptr;
        g_stall_after_ms = static_cast<unsigned>(strtoul(v, &end, 10));
        if (end && *end == ':')
            g_stall_ms = static_cast<unsigned>(strtoul(end + 1, nullptr, 10));
    }
    if (const char* v = getenv("BOARDSIM_SEED"))
        g_seed = static_cast<uint32_t>(strtoul(v, nullptr, 0)) | 1;
    for (int i = 0; i < 3; ++i) {
        g_spi_mode[i] = g_spi_mode_start;
        g_spi_bits[i] = 8;
        g_spi_speed[i] = 500000;
    }
    // The board is this process's alone: the shell and the platform scripts it starts run
    // without the simulator (and, natively or under the emulator, without a foreign preload).
    unsetenv("LD_PRELOAD");
    if (const char* q = getenv("QEMU_SET_ENV"); q && strncmp(q, "LD_PRELOAD=", 11) == 0)
        unsetenv("QEMU_SET_ENV");
}

int do_open(open_fn next, const char* path, int flags, mode_t mode)
{
    if (const Device* d = device_of(path))
        return open_device(*d, flags);
    return next(path, flags, mode);
}

int do_openat(openat_fn next, int dirfd, const char* path, int flags, mode_t mode)
{
    if (const Device* d = device_of(path))
        return open_device(*d, flags);
    return next(dirfd, path, flags, mode);
}

int do_ioctl(ioctl_fn next, int fd, unsigned long request, unsigned long arg)
{
    Kind kind = kind_of(fd);
    if (kind == kNone)
        return next(fd, request, arg);
    return device_ioctl(kind, request, arg);
}

} // namespace

extern "C" {

int open(const char* path, int flags, ...)
{
    mode_t mode = 0;
    if (wants_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    return do_open(real_open(), path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    mode_t mode = 0;
    if (wants_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    return do_open(real_open64(), path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...)
{
    mode_t mode = 0;
    if (wants_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    return do_openat(real_openat(), dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...)
{
    mode_t mode = 0;
    if (wants_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    return do_openat(real_openat64(), dirfd, path, flags, mode);
}

int __open_2(const char* path, int flags) { return do_open(real_open(), path, flags, 0); }

int __open64_2(const char* path, int flags) { return do_open(real_open64(), path, flags, 0); }

int close(int fd)
{
    Kind kind = kind_of(fd);
    if (kind != kNone) {
        g_fd_kind[fd] = kNone;
        logf("close %s", device_of(kind)->path);
    }
    return real_close()(fd);
}

int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list ap;
    va_start(ap, request);
    unsigned long arg = va_arg(ap, unsigned long);
    va_end(ap);
    return do_ioctl(real_ioctl(), fd, request, arg);
}

int __ioctl_time64(int fd, unsigned long request, ...) noexcept
{
    va_list ap;
    va_start(ap, request);
    unsigned long arg = va_arg(ap, unsigned long);
    va_end(ap);
    return do_ioctl(real_ioctl_time64(), fd, request, arg);
}

// A device node made for a board device becomes a plain file: a node of this machine's
// numbers could belong to one of its own drivers.
int mknod(const char* path, mode_t mode, dev_t dev) noexcept
{
    if (!device_of(path))
        return real_mknod()(path, mode, dev);
    logf("mknod %s %s %u,%u mode %04o", path, S_ISCHR(mode) ? "char" : "other", major(dev), minor(dev),
         static_cast<unsigned>(mode & 07777));
    int fd = real_open()(path, O_WRONLY | O_CREAT | O_CLOEXEC, mode & 0777);
    if (fd < 0)
        return -1;
    real_close()(fd);
    return 0;
}

unsigned sleep(unsigned seconds)
{
    log_sleep(static_cast<int64_t>(seconds) * 1000000);
    return real_sleep()(seconds);
}

int usleep(useconds_t us)
{
    log_sleep(us);
    return real_usleep()(us);
}

int nanosleep(const timespec* req, timespec* rem)
{
    log_sleep(timespec_us(req));
    return real_nanosleep()(req, rem);
}

int clock_nanosleep(clockid_t clock, int flags, const timespec* req, timespec* rem)
{
    log_sleep(until_us(clock, flags, timespec_us(req)));
    return real_clock_nanosleep()(clock, flags, req, rem);
}

int __nanosleep64(const void* req, void* rem)
{
    log_sleep(timespec64_us(req));
    return real_nanosleep64()(req, rem);
}

int __clock_nanosleep_time64(clockid_t clock, int flags, const void* req, void* rem)
{
    log_sleep(until_us(clock, flags, timespec64_us(req)));
    return real_clock_nanosleep64()(clock, flags, req, rem);
}

} // extern "C"
