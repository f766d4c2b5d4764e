// The stand-in tools' messages, exit statuses and parsing of numbers and endpoints.
#include "cli.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void exit_with_message(int status, const char* fmt, va_list ap, const char* reason)
{
    fprintf(stderr, "%s: ", g_prog);
    vfprintf(stderr, fmt, ap);
    if (reason)
        fprintf(stderr, ": %s", reason);
    fputc('\n', stderr);
    exit(status);
}

} // namespace

void die(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    exit_with_message(kExitUsage, fmt, ap, nullptr);
}

void fail(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    exit_with_message(kExitFailure, fmt, ap, nullptr);
}

void fail_errno(const char* fmt, ...)
{
    // Taken first: writing the message may change errno.
    const char* reason = strerror(errno);
    va_list ap;
    va_start(ap, fmt);
    exit_with_message(kExitFailure, fmt, ap, reason);
}

long parse_long(const char* s)
{
    char* end = nullptr;
    errno = 0;
    long v = strtol(s, &end, 0);
    if (errno || end == s || *end)
        die("not a number: %s", s);
    return v;
}

double parse_num(const char* s)
{
    char* end = nullptr;
    errno = 0;
    double v = strtod(s, &end);
    if (errno || end == s || *end)
        die("not a number: %s", s);
    return v;
}

void parse_endpoint(const char* text, char* addr, size_t room, uint16_t* port)
{
    const char* colon = strrchr(text, ':');
    size_t addr_len = colon ? static_cast<size_t>(colon - text) : strlen(text);
    if (addr_len >= room)
        die("address too long: %s", text);
    if (addr_len > 0) {
        memcpy(addr, text, addr_len);
        addr[addr_len] = '\0';
    }
    if (colon) {
        long p = parse_long(colon + 1);
        if (p < 1 || p > 65535)
            die("bad port: %s", colon + 1);
        *port = static_cast<uint16_t>(p);
    }
}
