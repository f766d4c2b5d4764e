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

// Appends bytes as they are, keeping the text NUL-terminated; bytes that do not fit mark the
// text full, as status_printf does.
void put_bytes(StatusText& t, const char* bytes, size_t n)
{
    if (t.full)
        return;
    if (static_cast<size_t>(t.end - t.at) <= n) {
        t.full = true;
        return;
    }
    memcpy(t.at, bytes, n);
    t.at += n;
    *t.at = '\0';
}

bool needs_escape(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c > 0x7e; }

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
    put_bytes(t, "\"", 1);
    size_t i = 0;
    while (i < max_len && text[i] != '\0') {
        // A run of bytes that need no escape goes in one copy: the tags and addresses of 32
        // receivers are written every second.
        size_t run = i;
        while (run < max_len && text[run] != '\0' && !needs_escape(static_cast<unsigned char>(text[run])))
            ++run;
        put_bytes(t, text + i, run - i);
        if (run == max_len || text[run] == '\0')
            break;
        unsigned char c = static_cast<unsigned char>(text[run]);
        if (c == '"' || c == '\\') {
            const char escaped[2] = {'\\', static_cast<char>(c)};
            put_bytes(t, escaped, sizeof escaped);
        } else {
            constexpr char kHex[] = "0123456789abcdef";
            const char escaped[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            put_bytes(t, escaped, sizeof escaped);
        }
        i = run + 1;
    }
    put_bytes(t, "\"", 1);
}

void status_put(StatusText& t, const char* text) { put_bytes(t, text, strlen(text)); }

void status_put_uint(StatusText& t, uint64_t value)
{
    char digits[20]; // 2^64 - 1 has 20
    size_t n = 0;
    do {
        digits[sizeof digits - ++n] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    put_bytes(t, digits + sizeof digits - n, n);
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
