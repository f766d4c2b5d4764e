// Files of ours under /tmp that catch a platform tool's output, made anew for every run.
#include "tmp_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The child's wait status, again after a signal; -1 when waiting fails.
int wait_child(pid_t pid)
{
    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return st;
}

} // namespace

int run_into_new_file(const char* const argv[], const char* path)
{
    unlink(path);
    // Someone who plants a name between the unlink and the create makes it fail: nothing
    // of theirs is written or read.
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0) {
        close(fd);
        return -1;
    }
    if (pid == 0) {
        dup2(fd, 1);
        execvp(argv[0], const_cast<char* const*>(argv));
        _exit(127);
    }
    wait_child(pid);
    if (lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int open_own_file(const char* path, off_t* size)
{
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
        close(fd);
        return -1;
    }
    *size = st.st_size;
    return fd;
}
