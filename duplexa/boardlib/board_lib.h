// Board library of the intercom: writers and readers of the board's two key/value stores,
// their commit to flash, board and firmware information, and a few process helpers.
#pragma once

// The stores' lookups (env_query, env2_query, env2_cache_get) and the process and file
// helpers that the library offers too (pidof_first, run_shell, file_contains) have their homes
// below it.
#include "env_store.h"
#include "proc_util.h"

#include <cstdint>

// Space for a file line read by read_file_line, read_first_line and read_unit_type.
inline constexpr int kBoardLineMax = 128;
// Space for the identity string of make_identity; a longer name is cut.
inline constexpr int kIdentityMax = 512;
// Space for the address text of address_text.
inline constexpr int kAddressTextMax = 46;

// Writers: run the store's set script with the name (and the value) as its arguments and
// wait for it; always 1. The first store through env.s, the second through env.fs.
int env_set(const char* name);
int env_set_hex(const char* name, unsigned value);
int env_set_dec(const char* name, int value);
int env_set_text(const char* name, const char* value);
int env2_set_hex(const char* name, unsigned value);
int env2_set_dec(const char* name, int value);
int env2_set_text(const char* name, const char* value);
// Writes both stores to flash, one thread of the process at a time; 0.
int env_commit();

// 1 when the key's value (from the cache, or from the store) equals expected exactly.
int env_cache_equals(const char* key, const char* expected);
int env_query_equals(const char* key, const char* expected);

// The unit's model word from "/etc/unitType"; 0 when "quarro" was given instead.
int read_unit_type(char* out);
// First line of a file without its control characters, added to the zeroed out.
int read_file_line(const char* path, char* out);

// FPGA design date against a date: -1 when its year, month or day is beyond the given one
// (each compared by itself), else 1.
int fpga_version_within(int year, int month, int day);
// 1 when the FPGA design date is the given date or later.
int fpga_version_at_least(int year, int month, int day);
void print_fpga_version();
// The identity string that names the unit, into out[kIdentityMax]; its length.
int make_identity(const char* name, char* out);

// 1 when ls lists the path itself first.
int path_listed(const char* path);
// First line of a file as read (no terminator added); 0 when nothing was read.
int read_first_line(const char* path, char* out);
// Address of a host as text into out[kAddressTextMax]; 0, or -1 when it cannot be resolved.
int address_text(const char* host, char* out);
// Waits until n whole seconds of the time of day have passed; 0.
int wait_seconds(int n);
// Runs a command through the shell to its end; 1 when it could be started.
int run_command(const char* command);
// 1 when ifconfig knows an interface ppp0.
int ppp0_present();
// Stops the control application and the capture process, then restarts the unit at once.
void stop_and_reboot();
// 1 when no other process holds a lock on "/var/writeFlash" (tried for about 1.5 s); no
// lock is held afterwards.
int flash_lock_try();
int flash_unlock_try();
