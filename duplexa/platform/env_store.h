// Lookup of NAME=value keys in the board's two key/value stores: through a cached dump of a
// store, or by asking its print script for one key.
#pragma once

#include <cstddef>

inline constexpr const char* kEnvDumpScript = "/usr/local/bin/env.d";
inline constexpr const char* kEnv2DumpScript = "/usr/local/bin/env.fd";
inline constexpr const char* kEnvCacheFormat = "/tmp/.env.d.result.%s";
inline constexpr const char* kEnvFdCacheFormat = "/tmp/.env.fd.result.%s";
inline constexpr int kEnvNameMax = 256;
// Largest value that env2_query and env2_cache_get give back (terminator included): the
// lookup buffers of their callers hold this much.
inline constexpr int kEnvValueMax = 256;

// Forms both cache file names from the program's short name, deletes both files and keeps
// the mode: 1 looks keys up in the cached dump, any other mode asks the store per key.
void env_cache_setup(int mode);

// The first store's lookups write at most size bytes to value, terminator included (a longer
// stored value is cut); 1 when the key was found, 0 when not.
int env_get(const char* key, char* value, size_t size);
int env_cache_get(const char* key, char* value, size_t size);
// Asks the store's print script for one key: 1 when it printed a line, with the text after
// its first '=' (or the whole line) in value.
int env_query(const char* key, char* value, size_t size);

// The second store, into value[kEnvValueMax]: its cached dump, and its print script per key.
int env2_cache_get(const char* key, char* value);
int env2_query(const char* key, char* value);

template <size_t N> int env_get(const char* key, char (&value)[N]) { return env_get(key, value, N); }
template <size_t N> int env_cache_get(const char* key, char (&value)[N]) { return env_cache_get(key, value, N); }
template <size_t N> int env_query(const char* key, char (&value)[N]) { return env_query(key, value, N); }

// The cache files formed by env_cache_setup.
const char* env_cache_file();
const char* env_fd_cache_file();
