// Process-wide logger of the daemons: screen or small rotating file in /tmp.
#pragma once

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

// Size of a file from stat, or -1 when stat fails.
int get_file_size(const char* path);
// Removes trailing line feeds, carriage returns and blanks; returns the length before.
int trim_right(char* text);

// Chooses screen or file mode from the program's name (argv[0]) and sets the log path.
void dbg_setup_from_name(const char* argv0, const char* logfile);

// Fault report prefix: "[DBG] function:line " as one call, the message follows.
#define DBG_HERE() dbg_printf("[DBG] %s:%d ", __func__, __LINE__)
