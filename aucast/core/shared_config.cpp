// Attaching the control application's configuration segment.
#include "shared_config.h"

#include "dbg.h"

#include <cstdlib>
#include <sys/ipc.h>
#include <sys/shm.h>

SharedConfig* g_cfg = nullptr;

SharedConfig* attach_shared_config()
{
    // Size 0 and no flags: the segment must already exist; the service never creates it.
    int id = shmget(kSharedConfigKey, 0, 0);
    if (id < 0) {
        dbg_perror("shmget failed : ");
        exit(0);
    }
    // A short segment would fault on the first read of a field beyond its end.
    shmid_ds st;
    if (shmctl(id, IPC_STAT, &st) == 0 && st.shm_segsz < sizeof(SharedConfig)) {
        dbg_printf("shm segment too small : %lu bytes, need %lu\n",
                   static_cast<unsigned long>(st.shm_segsz),
                   static_cast<unsigned long>(sizeof(SharedConfig)));
        exit(0);
    }
    void* p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) {
        dbg_perror("shmat failed : ");
        exit(0);
    }
    g_cfg = static_cast<SharedConfig*>(p);
    return g_cfg;
}
