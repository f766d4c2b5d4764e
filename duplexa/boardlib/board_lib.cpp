// Board library of the intercom: writers and readers of the board's two key/value stores,
// their commit to flash, board and firmware information, and a few process helpers.
//
// Tools that are given a caller's key, value, path or name run without a shell in between
// (fork and exec with an argument list, output read from a pipe), so that no character of
// the text can change what runs; the fixed commands go through the shell as on the unit.
#include "board_lib.h"

#include "board_window.h"
#include "dbg.h"
#include "env_store.h"
#include "para_file.h"
#include "proc_util.h"
#include "sys_util.h"
#include "tmp_file.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <pthread.h>
#include <sys/reboot.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr const char* kEnvSet = "/usr/local/bin/env.s";
constexpr const char* kEnv2Set = "/usr/local/bin/env.fs";
constexpr const char* kFlashLock = "/var/writeFlash";
constexpr const char* kPpp0Probe = "/tmp/infPPP0";

// The line buffer of the store's dump: no value of it is longer.
constexpr int kEnvLineMax = 3000;
constexpr int kPpp0LineMax = 256;
constexpr int kRunCommandMax = 140;

pthread_mutex_t g_flash_mutex = PTHREAD_MUTEX_INITIALIZER;

// Runs the store's set script with the name (and the value, when there is one) as its
// arguments and waits for it; its result is not looked at, the writers always give 1.
int set_store(const char* script, const char* name, const char* value)
{
    if (!name)
        return 1;
    const char* argv[] = {script, name, value, nullptr};
    pid_t pid = start_argv(argv, -1, -1, -1);
    if (pid > 0)
        wait_child(pid);
    return 1;
}

int set_store_hex(const char* script, const char* name, unsigned value)
{
    char text[16];
    snprintf(text, sizeof text, "%x", value);
    return set_store(script, name, text);
}

int set_store_dec(const char* script, const char* name, int value)
{
    char text[16];
    snprintf(text, sizeof text, "%d", value);
    return set_store(script, name, text);
}

struct FpgaDate {
    int year;
    int month;
    int day;
};

int bcd(unsigned byte) { return static_cast<int>((byte >> 4) * 10 + (byte & 0x0F)); }

FpgaDate fpga_date()
{
    uint16_t ym = reg_read16(kRegFpgaVersionHi);
    uint16_t d = reg_read16(kRegFpgaVersionLo);
    FpgaDate v{2000 + bcd(ym >> 8), bcd(ym & 0xFF), bcd(d >> 8)};
    dbg_printf("fpga version is %d/%d/%d\n", v.year, v.month, v.day);
    return v;
}

// Opens the flash lock file and makes the request (lock_fd or unlock_fd) up to 16 times,
// 100 ms apart; 1 when one succeeded. Closing the file ends every lock of ours on it.
int flash_lock_request(int (*request)(int fd))
{
    int fd = open(kFlashLock, O_RDWR | O_CREAT | O_CLOEXEC, 0700);
    if (fd < 0) {
        perror(kFlashLock);
        return 0;
    }
    for (int i = 0; i < 16; ++i) {
        if (i > 0)
            sleep_ms(100);
        if (request(fd)) {
            close(fd);
            return 1;
        }
    }
    close(fd);
    return 0;
}

// First line of a board file without control characters, cut to the field's size.
void board_file_field(const char* path, char* field, size_t size)
{
    char line[kBoardLineMax] = {};
    read_file_line(path, line);
    copy_text(field, line, size);
}

} // namespace

int env_set(const char* name) { return set_store(kEnvSet, name, nullptr); }

int env_set_hex(const char* name, unsigned value) { return set_store_hex(kEnvSet, name, value); }

int env_set_dec(const char* name, int value) { return set_store_dec(kEnvSet, name, value); }

int env_set_text(const char* name, const char* value) { return set_store(kEnvSet, name, value ? value : ""); }

int env2_set_hex(const char* name, unsigned value) { return set_store_hex(kEnv2Set, name, value); }

int env2_set_dec(const char* name, int value) { return set_store_dec(kEnv2Set, name, value); }

int env2_set_text(const char* name, const char* value) { return set_store(kEnv2Set, name, value ? value : ""); }

int env_commit()
{
    while (pthread_mutex_trylock(&g_flash_mutex) != 0) {
        dbg_printf("fail to pthread_mutex_trylock for flash\n");
        sleep(1);
    }
    if (system("/usr/local/bin/env.u 1> /dev/null 2> /dev/null")) {
        // The script's result is not ours to judge.
    }
    pthread_mutex_unlock(&g_flash_mutex);
    return 0;
}

int env_cache_equals(const char* key, const char* expected)
{
    char value[kEnvLineMax] = {};
    return env_cache_get(key, value) && strcmp(value, expected) == 0;
}

int env_query_equals(const char* key, const char* expected)
{
    char value[kEnvValueMax] = {};
    return env_query(key, value, sizeof value) && strcmp(value, expected) == 0;
}

int read_unit_type(char* out)
{
    // Read directly: the pager of a desktop system heads its output with the file's name
    // when that output is no terminal, and the first line would be the header.
    char line[kBoardLineMax] = {};
    FILE* f = fopen("/etc/unitType", "re");
    bool got = false;
    if (f) {
        got = fgets(line, sizeof line, f) != nullptr;
        fclose(f);
    }
    if (!got) {
        strcpy(out, "quarro");
        return 0;
    }
    trim_right(line);
    copy_text(out, line, kBoardLineMax);
    return 1;
}

int read_file_line(const char* path, char* out)
{
    char line[kBoardLineMax];
    const char* argv[] = {"cat", "--", path, nullptr};
    if (!path || !first_line_of(argv, line, sizeof line, false))
        return 0;
    copy_printable(out, line, static_cast<int>(strlen(line)));
    return 1;
}

int fpga_version_within(int year, int month, int day)
{
    FpgaDate v = fpga_date();
    if (v.year > year || v.month > month || v.day > day)
        return -1;
    return 1;
}

int fpga_version_at_least(int year, int month, int day)
{
    FpgaDate v = fpga_date();
    if (v.year != year)
        return v.year > year;
    if (v.month != month)
        return v.month > month;
    return v.day >= day;
}

void print_fpga_version()
{
    dbg_printf("\n\nFPGA_Version:%04X%04X\n", static_cast<unsigned>(reg_read16(kRegFpgaVersionHi)),
               static_cast<unsigned>(reg_read16(kRegFpgaVersionLo)));
}

int make_identity(const char* name, char* out)
{
    char version[64] = {};
    char build_date[32] = {};
    char hw_addr[32] = {};
    char app_source[128] = {};
    board_file_field("/etc/buildDate", build_date, sizeof build_date);
    board_file_field("/etc/version", version, sizeof version);
    board_file_field("/etc/.appSource", app_source, sizeof app_source);
    char value[kEnvLineMax] = {};
    if (env_get("ethaddr", value))
        copy_text(hw_addr, value, sizeof hw_addr);

    uint16_t model = reg_read16(kRegModelCode);
    const char* model_text = model == kModel62 ? "62" : model == kModel64 ? "64" : "??";
    const char* role = is_transmitter() ? "T" : "R";
    int revision = get_hw_revision();
    snprintf(out, kIdentityMax, "Kelo%sxx%s,%s,%X,%s,%s,%s,%s", model_text, role, name ? name : "",
             static_cast<unsigned>(revision), version, build_date, hw_addr, app_source);
    return static_cast<int>(strlen(out));
}

int path_listed(const char* path)
{
    char line[kBoardLineMax];
    const char* argv[] = {"ls", "--", path, nullptr};
    if (!path || !first_line_of(argv, line, sizeof line, false))
        return 0;
    return strncmp(line, path, strlen(path)) == 0;
}

int read_first_line(const char* path, char* out)
{
    FILE* f = fopen(path, "re");
    if (!f)
        return 0;
    char line[kBoardLineMax];
    bool got = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    if (!got)
        return 0;
    memcpy(out, line, strlen(line));
    return 1;
}

int address_text(const char* host, char* out)
{
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &res);
    if (rc != 0) {
        // The resolver's own error text; errno means something only for EAI_SYSTEM.
        if (rc == EAI_SYSTEM)
            perror("getaddrinfo");
        else
            fprintf(stderr, "getaddrinfo: %s\n", gai_strerror(rc));
        return -1;
    }
    char text[INET6_ADDRSTRLEN] = {};
    int version = 4;
    if (res->ai_family == AF_INET6) {
        sockaddr_in6 sin6;
        memcpy(&sin6, res->ai_addr, sizeof sin6);
        inet_ntop(AF_INET6, &sin6.sin6_addr, text, sizeof text);
        version = 6;
    } else {
        sockaddr_in sin;
        memcpy(&sin, res->ai_addr, sizeof sin);
        inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text);
    }
    copy_text(out, text, kAddressTextMax);
    dbg_printf("IPv%d address: %s (%s)\n", version, text, res->ai_canonname ? res->ai_canonname : "");
    freeaddrinfo(res);
    return 0;
}

int wait_seconds(int n)
{
    timeval start;
    gettimeofday(&start, nullptr);
    for (;;) {
        sleep_ms(1);
        timeval now;
        gettimeofday(&now, nullptr);
        long long passed = static_cast<long long>(now.tv_sec) - start.tv_sec;
        if (now.tv_usec - start.tv_usec < 0)
            --passed;
        if (passed >= n)
            return 0;
    }
}

int run_command(const char* command)
{
    // A cut command could do something else than the whole one: refused instead.
    if (!command || strnlen(command, kRunCommandMax) >= kRunCommandMax)
        return 0;
    char copy[kRunCommandMax];
    copy_text(copy, command, sizeof copy);
    FILE* p = popen(copy, "r");
    if (!p)
        return 0;
    // Read to the end: a command whose reader is gone dies of SIGPIPE part-way.
    char rest[256];
    while (fgets(rest, sizeof rest, p)) {
    }
    pclose(p);
    return 1;
}

int ppp0_present()
{
    const char* argv[] = {"ifconfig", "ppp0", nullptr};
    int fd = run_into_new_file(argv, kPpp0Probe);
    int found = 0;
    if (fd >= 0) {
        FILE* f = fdopen(fd, "r");
        if (f) {
            char line[kPpp0LineMax];
            found = fgets(line, sizeof line, f) && strstr(line, "ppp0");
            fclose(f);
        } else {
            close(fd);
        }
    }
    unlink(kPpp0Probe);
    return found;
}

void stop_and_reboot()
{
    run_shell("killall kelo");
    run_shell("killall pcmtap");
    sleep(1);
    reboot(RB_AUTOBOOT);
}

int flash_lock_try() { return flash_lock_request(lock_fd); }

int flash_unlock_try() { return flash_lock_request(unlock_fd); }
