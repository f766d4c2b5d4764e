// Looking for, killing, starting and collecting other processes of the unit.
//
// Tools that are given a name or a text run without a shell in between, so that no
// character of the name can change what runs; their output is read through a pipe, so that
// nothing another user planted in /tmp can stand in for it. Programs start through
// posix_spawn: no code of ours runs in a forked copy of a threaded daemon before the exec.
#include "proc_util.h"

#include "dbg.h"
#include "sys_util.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kLineMax = 128; // one line of at most 127 characters
constexpr int kListedMax = 1024; // what the kill's log line shows of pidof's output
constexpr int kCmdlineMax = 520;
constexpr int kArgsMax = 49;
constexpr int kFileHasWordLineMax = 1024;
constexpr int kFileContainsLineMax = 80;
constexpr int kPathMax = 4096;

// One blank-separated word of pidof's output, taken a character at a time.
struct PidWord {
    long long value = 0;
    bool started = false;
    bool whole = true; // digits only, and within the range of a process id
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Kills every process id in the output on fd, read to its end. Only a word of digits is an
// id: a number cut short or run into other text, or one too large for a pid_t (which a
// conversion would wrap onto some other process), is skipped. The output, as far as it fits
// and cut at a word's end, goes into listed for the log line. The last id killed, or 0.
pid_t kill_listed(int fd, char* listed, size_t room)
{
    constexpr long long kPidLimit = 0x7fffffff;
    pid_t last = 0;
    PidWord word;
    size_t len = 0;
    size_t kept = 0; // length of listed up to the last word that fitted whole
    bool cut = false;
    char chunk[256];
    ssize_t n;
    bool at_end = false;
    while (!at_end) {
        n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        at_end = n <= 0;
        // The end of the output ends its last word, as a blank would; a failed read may
        // have cut it.
        if (n < 0)
            word.whole = false;
        for (ssize_t i = 0; i < (at_end ? 1 : n); ++i) {
            char c = at_end ? ' ' : chunk[i];
            bool blank = is_blank(c);
            if (!at_end && !cut) {
                if (blank)
                    kept = len;
                if (len + 1 < room)
                    listed[len++] = c;
                else
                    cut = true;
            }
            if (!blank) {
                word.started = true;
                if (c >= '0' && c <= '9' && word.whole) {
                    word.value = word.value * 10 + (c - '0');
                    word.whole = word.value <= kPidLimit;
                } else {
                    word.whole = false;
                }
                continue;
            }
            if (word.started && word.whole && word.value > 0) {
                last = static_cast<pid_t>(word.value);
                kill(last, SIGKILL);
            }
            word = PidWord{};
        }
    }
    listed[cut ? kept : len] = '\0';
    trim_right(listed);
    if (cut && strlen(listed) + 4 < room)
        strcat(listed, " ...");
    return last;
}

// A tool that could not be run at all (no pipe, no process, no program) would look like one
// that found nothing: say so, at most a few times a minute.
void report_unrun(const char* tool, int status)
{
    bool unrun = status < 0 || (WIFEXITED(status) && WEXITSTATUS(status) == 127) || WIFSIGNALED(status);
    static DbgRepeat repeat;
    if (unrun && dbg_repeat_ok(repeat))
        dbg_printf("%s could not be run (%s)\n", tool,
                   status < 0 ? strerror(errno) : WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "status 127");
}

// Starts argv with its output on a pipe (its errors on err_fd, -1 for the caller's); the
// read end, with the child's id in *pid, or -1.
int start_piped(const char* const argv[], int in_fd, int err_fd, pid_t* pid)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    *pid = start_argv(argv, in_fd, p[1], err_fd);
    int err = errno;
    close(p[1]);
    if (*pid < 0) {
        close(p[0]);
        errno = err;
        return -1;
    }
    return p[0];
}

// Runs argv with its output on a pipe (its errors on err_fd, -1 for the caller's) and
// calls take(line) for each line, read into line[size], until it returns true; the result of
// the last take, or false. Its wait status into *status when given (-1: it did not run).
template <class Take>
bool scan_output(const char* const argv[], int in_fd, int err_fd, char* line, int size, Take take,
                 int* status = nullptr)
{
    if (status)
        *status = -1;
    pid_t pid = -1;
    int out = start_piped(argv, in_fd, err_fd, &pid);
    if (out < 0)
        return false;
    bool found = false;
    FILE* f = fdopen(out, "r");
    if (f) {
        while (!found && fgets(line, size, f))
            found = take(line);
        // Drain, so that the tool never blocks on a full pipe.
        char rest[256];
        while (fgets(rest, sizeof rest, f)) {
        }
        fclose(f);
    } else {
        close(out);
    }
    int st = wait_child(pid);
    if (status)
        *status = st;
    return found;
}

// The file that a search of PATH finds for name (name itself when it holds a '/'), or null.
const char* find_in_path(const char* name, char* found, size_t size)
{
    if (strchr(name, '/'))
        return name;
    const char* dirs = getenv("PATH");
    if (!dirs)
        dirs = "/bin:/usr/bin";
    for (const char* dir = dirs;; ++dir) {
        size_t len = strcspn(dir, ":");
        // An empty entry is the current directory.
        int n = len ? snprintf(found, size, "%.*s/%s", static_cast<int>(len), dir, name)
                    : snprintf(found, size, "%s", name);
        if (n > 0 && static_cast<size_t>(n) < size && access(found, X_OK) == 0)
            return found;
        dir += len;
        if (!*dir)
            return nullptr;
    }
}

// A child that only ends with status: what callers wait for when the program could not be
// run, which posix_spawn reports to us instead. The child's id, -1 when fork fails.
pid_t start_failed(int status)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(status);
    return pid;
}

// Starts path (searched in PATH with search) with argv, fds[0..2] moved onto descriptors
// 0 to 2 in that order (-1 keeps the caller's). The child's id; a program that cannot be
// run is a child that ends with fail_status; -1 with errno when no process can be made.
pid_t spawn_program(const char* path, const char* const argv[], bool search, const int fds[3], int fail_status)
{
    posix_spawn_file_actions_t actions;
    int err = posix_spawn_file_actions_init(&actions);
    if (err != 0) {
        errno = err;
        return -1;
    }
    for (int target = 0; target < 3 && err == 0; ++target) {
        if (fds[target] >= 0)
            err = posix_spawn_file_actions_adddup2(&actions, fds[target], target);
    }
    pid_t pid = -1;
    char* const* args = const_cast<char* const*>(argv);
    if (err == 0)
        err = search ? posix_spawnp(&pid, path, &actions, nullptr, args, environ)
                     : posix_spawn(&pid, path, &actions, nullptr, args, environ);
    // execvp runs a file without a "#!" line through the shell; posix_spawnp does not, and
    // the platform's scripts are not ours to vouch for.
    if (err == ENOEXEC && search) {
        char found[kPathMax];
        const char* script = find_in_path(path, found, sizeof found);
        int argc = 0;
        while (argv[argc])
            ++argc;
        if (script && argc <= kArgsMax) {
            const char* shell_argv[kArgsMax + 2] = {"/bin/sh", script};
            for (int i = 1; i <= argc; ++i)
                shell_argv[i + 1] = argv[i];
            err = posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char* const*>(shell_argv), environ);
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    return err == 0 ? pid : start_failed(fail_status);
}

pid_t start_shell(const char* text, int fail_status)
{
    const char* argv[] = {"sh", "-c", text, nullptr};
    const int keep[3] = {-1, -1, -1};
    return spawn_program("/bin/sh", argv, false, keep, fail_status);
}

// 1 when a line of the file, read in pieces of at most line_size - 1 characters, contains text.
int file_has_text(const char* path, const char* text, int line_size)
{
    FILE* f = fopen(path, "re");
    if (!f)
        return 0;
    char line[kFileHasWordLineMax];
    if (line_size > kFileHasWordLineMax)
        line_size = kFileHasWordLineMax;
    int found = 0;
    while (!found && fgets(line, line_size, f))
        found = strstr(line, text) != nullptr;
    fclose(f);
    return found;
}

} // namespace

pid_t start_argv(const char* const argv[], int in_fd, int out_fd, int err_fd)
{
    const int fds[3] = {in_fd, out_fd, err_fd};
    return spawn_program(argv[0], argv, true, fds, 127);
}

int wait_child(pid_t pid)
{
    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return st;
}

bool first_line_of(const char* const argv[], char* line, int size, bool quiet)
{
    memset(line, 0, static_cast<size_t>(size));
    int null_fd = quiet ? open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
    bool got = scan_output(argv, -1, null_fd, line, size, [](const char*) { return true; });
    if (null_fd >= 0)
        close(null_fd);
    return got;
}

pid_t find_task_pid(const char* name)
{
    char line[kLineMax];
    const char* argv[] = {"pidof", name, nullptr};
    int status = 0;
    bool got = scan_output(argv, -1, -1, line, sizeof line, [](const char*) { return true; }, &status);
    report_unrun("pidof", status);
    if (!got)
        return 0;
    for (const char* p = line; *p; ++p) {
        int v = atoi(p);
        if (v > 0)
            return v;
    }
    return 0;
}

int pidof_first(const char* name)
{
    char line[kLineMax];
    const char* argv[] = {"pidof", "--", name, nullptr};
    if (!name || !first_line_of(argv, line, sizeof line, false))
        return 0;
    return atoi(line);
}

pid_t kill_task(const char* name)
{
    bool running = false;
    for (int i = 0; i < 5 && !running; ++i) {
        if (i > 0)
            sleep_ms(1);
        running = find_task_pid(name) != 0;
    }
    if (!running)
        return 0;

    const char* argv[] = {"pidof", name, nullptr};
    pid_t pidof = -1;
    int fd = start_piped(argv, -1, -1, &pidof);
    if (fd < 0) {
        report_unrun("pidof", -1);
        return 0;
    }
    char listed[kListedMax];
    pid_t last = kill_listed(fd, listed, sizeof listed);
    close(fd);
    report_unrun("pidof", wait_child(pidof));
    if (last == 0)
        return 0;
    dbg_printf("%s task [%s] killed\n", name, listed);
    return last;
}

pid_t find_pid_ps(const char* text)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return 0;
    const char* ps_argv[] = {"ps", nullptr};
    pid_t ps = start_argv(ps_argv, -1, p[1], -1);
    close(p[1]);
    pid_t found = 0;
    if (ps > 0) {
        const char* grep_argv[] = {"grep", "-e", text, nullptr};
        char buf[kLineMax];
        scan_output(grep_argv, p[0], -1, buf, sizeof buf, [&](const char* line) {
            if (strstr(line, "grep") || strstr(line, "gvim") || strstr(line, "ps_test"))
                return false;
            if (strstr(line, "sh -c"))
                return false;
            found = atoi(line + strspn(line, " \t"));
            return true;
        });
        wait_child(ps);
    }
    close(p[0]);
    return found;
}

pid_t run_program(const char* cmdline, const int* fds, int keep_output)
{
    if (!cmdline)
        return 1;
    char copy[kCmdlineMax];
    snprintf(copy, sizeof copy, "%s", cmdline);
    char* argv[kArgsMax + 1];
    int argc = 0;
    char* p = copy;
    argv[argc++] = p;
    while (argc < kArgsMax && (p = strchr(p, ' ')) != nullptr) {
        *p++ = '\0';
        argv[argc++] = p;
    }
    if (p && argc == kArgsMax && (p = strchr(p, ' ')) != nullptr)
        *p = '\0';
    argv[argc] = nullptr;
    const int moved[3] = {fds ? fds[0] : -1, fds && !keep_output ? fds[1] : -1, -1};
    return spawn_program(argv[0], argv, false, moved, 1);
}

pid_t spawn_shell(const char* text)
{
    if (!text)
        return 1;
    return start_shell(text, 1);
}

int run_shell(const char* command)
{
    if (!command)
        return 1;
    pid_t pid = start_shell(command, 127);
    return pid < 0 ? -1 : wait_child(pid);
}

int reap_children(pid_t pid)
{
    for (;;) {
        pid_t got = waitpid(pid, nullptr, WNOHANG);
        if (got > 0)
            continue;
        if (got == 0)
            return 1;
        if (errno == EINTR)
            continue;
        return 0;
    }
}

void write_text_file(const char* path, const char* text)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    FILE* f = fdopen(fd, "w");
    if (!f) {
        close(fd);
        return;
    }
    fprintf(f, "%s\n", text);
    fclose(f);
}

int file_has_word(const char* path, const char* word) { return file_has_text(path, word, kFileHasWordLineMax); }

int file_contains(const char* text, const char* path) { return file_has_text(path, text, kFileContainsLineMax); }

int lspci_has(const char* name)
{
    const char* argv[] = {"lspci", nullptr};
    char buf[kLineMax];
    return scan_output(argv, -1, -1, buf, sizeof buf, [&](const char* line) { return strstr(line, name) != nullptr; });
}

int set_user_password(const char* user, const char* password)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return 0;
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const char* argv[] = {"passwd", "--", user, nullptr};
    pid_t pid = start_argv(argv, p[0], null_fd, null_fd);
    close(p[0]);
    if (null_fd >= 0)
        close(null_fd);
    if (pid < 0) {
        close(p[1]);
        return 0;
    }
    // passwd may end early; a write to the closed pipe must not kill the caller.
    sighandler_t old = signal(SIGPIPE, SIG_IGN);
    for (int i = 0; i < 2; ++i) {
        dprintf(p[1], "%s\n", password);
    }
    signal(SIGPIPE, old);
    close(p[1]);
    return wait_child(pid) == 0 ? 1 : 0; // exited with status 0
}
