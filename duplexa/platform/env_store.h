// Lookup of NAME=value keys in the board's environment store, through a cached dump.
#pragma once

#include <cstddef>

inline constexpr const char* kEnvDumpScript = "/usr/local/bin/env.d";
inline constexpr const char* kEnvCacheFormat = "/tmp/.env.d.result.%s";
inline constexpr const char* kEnvFdCacheFormat = "/tmp/.env.fd.result.%s";
inline constexpr int kEnvNameMax = 256;

// Forms both cache file names from the program's short name, deletes both files and keeps
// the mode: 1 looks keys up in the cached dump, any other mode asks the store per key.
void env_cache_setup(int mode);

// Both lookups write at most size bytes to value, terminator included (a longer stored
// value is cut); 1 when the key was found, 0 when not.
int env_get(const char* key, char* value, size_t size);
int env_cache_get(const char* key, char* value, size_t size);
// Lookup in the dump of a store's print script kept in the file cache: the script runs into
// a new file when *refresh is set (which clears it) or the file is empty or not our own.
int env_dump_lookup(const char* script, const char* cache, int* refresh, const char* key, char* value,
                    size_t size);
// The per-key query of the store, in the board library (board_lib.cpp).
int env_query(const char* key, char* value, size_t size);

template <size_t N> int env_get(const char* key, char (&value)[N]) { return env_get(key, value, N); }
template <size_t N> int env_cache_get(const char* key, char (&value)[N]) { return env_cache_get(key, value, N); }
template <size_t N> int env_query(const char* key, char (&value)[N]) { return env_query(key, value, N); }

// The cache files formed by env_cache_setup, for the board library's own dumps.
const char* env_cache_file();
const char* env_fd_cache_file();
