// Calls stop_and_reboot, and only inside a simulated unit: there the restart request ends
// the unit's first process, on a real machine it would restart the machine.
#include "board_lib.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

int main()
{
    std::ifstream in("/proc/1/cmdline");
    std::stringstream init;
    init << in.rdbuf();
    if (init.str().find("simunit") == std::string::npos) {
        fprintf(stderr, "reboot_probe: not inside a simulated unit, nothing done\n");
        return 2;
    }
    stop_and_reboot();
    fprintf(stderr, "reboot_probe: the restart request returned: %s\n", strerror(errno));
    return 1;
}
