// Reading KEY=value parameter files: the first line that names the key, its value without
// control characters.
#include "para_file.h"

#include "dbg.h"

#include <cstdio>
#include <cstring>

void copy_printable(char* dst, const char* src, int count)
{
    for (int i = 0; i < count; ++i) {
        unsigned char c = static_cast<unsigned char>(src[i]);
        if (c > 13)
            *dst++ = static_cast<char>(c);
    }
}

int para_get(const char* path, const char* key, char* value)
{
    FILE* f = fopen(path, "r");
    if (!f) {
        dbg_printf("can't open %s!!!\n", path);
        return 0;
    }
    size_t n = strlen(key);
    char line[256];
    for (;;) {
        memset(line, 0, sizeof line);
        if (!fgets(line, sizeof line, f))
            break;
        if (strncmp(line, key, n) != 0 || line[n] != '=')
            continue;
        const char* text = line + n + 1;
        copy_printable(value, text, static_cast<int>(strlen(text)));
        fclose(f);
        return 1;
    }
    fclose(f);
    return 0;
}
