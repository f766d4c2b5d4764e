// The wrapped unlink of tests that plant a link between a helper's unlink and its create.
#include "unlink_race.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

bool g_armed = false;
std::string g_path;
std::string g_victim;
PlantedLink g_kind = PlantedLink::Hard;
int g_planted = 0;

} // namespace

// The linker's names for the C library's unlink and for the one that takes its place.
extern "C" int __real_unlink(const char* path);
extern "C" int __wrap_unlink(const char* path);

extern "C" int __wrap_unlink(const char* path)
{
    int rc = __real_unlink(path);
    if (g_armed && path && g_path == path) {
        int saved = errno;
        int made = g_kind == PlantedLink::Hard ? link(g_victim.c_str(), path) : symlink(g_victim.c_str(), path);
        g_planted += made == 0;
        errno = saved;
    }
    return rc;
}

void arm_unlink_race(const char* path, const char* victim, PlantedLink kind)
{
    g_path = path;
    g_victim = victim;
    g_kind = kind;
    g_planted = 0;
    g_armed = true;
}

int disarm_unlink_race()
{
    g_armed = false;
    return g_planted;
}
