// One running instance of a daemon per unit: an exclusive lock on a file of root's.
#include "instance_lock.h"

#include "dbg.h"
#include "fd_io.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Opens (creating it when missing) the lock file; -1 with the reason in why when the
// directory is not root's alone or something other than our own plain file lies there.
int open_lock_file(const char* dir_path, const char* name, char* why, size_t why_size)
{
    // The unit's /var may not have the directory yet; a link to /run, as on a full system, is fine.
    if (mkdir(dir_path, 0755) != 0 && errno != EEXIST) {
        snprintf(why, why_size, "mkdir %s: %s", dir_path, strerror(errno));
        return -1;
    }
    int dir = open(dir_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        snprintf(why, why_size, "open %s: %s", dir_path, strerror(errno));
        return -1;
    }
    struct stat st;
    if (fstat(dir, &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        snprintf(why, why_size, "%s is writable by others than root", dir_path);
        close(dir);
        return -1;
    }
    int fd = openat(dir, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    int err = errno;
    close(dir);
    if (fd < 0) {
        snprintf(why, why_size, "open %s/%s: %s", dir_path, name, strerror(err));
        return -1;
    }
    if (!is_own_file(fd)) {
        snprintf(why, why_size, "%s/%s is not a plain file of ours", dir_path, name);
        close(fd);
        return -1;
    }
    return fd;
}

// The process id the holder wrote into the file; 0 while it has written none.
long holder_pid(int fd)
{
    char text[24] = {};
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0)
        return 0;
    long pid = strtol(text, nullptr, 10);
    return pid > 0 ? pid : 0;
}

} // namespace

void hold_instance_lock(const char* dir, const char* name, const char* program)
{
    char why[160];
    int fd = open_lock_file(dir, name, why, sizeof why);
    if (fd < 0) {
        dbg_printf("%s: no instance lock: %s\n", program, why);
        return;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            long pid = holder_pid(fd);
            fprintf(stderr, "%s: already running (pid %ld)\n", program, pid);
            dbg_printf("%s: already running (pid %ld)\n", program, pid);
            exit(1);
        }
        DBG_HERE();
        dbg_perror("flock");
        close(fd);
        return;
    }
    // The descriptor stays open, and so the lock held, until the process ends.
    char text[24];
    int len = snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text, static_cast<size_t>(len), 0) != len) {
        DBG_HERE();
        dbg_perror("write");
    }
}
