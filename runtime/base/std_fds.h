// Keeps descriptors 0, 1 and 2 taken before a daemon opens anything.
#pragma once

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

// Descriptor 0 means "no socket" to the daemons, so no socket may ever get it.
inline void ensure_std_fds()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            int got = open("/dev/null", O_RDWR);
            if (got >= 0 && got != fd)
                close(got);
        }
    }
}
