// A daemon's status file for operators: a JSON text built in a fixed buffer, and its
// replacement as a whole (written under a temporary name, then renamed over the old one), so
// that a reader never sees half of it.
#include "status_file.h"

#include "fd_io.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kNameMax = 64;

void report(StatusFile& f, const char* call, const char* name)
{
    if (!dbg_repeat_ok(f.repeat))
        return;
    int err = errno;
    dbg_printf("status file %s/%s: %s: %s\n", f.dir_path, name, call, strerror(err));
}

bool open_dir(StatusFile& f)
{
    if (f.dir_fd >= 0)
        return true;
    // A unit's /var may lack it; on a full system it is a link to /run, which open follows.
    if (mkdir(f.dir_path, 0755) != 0 && errno != EEXIST) {
        report(f, "mkdir", "");
        return false;
    }
    f.dir_fd = open(f.dir_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (f.dir_fd < 0) {
        report(f, "open", "");
        return false;
    }
    return true;
}

int create_exclusive(int dir_fd, const char* name)
{
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    return openat(dir_fd, name, kFlags, 0644);
}

} // namespace

void status_text_start(StatusText& t, char* buffer, size_t size)
{
    t.begin = buffer;
    t.at = buffer;
    t.end = buffer + size;
    t.full = false;
    if (size > 0)
        buffer[0] = '\0';
}

void status_printf(StatusText& t, const char* format, ...)
{
    if (t.full)
        return;
    size_t room = static_cast<size_t>(t.end - t.at);
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(t.at, room, format, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= room) {
        t.full = true;
        return;
    }
    t.at += n;
}

void status_json_string(StatusText& t, const char* text, size_t max_len)
{
    status_printf(t, "\"");
    for (size_t i = 0; i < max_len && text[i] != '\0'; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\')
            status_printf(t, "\\%c", c);
        else if (c < 0x20 || c > 0x7e)
            status_printf(t, "\\u%04x", c);
        else
            status_printf(t, "%c", c);
    }
    status_printf(t, "\"");
}

size_t status_text_length(const StatusText& t) { return static_cast<size_t>(t.at - t.begin); }

void status_file_setup(StatusFile& f, const char* dir_path, const char* name)
{
    f.dir_path = dir_path;
    f.name = name;
    f.dir_fd = -1;
    f.repeat = DbgRepeat{};
}

bool status_file_replace(StatusFile& f, const char* text, size_t length)
{
    if (!open_dir(f))
        return false;
    char tmp[kNameMax];
    int n = snprintf(tmp, sizeof tmp, "%s.tmp", f.name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof tmp)
        return false;
    int fd = create_exclusive(f.dir_fd, tmp);
    if (fd < 0 && errno == EEXIST) {
        // Left by a crash, or planted: unlinking takes the name only, never what a link
        // points to; a folder there stays and costs this status.
        unlinkat(f.dir_fd, tmp, 0);
        fd = create_exclusive(f.dir_fd, tmp);
    }
    if (fd < 0) {
        report(f, "open", tmp);
        return false;
    }
    // The mode regardless of the umask: operators read it without privileges.
    bool ok = write_all(fd, text, length);
    if (!ok)
        report(f, "write", tmp);
    else if (fchmod(fd, 0644) != 0) {
        report(f, "fchmod", tmp);
        ok = false;
    }
    if (close(fd) != 0 && ok) {
        report(f, "close", tmp);
        ok = false;
    }
    if (ok && renameat(f.dir_fd, tmp, f.dir_fd, f.name) != 0) {
        report(f, "rename", f.name);
        ok = false;
    }
    if (!ok)
        unlinkat(f.dir_fd, tmp, 0);
    return ok;
}
