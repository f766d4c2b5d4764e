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
#include "startup.h"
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
constexpr const char* kEnv2Print = "/usr/local/bin/env.fd";
constexpr const char* kFlashLock = "/var/writeFlash";
constexpr const char* kPpp0Probe = "/tmp/infPPP0";

// Line buffers of the store dumps; the lookups of the start-up unit read through the same
// size, so a value of theirs never exceeds it.
constexpr int kEnvLineMax = 3000;
constexpr int kEnv2LineMax = 128;
constexpr int kPpp0LineMax = 256;
constexpr int kFileContainsMax = 80;
constexpr int kRunCommandMax = 140;

int g_env2_refresh = 1;
pthread_mutex_t g_flash_mutex = PTHREAD_MUTEX_INITIALIZER;

int wait_child(pid_t pid, int* status)
{
    while (waitpid(pid, status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return 0;
}

// Starts argv (argv[0] searched in PATH when it has no '/') with its output on out_fd and,
// when quiet, its errors in /dev/null; -1 when fork fails.
pid_t start_argv(const char* const argv[], int out_fd, bool quiet)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    if (out_fd >= 0)
        dup2(out_fd, 1);
    if (quiet) {
        int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0)
            dup2(null_fd, 2);
    }
    execvp(argv[0], const_cast<char* const*>(argv));
    _exit(127);
}

// Runs argv to its end; its result is not looked at.
void run_argv(const char* const argv[])
{
    pid_t pid = start_argv(argv, -1, false);
    if (pid > 0) {
        int st = 0;
        wait_child(pid, &st);
    }
}

// First line (at most size - 1 characters) that argv prints, into the zeroed line; false
// when it printed none or could not be started.
bool first_line_of(const char* const argv[], char* line, int size, bool quiet)
{
    memset(line, 0, static_cast<size_t>(size));
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return false;
    pid_t pid = start_argv(argv, p[1], quiet);
    close(p[1]);
    if (pid < 0) {
        close(p[0]);
        return false;
    }
    bool got = false;
    FILE* f = fdopen(p[0], "r");
    if (f) {
        got = fgets(line, size, f) != nullptr;
        // Drain, so that the tool never blocks on a full pipe.
        char rest[256];
        while (fgets(rest, sizeof rest, f)) {
        }
        fclose(f);
    } else {
        close(p[0]);
    }
    int st = 0;
    wait_child(pid, &st);
    return got;
}

// Runs a store's print script for one key: the text after the first '=' (or the line),
// without trailing line ends and blanks, cut to size bytes.
int query_store(const char* script, const char* key, char* value, size_t size, int line_size)
{
    char line[kEnvLineMax];
    const char* argv[] = {script, key, nullptr};
    if (!key || !first_line_of(argv, line, line_size, true))
        return 0;
    char* eq = strchr(line, '=');
    char* text = eq ? eq + 1 : line;
    trim_right(text);
    copy_text(value, text, size);
    return 1;
}

void set_store(const char* script, const char* name, const char* value)
{
    if (!name)
        return;
    const char* argv[] = {script, name, value, nullptr};
    run_argv(argv);
}

void set_store_hex(const char* script, const char* name, unsigned value)
{
    char text[16];
    snprintf(text, sizeof text, "%x", value);
    set_store(script, name, text);
}

void set_store_dec(const char* script, const char* name, int value)
{
    char text[16];
    snprintf(text, sizeof text, "%d", value);
    set_store(script, name, text);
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

void sleep_ms(int ms)
{
    timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// First line of a board file without control characters, cut to the field's size.
void board_file_field(const char* path, char* field, size_t size)
{
    char line[kBoardLineMax] = {};
    read_file_line(path, line);
    copy_text(field, line, size);
}

} // namespace

int env_set(const char* name)
{
    if (name) {
        const char* argv[] = {kEnvSet, name, nullptr};
        run_argv(argv);
    }
    return 1;
}

int env_set_hex(const char* name, unsigned value)
{
    set_store_hex(kEnvSet, name, value);
    return 1;
}

int env_set_dec(const char* name, int value)
{
    set_store_dec(kEnvSet, name, value);
    return 1;
}

int env_set_text(const char* name, const char* value)
{
    set_store(kEnvSet, name, value ? value : "");
    return 1;
}

int env2_set_hex(const char* name, unsigned value)
{
    set_store_hex(kEnv2Set, name, value);
    return 1;
}

int env2_set_dec(const char* name, int value)
{
    set_store_dec(kEnv2Set, name, value);
    return 1;
}

int env2_set_text(const char* name, const char* value)
{
    set_store(kEnv2Set, name, value ? value : "");
    return 1;
}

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

int env_query(const char* key, char* value, size_t size)
{
    return query_store(kEnvDumpScript, key, value, size, kEnvLineMax);
}

int env2_query(const char* key, char* value)
{
    return query_store(kEnv2Print, key, value, kEnvValueMax, kEnv2LineMax);
}

int env2_cache_get(const char* key, char* value)
{
    // The name the start-up unit forms (and empties at start) for this dump.
    return env_dump_lookup(kEnv2Print, env_fd_cache_file(), &g_env2_refresh, key, value, kEnvValueMax);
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

int file_contains(const char* text, const char* path)
{
    FILE* f = fopen(path, "re");
    if (!f)
        return 0;
    char line[kFileContainsMax];
    int found = 0;
    while (!found && fgets(line, sizeof line, f))
        found = strstr(line, text) != nullptr;
    fclose(f);
    return found;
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

int pidof_first(const char* name)
{
    char line[kBoardLineMax];
    const char* argv[] = {"pidof", "--", name, nullptr};
    if (!name || !first_line_of(argv, line, sizeof line, false))
        return 0;
    return atoi(line);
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

int run_shell(const char* command)
{
    if (!command)
        return 1;
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        execlp("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
        _exit(127);
    }
    int st = 0;
    return wait_child(pid, &st) == 0 ? st : -1;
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

int flash_lock_try()
{
    int fd = open(kFlashLock, O_RDWR | O_CREAT | O_CLOEXEC, 0700);
    if (fd < 0) {
        perror(kFlashLock);
        return 0;
    }
    for (int i = 0; i < 16; ++i) {
        if (i > 0)
            sleep_ms(100);
        if (lock_fd(fd)) {
            close(fd);
            return 1;
        }
    }
    close(fd);
    return 0;
}

int flash_unlock_try()
{
    int fd = open(kFlashLock, O_RDWR | O_CREAT | O_CLOEXEC, 0700);
    if (fd < 0) {
        perror(kFlashLock);
        return 0;
    }
    for (int i = 0; i < 16; ++i) {
        if (i > 0)
            sleep_ms(100);
        if (unlock_fd(fd)) {
            close(fd);
            return 1;
        }
    }
    close(fd);
    return 0;
}
