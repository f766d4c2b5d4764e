// Opening the posters' lock file without trusting what lies at its path.
#include "command_slot_lock.h"

#include "fd_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int command_slot_lock_open(char* why, unsigned why_size)
{
    // The unit's /var may not have it yet; a link to /run, as on a full system, is fine.
    if (mkdir(kCommandSlotLockDir, 0755) != 0 && errno != EEXIST) {
        snprintf(why, why_size, "mkdir %s: %s", kCommandSlotLockDir, strerror(errno));
        return -1;
    }
    int dir = open(kCommandSlotLockDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        snprintf(why, why_size, "open %s: %s", kCommandSlotLockDir, strerror(errno));
        return -1;
    }
    struct stat st;
    if (fstat(dir, &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        snprintf(why, why_size, "%s is writable by others than root: no command slot lock there", kCommandSlotLockDir);
        close(dir);
        return -1;
    }
    int fd = openat(dir, kCommandSlotLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    int err = errno;
    close(dir);
    if (fd < 0) {
        snprintf(why, why_size, "open %s/%s: %s", kCommandSlotLockDir, kCommandSlotLockName, strerror(err));
        return -1;
    }
    if (!is_own_file(fd)) {
        snprintf(why, why_size, "%s/%s is not a plain file of ours", kCommandSlotLockDir, kCommandSlotLockName);
        close(fd);
        return -1;
    }
    return fd;
}
