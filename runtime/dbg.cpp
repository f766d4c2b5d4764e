// Process-wide logger of the daemons: screen or small rotating file in /tmp.
#include "dbg.h"

#include "fd_io.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int g_screen = 1;
int g_line_start = 1;
char g_log_path[256];
char g_bak_path[256];

constexpr int kMsgBuf = 4096;
constexpr size_t kStampBuf = 80;

// Log files live in a world-writable /tmp: never follow a link someone planted there.
// Plain descriptors and stack buffers: a fault report on a path that runs for every
// datagram must not allocate.
int open_log(const char* path, bool truncate)
{
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    flags |= truncate ? O_TRUNC : O_APPEND;
    return open(path, flags, 0644);
}

// Copies the log into the backup and hands back the emptied log, open for writing.
int rotate_log()
{
    int bak = open_log(g_bak_path, true);
    int in = open(g_log_path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (bak >= 0 && in >= 0) {
        char chunk[1024];
        ssize_t n;
        while ((n = read(in, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0)
                write_all(bak, chunk, static_cast<size_t>(n));
    }
    if (in >= 0)
        close(in);
    if (bak >= 0)
        close(bak);
    return open_log(g_log_path, true);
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

    int fd = get_file_size(g_log_path) > kLogRotateSize ? rotate_log() : open_log(g_log_path, false);
    if (fd < 0) {
        errno = saved_errno;
        return;
    }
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
    errno = saved_errno;
}

void dbg_perror(const char* prefix)
{
    char text[256];
    // The GNU strerror_r may return a static string instead of filling the buffer.
    const char* err = strerror_r(errno, text, sizeof text);
    dbg_printf("%s ::: %s\n", prefix, err);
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
