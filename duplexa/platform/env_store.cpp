// Lookup of keys in the board's environment store through a dump cached in /tmp.
#include "env_store.h"

#include "dbg.h"
#include "tmp_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

int g_cache_mode = 0;
int g_refresh = 1;
char g_cache_file[kEnvNameMax];
char g_fd_cache_file[kEnvNameMax];

// Value of a NAME=value line when it names key, else null.
const char* value_of(const char* line, const char* key)
{
    size_t n = strlen(key);
    if (strncmp(line, key, n) != 0 || line[n] != '=')
        return nullptr;
    return line + n + 1;
}

} // namespace

void env_cache_setup(int mode)
{
    snprintf(g_cache_file, sizeof g_cache_file, kEnvCacheFormat, program_invocation_short_name);
    snprintf(g_fd_cache_file, sizeof g_fd_cache_file, kEnvFdCacheFormat, program_invocation_short_name);
    unlink(g_cache_file);
    unlink(g_fd_cache_file);
    g_cache_mode = mode;
}

const char* env_cache_file() { return g_cache_file; }
const char* env_fd_cache_file() { return g_fd_cache_file; }

int env_get(const char* key, char* value, size_t size)
{
    if (g_cache_mode == 1)
        return env_cache_get(key, value, size);
    return env_query(key, value, size);
}

int env_cache_get(const char* key, char* value, size_t size)
{
    return env_dump_lookup(kEnvDumpScript, g_cache_file, &g_refresh, key, value, size);
}

int env_dump_lookup(const char* script, const char* cache, int* refresh, const char* key, char* value,
                    size_t size)
{
    off_t cached = 0;
    int fd = *refresh ? -1 : open_own_file(cache, &cached);
    if (fd >= 0 && cached <= 0) {
        close(fd);
        fd = -1;
    }
    // A failing script leaves an empty file, which the next lookup tries again; so does
    // anything at the name that is not our own dump.
    if (fd < 0) {
        *refresh = 0;
        const char* argv[] = {script, nullptr};
        fd = run_into_new_file(argv, cache);
        if (fd < 0)
            return 0;
    }
    FILE* f = fdopen(fd, "r");
    if (!f) {
        close(fd);
        return 0;
    }
    char line[3000];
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
