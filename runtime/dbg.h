// Process-wide logger of the daemons: screen or small rotating file in /tmp.
#pragma once

#include <cstdint>

// Largest log path, so that the backup path (".bak" and NUL) fits in 256 bytes.
inline constexpr int kLogPathMax = 251;
// Rotation happens when the log file is strictly larger than this.
inline constexpr long kLogRotateSize = 8192;

void dbg_to_screen();
void dbg_to_file();
void dbg_set_logfile(const char* path);
const char* dbg_get_logfile();
const char* dbg_get_bakfile();

[[gnu::format(printf, 1, 2)]] void dbg_printf(const char* format, ...);
void dbg_perror(const char* prefix);

// Repeat limit of one log site that outside input can trigger (a datagram, a refused send),
// so that a flood cannot wash the log out: a site writes at most kDbgRepeatBurst reports in
// each kDbgRepeatWindowMs, and the first report it writes after some were held back is led
// by one line that says how many. Each such site keeps one DbgRepeat of its own, static.
// At three flooded sites this is under 2 KiB a minute, so that the start-up lines stay in
// the log or its backup through minutes of flood.
inline constexpr int kDbgRepeatBurst = 5;
inline constexpr int64_t kDbgRepeatWindowMs = 60000;

struct DbgRepeat {
    int64_t window_start_ms = 0;
    int written = 0;    // reports written in the current window
    long left_out = 0;  // reports held back since the last one written
};

// True when the site may write its report now; the caller then writes it whole (both calls
// of a fault report). Reads the monotonic clock.
bool dbg_repeat_ok(DbgRepeat& site);
// The same at a given reading of the monotonic clock, in milliseconds.
bool dbg_repeat_ok_at(DbgRepeat& site, int64_t now_ms);

// Size of a file from stat, or -1 when stat fails.
int get_file_size(const char* path);
// Removes trailing line feeds, carriage returns and blanks; returns the length before.
int trim_right(char* text);

// Chooses screen or file mode from the program's name (argv[0]) and sets the log path.
void dbg_setup_from_name(const char* argv0, const char* logfile);

// Fault report prefix: "[DBG] function:line " as one call, the message follows.
#define DBG_HERE() dbg_printf("[DBG] %s:%d ", __func__, __LINE__)
