// A daemon's status file for operators: a JSON text built in a fixed buffer, and its
// replacement as a whole (written under a temporary name, then renamed over the old one), so
// that a reader never sees half of it.
#pragma once

#include "dbg.h"

#include <cstddef>
#include <cstdint>

// The text of one status, built with a cursor over a fixed buffer: nothing is allocated.
// Text that does not fit sets `full` and is left out; the caller then writes nothing.
struct StatusText {
    char* begin;
    char* at;
    char* end;
    bool full;
};

void status_text_start(StatusText& t, char* buffer, size_t size);
[[gnu::format(printf, 2, 3)]] void status_printf(StatusText& t, const char* format, ...);
// A JSON string of at most max_len bytes of text (stopping at a NUL): quotes, backslashes,
// control characters and bytes above 0x7e escaped, so that any bytes give valid JSON.
void status_json_string(StatusText& t, const char* text, size_t max_len);
// A text as it is, and a number in decimal: what a table of rows needs, without a format to
// parse for each field.
void status_put(StatusText& t, const char* text);
void status_put_uint(StatusText& t, uint64_t value);
size_t status_text_length(const StatusText& t);

// Where a status file lives: its folder, kept open, and its name in there.
struct StatusFile {
    const char* dir_path;
    const char* name;
    int dir_fd;
    DbgRepeat repeat; // a failure repeats every second: its report has a repeat limit
};

// Sets the file up; the folder is opened (made first, 0755, when it is missing) at the first
// write that finds it closed.
void status_file_setup(StatusFile& f, const char* dir_path, const char* name);
// Replaces the file's content with text: a new file NAME.tmp (mode 0644, created with O_EXCL
// and without following links; whatever already lies at that name is unlinked once, since a
// link or file planted there is never written through), then renamed over NAME. False, with
// the failing call logged under the repeat limit, when the file was not replaced.
bool status_file_replace(StatusFile& f, const char* text, size_t length);
