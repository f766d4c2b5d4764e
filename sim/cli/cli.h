// The command-line convention of the stand-in tools: --help with the defaults, ADDR:PORT for
// every endpoint, exit status 2 for a usage error and 1 for a failure, messages on standard
// error as "tool: text".
#pragma once

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Each tool defines its own name for its messages.
extern const char* const g_prog;

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

[[noreturn]] inline void exit_with_message(int status, const char* fmt, va_list ap)
{
    fprintf(stderr, "%s: ", g_prog);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    exit(status);
}

// A usage error: a bad option, value or argument (status 2).
[[noreturn]] [[gnu::format(printf, 1, 2)]] inline void die(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    exit_with_message(kExitUsage, fmt, ap);
}

// A failure of the work itself: a file, a socket, a segment (status 1).
[[noreturn]] [[gnu::format(printf, 1, 2)]] inline void fail(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    exit_with_message(kExitFailure, fmt, ap);
}

inline long parse_long(const char* s)
{
    char* end = nullptr;
    errno = 0;
    long v = strtol(s, &end, 0);
    if (errno || end == s || *end)
        die("not a number: %s", s);
    return v;
}

inline double parse_num(const char* s)
{
    char* end = nullptr;
    errno = 0;
    double v = strtod(s, &end);
    if (errno || end == s || *end)
        die("not a number: %s", s);
    return v;
}

// An endpoint: ADDR:PORT, or ADDR alone or :PORT alone keeping the other part's default.
// The address is copied into addr (room bytes); a bad port is a usage error.
inline void parse_endpoint(const char* text, char* addr, size_t room, uint16_t* port)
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
