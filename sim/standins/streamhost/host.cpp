// The RTSP server stand-in's clock and messages.
#include "host.h"

#include "cli.h"
#include "time_units.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>

// The program runs as streamhost or streamhostM and speaks under the name it was started by.
const char* const g_prog = program_invocation_short_name;
Options g_opt;

int64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return msec_of(ts);
}

namespace {

void vsay(const char* fmt, va_list ap)
{
    printf("%s: ", g_prog);
    vprintf(fmt, ap);
    fflush(stdout);
}

} // namespace

void say(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsay(fmt, ap);
    va_end(ap);
}

void say_limited(RepeatLimit& limit, const char* fmt, ...)
{
    int64_t now = now_ms();
    if (now - limit.start_ms >= limit.window_ms) {
        if (limit.skipped)
            say("(%d more like the next left out)\n", limit.skipped);
        limit.start_ms = now;
        limit.count = 0;
        limit.skipped = 0;
    }
    if (limit.count >= limit.lines) {
        ++limit.skipped;
        return;
    }
    ++limit.count;
    va_list ap;
    va_start(ap, fmt);
    vsay(fmt, ap);
    va_end(ap);
}
