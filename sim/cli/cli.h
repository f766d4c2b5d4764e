// The command-line convention of the stand-in tools: --help with the defaults, ADDR:PORT for
// every endpoint, exit status 2 for a usage error and 1 for a failure, messages on standard
// error as "tool: text".
#pragma once

#include <cstddef>
#include <cstdint>

// Each tool defines its own name for its messages.
extern const char* const g_prog;

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// A usage error: a bad option, value or argument (status 2).
[[noreturn]] [[gnu::format(printf, 1, 2)]] void die(const char* fmt, ...);

// A failure of the work itself: a file, a socket, a segment (status 1).
[[noreturn]] [[gnu::format(printf, 1, 2)]] void fail(const char* fmt, ...);

// A failed system call (status 1): the text, then the system's words for errno.
[[noreturn]] [[gnu::format(printf, 1, 2)]] void fail_errno(const char* fmt, ...);

// Numbers in C's notation (a long also in hex or octal); anything else is a usage error.
long parse_long(const char* s);
double parse_num(const char* s);

// An endpoint: ADDR:PORT, or ADDR alone or :PORT alone keeping the other part's default.
// The address is copied into addr (room bytes); a bad port is a usage error.
void parse_endpoint(const char* text, char* addr, size_t room, uint16_t* port);
