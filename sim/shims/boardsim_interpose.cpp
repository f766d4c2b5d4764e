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
#include "boardsim.h"

#include "time_units.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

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

namespace boardsim {

namespace {

using openat_fn = int (*)(int, const char*, int, ...);
using ioctl_fn = int (*)(int, unsigned long, ...);
using mknod_fn = int (*)(const char*, mode_t, dev_t);
using sleep_fn = unsigned (*)(unsigned);
using nanosleep_fn = int (*)(const timespec*, timespec*);
using nanosleep64_fn = int (*)(const void*, void*);
using clock_nanosleep64_fn = int (*)(clockid_t, int, const void*, void*);

template <typename F> F real(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

int g_log_fd = -1;

open_fn real_open64() { static open_fn f = real<open_fn>("open64"); return f; }
openat_fn real_openat() { static openat_fn f = real<openat_fn>("openat"); return f; }
openat_fn real_openat64() { static openat_fn f = real<openat_fn>("openat64"); return f; }
ioctl_fn real_ioctl() { static ioctl_fn f = real<ioctl_fn>("ioctl"); return f; }
ioctl_fn real_ioctl_time64()
{
    static ioctl_fn f = real<ioctl_fn>("__ioctl_time64");
    return f ? f : real_ioctl();
}
mknod_fn real_mknod() { static mknod_fn f = real<mknod_fn>("mknod"); return f; }
sleep_fn real_sleep() { static sleep_fn f = real<sleep_fn>("sleep"); return f; }
nanosleep_fn real_nanosleep() { static nanosleep_fn f = real<nanosleep_fn>("nanosleep"); return f; }
nanosleep64_fn real_nanosleep64() { static nanosleep64_fn f = real<nanosleep64_fn>("__nanosleep64"); return f; }
clock_nanosleep64_fn real_clock_nanosleep64()
{
    static clock_nanosleep64_fn f = real<clock_nanosleep64_fn>("__clock_nanosleep_time64");
    return f;
}

void copy_env(const char* name, char* dst, size_t size)
{
    if (const char* v = getenv(name))
        snprintf(dst, size, "%s", v);
}

int64_t timespec_us(const timespec* t)
{
    return t ? usec_of(*t) : 0;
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
    if (const char* v = getenv("BOARDSIM_CLOCK_PPM"))
        g_clock_ppm = static_cast<int>(strtol(v, nullptr, 10));
    if (const char* v = getenv("BOARDSIM_JITTER_US"))
        g_jitter_us = strtoll(v, nullptr, 10);
    if (const char* v = getenv("BOARDSIM_LATE")) {
        char* end = nullptr;
        g_late_every = static_cast<unsigned>(strtoul(v, &end, 10));
        if (end && *end == ':')
            g_late_ms = static_cast<unsigned>(strtoul(end + 1, nullptr, 10));
    }
    if (const char* v = getenv("BOARDSIM_CAPTURE_STOP")) {
        char* end = nullptr;
        g_stop_after_ms = static_cast<unsigned>(strtoul(v, &end, 10));
        if (end && *end == ':')
            g_stop_ms = static_cast<unsigned>(strtoul(end + 1, &end, 10));
        g_stop_burst = end && strcmp(end, ":burst") == 0;
    }
    if (const char* v = getenv("BOARDSIM_INDICES")) {
        g_index_lie = strcmp(v, "ahead") == 0           ? IndexLie::kAhead
                      : strcmp(v, "back") == 0          ? IndexLie::kBack
                      : strcmp(v, "freeze-equal") == 0  ? IndexLie::kFreezeEqual
                      : strcmp(v, "freeze-unequal") == 0 ? IndexLie::kFreezeUnequal
                                                         : IndexLie::kNone;
    }
    if (const char* v = getenv("BOARDSIM_BACKLOG_READS")) {
        g_backlog_lie = strcmp(v, "0") == 0        ? BacklogLie::kZero
                        : strcmp(v, "255") == 0    ? BacklogLie::k255
                        : strcmp(v, "random") == 0 ? BacklogLie::kRandom
                                                   : BacklogLie::kNone;
    }
    if (const char* v = getenv("BOARDSIM_REALTIME_CLOCK"))
        g_realtime_clock = strcmp(v, "1") == 0;
    if (const char* v = getenv("BOARDSIM_SEED"))
        g_seed = static_cast<uint32_t>(strtoul(v, nullptr, 0)) | 1;
    reset_spi_ports();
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

char g_log_path[256] = "/tmp/boardsim.log";
pthread_mutex_t g_log_lock = PTHREAD_MUTEX_INITIALIZER;

open_fn real_open() { static open_fn f = real<open_fn>("open"); return f; }
close_fn real_close() { static close_fn f = real<close_fn>("close"); return f; }
usleep_fn real_usleep() { static usleep_fn f = real<usleep_fn>("usleep"); return f; }
clock_nanosleep_fn real_clock_nanosleep()
{
    static clock_nanosleep_fn f = real<clock_nanosleep_fn>("clock_nanosleep");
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
    return usec_of(ts);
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

} // namespace boardsim

using namespace boardsim;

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
        forget_fd(fd);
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
