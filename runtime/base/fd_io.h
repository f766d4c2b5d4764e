// Whole writes to a descriptor, for files written without stdio.
#pragma once

#include <cerrno>
#include <cstddef>
#include <unistd.h>

// Writes all n bytes, again after a signal; false on an error or a write that took nothing.
inline bool write_all(int fd, const void* data, size_t n)
{
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}
