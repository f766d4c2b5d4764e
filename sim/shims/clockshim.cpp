// Clock shim, preloaded into one program under test: the time of day it reads through
// gettimeofday, clock_gettime (CLOCK_REALTIME and CLOCK_REALTIME_COARSE) and time is shifted
// by an offset read from a file, so that a test can step that program's clock back and forth
// while the machine's own clock stays as it is. The monotonic clocks are left alone.
//
// The file (CLOCKSHIM_OFFSET_FILE) holds the offset in seconds, signed, with an optional
// fraction ("-3600", "86400", "0.25"); it is read anew at every call, so a change written
// (best by rename) takes effect at once. No file means no offset; an unreadable or malformed
// one keeps the offset last read.
//
// Built with the 64-bit time switch like the programs: on a 32-bit target the definitions
// below are the 64-bit entry points (__gettimeofday64, __clock_gettime64, __time64) that such
// programs call.
#include "time_units.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

#if defined(__USE_TIME_BITS64) && __TIMESIZE == 32
constexpr const char* kRealClockGettime = "__clock_gettime64";
#else
constexpr const char* kRealClockGettime = "clock_gettime";
#endif

using clock_gettime_fn = int (*)(clockid_t, timespec*);

char g_offset_path[256] = "";
int64_t g_offset_ns = 0;

clock_gettime_fn real_clock_gettime()
{
    static clock_gettime_fn f = reinterpret_cast<clock_gettime_fn>(dlsym(RTLD_NEXT, kRealClockGettime));
    return f;
}

// "[-]SECONDS[.FRACTION]" in nanoseconds; false when the text is not that.
bool parse_offset(const char* s, int64_t* out)
{
    bool negative = *s == '-';
    if (*s == '-' || *s == '+')
        ++s;
    if (*s < '0' || *s > '9')
        return false;
    int64_t sec = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        if (sec > 1'000'000'000'000LL)
            return false;
        sec = sec * 10 + (*s - '0');
    }
    int64_t ns = 0;
    if (*s == '.') {
        int64_t scale = 100'000'000;
        for (++s; *s >= '0' && *s <= '9'; ++s, scale /= 10)
            ns += (*s - '0') * scale;
    }
    while (*s == ' ' || *s == '\n' || *s == '\r' || *s == '\t')
        ++s;
    if (*s)
        return false;
    int64_t v = sec * 1'000'000'000 + ns;
    *out = negative ? -v : v;
    return true;
}

int64_t offset_ns()
{
    if (!g_offset_path[0])
        return 0;
    int saved = errno;
    int fd = open(g_offset_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            g_offset_ns = 0;
        errno = saved;
        return g_offset_ns;
    }
    char text[64];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    int64_t v;
    if (n >= 0) {
        text[n] = 0;
        if (parse_offset(text, &v))
            g_offset_ns = v;
    }
    errno = saved;
    return g_offset_ns;
}

bool shifted(clockid_t id) { return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE; }

int shifted_clock_gettime(clockid_t id, timespec* ts)
{
    clock_gettime_fn real = real_clock_gettime();
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    int rc = real(id, ts);
    if (rc != 0 || !shifted(id))
        return rc;
    *ts = timespec_of_nsec(nsec_of(*ts) + offset_ns());
    return 0;
}

[[gnu::constructor]] void clockshim_init()
{
    if (const char* v = getenv("CLOCKSHIM_OFFSET_FILE"))
        snprintf(g_offset_path, sizeof g_offset_path, "%s", v);
    // The clock is this process's alone: what it starts (the shell, the platform's tools)
    // runs without the shim, natively or under the emulator.
    unsetenv("LD_PRELOAD");
    if (const char* q = getenv("QEMU_SET_ENV"); q && strncmp(q, "LD_PRELOAD=", 11) == 0)
        unsetenv("QEMU_SET_ENV");
}

} // namespace

extern "C" {

int clock_gettime(clockid_t id, timespec* ts) noexcept { return shifted_clock_gettime(id, ts); }

int gettimeofday(timeval* tv, void* tz) noexcept
{
    timespec ts;
    if (shifted_clock_gettime(CLOCK_REALTIME, &ts) != 0)
        return -1;
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
    if (tz)
        memset(tz, 0, 2 * sizeof(int));
    return 0;
}

time_t time(time_t* out) noexcept
{
    timespec ts;
    if (shifted_clock_gettime(CLOCK_REALTIME, &ts) != 0)
        return static_cast<time_t>(-1);
    if (out)
        *out = ts.tv_sec;
    return ts.tv_sec;
}

} // extern "C"
