// Lookup of keys in the board's two key/value stores, through a dump cached in /tmp or per key
// through the store's print script; one implementation for both stores.
#include "env_store.h"

#include "dbg.h"
#include "proc_util.h"
#include "sys_util.h"
#include "tmp_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// Line buffers of the dump and of one key's query; a value never exceeds them.
constexpr int kEnvLineMax = 3000;
constexpr int kEnv2QueryLineMax = 128;

// One store as the lookups see it: its print script, the buffer its per-key answer is read
// through, and its dump's cache file with the flag that forces a fresh dump.
struct Store {
    const char* print_script;
    int query_line_max;
    char cache_file[kEnvNameMax];
    int refresh;
};

Store g_env{kEnvDumpScript, kEnvLineMax, {}, 1};
Store g_env2{kEnv2DumpScript, kEnv2QueryLineMax, {}, 1};
int g_cache_mode = 0;

// Value of a NAME=value line when it names key, else null.
const char* value_of(const char* line, const char* key)
{
    size_t n = strlen(key);
    if (strncmp(line, key, n) != 0 || line[n] != '=')
        return nullptr;
    return line + n + 1;
}

// Lookup in the dump of the store's print script kept in its cache file: the script runs into
// a new file when the refresh flag is set (which clears it) or the file is empty or not our own.
// When no file of ours can be made at the name (another user holds it), the dump goes into an
// anonymous file for this lookup alone: what lies at a name never changes an answer.
int dump_lookup(Store& store, const char* key, char* value, size_t size)
{
    off_t cached = 0;
    int fd = store.refresh ? -1 : open_own_file(store.cache_file, &cached);
    if (fd >= 0 && cached <= 0) {
        close(fd);
        fd = -1;
    }
    // A failing script leaves an empty file, which the next lookup tries again; so does
    // anything at the name that is not our own dump.
    if (fd < 0) {
        store.refresh = 0;
        const char* argv[] = {store.print_script, nullptr};
        fd = run_into_new_file(argv, store.cache_file);
        if (fd < 0)
            fd = run_into_anon_file(argv);
        if (fd < 0)
            return 0;
    }
    FILE* f = fdopen(fd, "r");
    if (!f) {
        close(fd);
        return 0;
    }
    char line[kEnvLineMax];
    while (fgets(line, sizeof line, f)) {
        const char* v = value_of(line, key);
        if (!v)
            continue;
        trim_right(line);
        if (size > 0)
            snprintf(value, size, "%s", v);
        fclose(f);
        return 1;
    }
    fclose(f);
    return 0;
}

// Runs the store's print script for one key, its errors dropped: the text after the first
// '=' (or the line), without trailing line ends and blanks, cut to size bytes.
int query(const Store& store, const char* key, char* value, size_t size)
{
    char line[kEnvLineMax];
    const char* argv[] = {store.print_script, key, nullptr};
    if (!key || !first_line_of(argv, line, store.query_line_max, true))
        return 0;
    char* eq = strchr(line, '=');
    char* text = eq ? eq + 1 : line;
    trim_right(text);
    copy_text(value, text, size);
    return 1;
}

} // namespace

void env_cache_setup(int mode)
{
    snprintf(g_env.cache_file, sizeof g_env.cache_file, kEnvCacheFormat, program_invocation_short_name);
    snprintf(g_env2.cache_file, sizeof g_env2.cache_file, kEnvFdCacheFormat, program_invocation_short_name);
    unlink(g_env.cache_file);
    unlink(g_env2.cache_file);
    g_cache_mode = mode;
}

const char* env_cache_file() { return g_env.cache_file; }
const char* env_fd_cache_file() { return g_env2.cache_file; }

int env_get(const char* key, char* value, size_t size)
{
    if (g_cache_mode == 1)
        return env_cache_get(key, value, size);
    return env_query(key, value, size);
}

int env_cache_get(const char* key, char* value, size_t size) { return dump_lookup(g_env, key, value, size); }

int env_query(const char* key, char* value, size_t size) { return query(g_env, key, value, size); }

int env2_cache_get(const char* key, char* value) { return dump_lookup(g_env2, key, value, kEnvValueMax); }

int env2_query(const char* key, char* value) { return query(g_env2, key, value, kEnvValueMax); }
