// Error exits and number parsing shared by the stand-in tools.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>

// Each tool defines its own name for its messages.
extern const char* const g_prog;

[[noreturn]] inline void die(const char* fmt, const char* arg = "")
{
    fprintf(stderr, "%s: ", g_prog);
    fprintf(stderr, fmt, arg);
    fputc('\n', stderr);
    exit(2);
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
