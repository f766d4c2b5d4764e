// Descriptors of files written without stdio: whole writes, and the check of a file opened
// in a shared directory.
#pragma once

#include <cerrno>
#include <cstddef>
#include <sys/stat.h>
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

// A file opened in a shared directory such as /tmp is fit to use when it is a regular file of
// our own user with no other name: nobody else can have it change under us or under another
// name. Its size into size, when given.
inline bool is_own_file(int fd, off_t* size = nullptr)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1)
        return false;
    if (size)
        *size = st.st_size;
    return true;
}
