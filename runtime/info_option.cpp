// The two options every daemon answers before it touches anything: --version and --help.
#include "info_option.h"

#include <cstdio>
#include <cstring>

bool answer_info_option(int argc, char** argv, const char* name, const char* version, void (*print_usage)())
{
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--version") == 0) {
            printf("%s %s\n", name, version);
            return true;
        }
        if (strcmp(argv[i], "--help") == 0) {
            print_usage();
            return true;
        }
    }
    return false;
}
