// Files of ours under /tmp that catch a platform tool's output: made anew for every run, so
// that nothing planted at their names is written through or read back; an anonymous file
// where no such file can be made.
#pragma once

#include <sys/types.h>

// Runs argv (argv[0] searched in PATH) with its standard output on a file created anew at
// path (whatever was there is removed first; mode 0600, no link followed) and waits for it.
// The descriptor, rewound, to read back what the tool wrote; -1 when the file cannot be made
// or the tool cannot be started.
int run_into_new_file(const char* const argv[], const char* path);
// The same into an anonymous file that no name reaches, for when the named one cannot be made.
int run_into_anon_file(const char* const argv[]);

// Opens path for reading when it is a regular file of ours with one link and no link
// itself, without blocking on anything else; its size into size. -1 otherwise.
int open_own_file(const char* path, off_t* size);
