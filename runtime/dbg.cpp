// Process-wide logger of the daemons: screen or small rotating file in /tmp.
#include "dbg.h"

#include "fd_io.h"
#include "time_units.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int g_screen = 1;
// The file-mode state below and the log files themselves belong to whoever holds g_log_lock:
// two threads that rotate at once would copy an emptied log over the backup, and two that
// create the file at once would lose a line. Uncontended, as in a program of one thread, the
// lock costs an atomic operation beside the open, write and close of every line.
pthread_mutex_t g_log_lock = PTHREAD_MUTEX_INITIALIZER;
int g_line_start = 1;
char g_log_path[256];
char g_bak_path[256];

constexpr int kMsgBuf = 4096;
constexpr size_t kStampBuf = 80;

// Opens a log path for appending (and reading, for the rotation). The logs live in a
// world-writable /tmp where anything may lie at their paths: the open neither follows a link
// nor waits for a FIFO's reader, and what it opened is checked. Anything but a file of our
// own is replaced by a fresh one: unlink takes the name, never what a link points to. A
// directory at the path, or another process that wins the race for the fresh name, costs
// the line (-1). Plain descriptors and stack buffers: a fault report on a path that runs for
// every datagram must not allocate.
int open_log(const char* path)
{
    constexpr int kFlags = O_RDWR | O_APPEND | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    int fd = open(path, kFlags);
    if (fd >= 0) {
        if (is_own_file(fd))
            return fd;
        close(fd);
        unlink(path);
    } else if (errno == ENXIO || errno == ELOOP || errno == EACCES) {
        unlink(path); // a FIFO without reader or a socket, a link, a file we may not write
    } else if (errno != ENOENT) {
        return -1; // a directory, or no descriptor to spare: nothing of ours to replace
    }
    return open(path, kFlags | O_CREAT | O_EXCL, 0644);
}

// Copies the log into the backup and empties the log, which stays open for writing; false
// when the log could not be emptied (the line is appended all the same).
bool rotate_log(int log)
{
    int bak = open_log(g_bak_path);
    if (bak >= 0 && ftruncate(bak, 0) == 0) {
        char chunk[1024];
        off_t at = 0;
        ssize_t n;
        while ((n = pread(log, chunk, sizeof chunk, at)) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0) {
                write_all(bak, chunk, static_cast<size_t>(n));
                at += n;
            }
        }
    }
    if (bak >= 0)
        close(bak);
    return ftruncate(log, 0) == 0;
}

// The time stamp that opens a line, into out; its length.
size_t format_stamp(char* out, size_t room)
{
    time_t now = time(nullptr);
    struct tm tm_local;
    char stamp[64];
    if (!localtime_r(&now, &tm_local)
        || strftime(stamp, sizeof stamp, "%a %b %e %H:%M:%S %Y", &tm_local) == 0)
        strcpy(stamp, "?");
    trim_right(stamp);
    int n = snprintf(out, room, "[%s] ", stamp);
    return n < 0 ? 0 : (static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room - 1);
}

} // namespace

void dbg_to_screen() { g_screen = 1; }
void dbg_to_file() { g_screen = 0; }

void dbg_set_logfile(const char* path)
{
    size_t len = strnlen(path, kLogPathMax);
    memcpy(g_log_path, path, len);
    g_log_path[len] = '\0';
    memcpy(g_bak_path, path, len);
    memcpy(g_bak_path + len, ".bak", 5);
}

const char* dbg_get_logfile() { return g_log_path; }
const char* dbg_get_bakfile() { return g_bak_path; }

void dbg_printf(const char* format, ...)
{
    // A fault report is this line, then dbg_perror: the error it names must survive the
    // logger's own calls (the stat of the log file, its opening).
    int saved_errno = errno;
    char msg[kMsgBuf];
    va_list ap;
    va_start(ap, format);
    vsnprintf(msg, kMsgBuf - 1, format, ap);
    va_end(ap);

    if (g_screen) {
        fputs(msg, stdout);
        fflush(stdout);
        errno = saved_errno;
        return;
    }

    pthread_mutex_lock(&g_log_lock);
    int fd = open_log(g_log_path);
    if (fd < 0) {
        pthread_mutex_unlock(&g_log_lock);
        errno = saved_errno;
        return;
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size > kLogRotateSize)
        rotate_log(fd);
    // Stamp and message in one write, so that the lines of two threads never interleave.
    char line[kStampBuf + kMsgBuf];
    size_t len = 0;
    if (g_line_start) {
        len = format_stamp(line, kStampBuf);
        g_line_start = 0;
    }
    size_t flen = strlen(format);
    if (flen > 0 && (format[flen - 1] == '\n' || format[flen - 1] == '\r'))
        g_line_start = 1;
    size_t mlen = strlen(msg);
    memcpy(line + len, msg, mlen);
    write_all(fd, line, len + mlen);
    close(fd);
    pthread_mutex_unlock(&g_log_lock);
    errno = saved_errno;
}

void dbg_perror(const char* prefix)
{
    char text[256];
    // The GNU strerror_r may return a static string instead of filling the buffer.
    const char* err = strerror_r(errno, text, sizeof text);
    dbg_printf("%s ::: %s\n", prefix, err);
}

bool dbg_repeat_ok_at(DbgRepeat& site, int64_t now_ms)
{
    if (site.written == 0 || now_ms - site.window_start_ms >= kDbgRepeatWindowMs) {
        site.window_start_ms = now_ms;
        site.written = 0;
    }
    if (site.written >= kDbgRepeatBurst) {
        ++site.left_out;
        return false;
    }
    ++site.written;
    if (site.left_out > 0) {
        dbg_printf("%ld more reports like the next one left out\n", site.left_out);
        site.left_out = 0;
    }
    return true;
}

bool dbg_repeat_ok(DbgRepeat& site)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return dbg_repeat_ok_at(site, msec_of(ts));
}

int get_file_size(const char* path)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return -1;
    return static_cast<int>(st.st_size);
}

int trim_right(char* text)
{
    int len = static_cast<int>(strlen(text));
    for (int i = len - 1; i >= 0; --i) {
        if (text[i] != '\n' && text[i] != '\r' && text[i] != ' ')
            break;
        text[i] = '\0';
    }
    return len;
}

void dbg_setup_from_name(const char* argv0, const char* logfile)
{
    const char* name = argv0 ? argv0 : "";
    if (const char* slash = strrchr(name, '/'))
        name = slash + 1;
    if (strstr(name, "_to_screen"))
        dbg_to_screen();
    else
        dbg_to_file();
    dbg_set_logfile(logfile);
}
