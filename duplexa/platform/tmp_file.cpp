// Files of ours under /tmp that catch a platform tool's output, made anew for every run.
#include "tmp_file.h"

#include "fd_io.h"
#include "proc_util.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Runs argv with its output on the file fd and waits for it; fd rewound, or closed and -1.
int run_into(const char* const argv[], int fd)
{
    if (fd < 0)
        return -1;
    pid_t pid = start_argv(argv, -1, fd, -1);
    if (pid < 0) {
        close(fd);
        return -1;
    }
    wait_child(pid);
    if (lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int run_into_new_file(const char* const argv[], const char* path)
{
    unlink(path);
    // Someone who plants a name between the unlink and the create makes it fail: nothing
    // of theirs is written or read.
    return run_into(argv, open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
}

int run_into_anon_file(const char* const argv[])
{
    return run_into(argv, memfd_create("dump", MFD_CLOEXEC));
}

int open_own_file(const char* path, off_t* size)
{
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (!is_own_file(fd, size)) {
        close(fd);
        return -1;
    }
    return fd;
}
