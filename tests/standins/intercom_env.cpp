// Stand-in for the parts of the intercom's start-up unit that the board library uses (the
// environment lookup and the board register window), until that unit is in the tree.
#include "intercom_env.h"

#include "board_lib.h"
#include "dbg.h"
#include "sys_util.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr uintptr_t kBank2Phys = 0xF8000000;
constexpr uintptr_t kBank2Virt = 0x38000000;
// The register file of the simulated unit reaches 64 KiB past the bank's start.
constexpr size_t kBank2Mapped = 0x10000;
constexpr int kLineMax = 3000;

int g_mode = 0;
int g_refresh = 1;
char g_cache[256];
char g_cache2[256];

} // namespace

void env_cache_setup(int mode)
{
    snprintf(g_cache, sizeof g_cache, "/tmp/.env.d.result.%s", program_invocation_short_name);
    snprintf(g_cache2, sizeof g_cache2, "/tmp/.env.fd.result.%s", program_invocation_short_name);
    unlink(g_cache);
    unlink(g_cache2);
    g_mode = mode;
}

int env_get(const char* key, char* value)
{
    return g_mode == 1 ? env_cache_get(key, value) : env_query(key, value);
}

int env_cache_get(const char* key, char* value)
{
    if (g_refresh || get_file_size(g_cache) <= 0) {
        g_refresh = 0;
        char cmd[320];
        snprintf(cmd, sizeof cmd, "%s > %s", "/usr/local/bin/env.d", g_cache);
        if (system(cmd)) {
        }
    }
    FILE* f = fopen(g_cache, "re");
    if (!f)
        return 0;
    size_t key_len = strlen(key);
    char line[kLineMax];
    int found = 0;
    while (!found && fgets(line, sizeof line, f)) {
        if (strncmp(line, key, key_len) != 0 || line[key_len] != '=')
            continue;
        trim_right(line);
        strcpy(value, line + key_len + 1);
        found = 1;
    }
    fclose(f);
    return found;
}

uint16_t reg_read16(uint32_t reg)
{
    return *reinterpret_cast<volatile uint16_t*>(kBank2Virt + reg);
}

void copy_printable(char* dst, const char* src, int count)
{
    for (int i = 0; i < count; ++i) {
        if (static_cast<unsigned char>(src[i]) > 13)
            *dst++ = src[i];
    }
}

bool map_board_bank2()
{
    int fd = open("/dev/mem", O_RDWR | O_SYNC | O_CLOEXEC);
    if (fd < 0)
        return false;
    void* want = reinterpret_cast<void*>(kBank2Virt);
    void* got = mmap(want, kBank2Mapped, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(kBank2Phys));
    close(fd);
    return got == want;
}
