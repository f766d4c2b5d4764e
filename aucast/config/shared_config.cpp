// Attaching the control application's configuration segment.
#include "shared_config.h"

#include "dbg.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

SharedConfig* g_cfg = nullptr;
size_t g_cmd_tag_room = kCmdTagRoom;

SharedConfig* attach_shared_config()
{
    // Size 0 and no flags: the segment must already exist; the service never creates it.
    int id = shmget(kSharedConfigKey, 0, 0);
    if (id < 0) {
        int err = errno;
        dbg_perror("shmget failed : ");
        // The log is a hidden file: whoever started the daemon by hand hears it here too.
        fprintf(stderr, "aucast: no configuration segment (key %d): %s; the control application makes it\n",
                kSharedConfigKey, strerror(err));
        exit(0);
    }
    shmid_ds st;
    if (shmctl(id, IPC_STAT, &st) != 0) {
        int err = errno;
        dbg_perror("shmctl(IPC_STAT) failed : ");
        fprintf(stderr, "aucast: cannot read the configuration segment (key %d): %s\n", kSharedConfigKey,
                strerror(err));
        exit(0);
    }
    // Any local user may make a segment under the key before the control application does:
    // its commands would then be obeyed. Only a segment that root or our own user made and
    // owns is the control application's (the owner may hand a segment on, the creator stays).
    uid_t me = geteuid();
    if ((st.shm_perm.cuid != 0 && st.shm_perm.cuid != me) || (st.shm_perm.uid != 0 && st.shm_perm.uid != me)) {
        dbg_printf("shm segment belongs to uid %u (made by uid %u), not to the control application\n",
                   static_cast<unsigned>(st.shm_perm.uid), static_cast<unsigned>(st.shm_perm.cuid));
        fprintf(stderr, "aucast: configuration segment (key %d) belongs to uid %u (made by uid %u), not to the "
                "control application\n", kSharedConfigKey, static_cast<unsigned>(st.shm_perm.uid),
                static_cast<unsigned>(st.shm_perm.cuid));
        exit(0);
    }
    if ((st.shm_perm.mode & (S_IWGRP | S_IWOTH)) != 0)
        dbg_printf("shm segment mode %03o: other users may write the settings and commands\n",
                   static_cast<unsigned>(st.shm_perm.mode & 0777));
    // A short segment would fault on the first read of a field beyond its end.
    if (st.shm_segsz < kSharedConfigMinSize) {
        dbg_printf("shm segment too small : %lu bytes, need %lu\n", static_cast<unsigned long>(st.shm_segsz),
                   static_cast<unsigned long>(kSharedConfigMinSize));
        fprintf(stderr, "aucast: configuration segment (key %d) too small: %lu bytes, need %lu\n", kSharedConfigKey,
                static_cast<unsigned long>(st.shm_segsz), static_cast<unsigned long>(kSharedConfigMinSize));
        exit(0);
    }
    size_t tag_room = st.shm_segsz - offsetof(SharedConfig, cmd_tag);
    g_cmd_tag_room = tag_room < kCmdTagRoom ? tag_room : kCmdTagRoom;
    void* p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) {
        int err = errno;
        dbg_perror("shmat failed : ");
        fprintf(stderr, "aucast: cannot attach the configuration segment (key %d): %s\n", kSharedConfigKey,
                strerror(err));
        exit(0);
    }
    g_cfg = static_cast<SharedConfig*>(p);
    return g_cfg;
}

void copy_cmd_tag(const SharedConfig& cfg, char (&out)[kCmdTagRoom + 1])
{
    size_t i = 0;
    for (; i < g_cmd_tag_room; ++i) {
        out[i] = shm_load(cfg.cmd_tag[i]);
        if (out[i] == '\0')
            break;
    }
    out[i < g_cmd_tag_room ? i : g_cmd_tag_room] = '\0';
}
