// Posting commands to aucast through the configuration segment's command slot.
#include "segment_post.h"

#include "command_slot_lock.h"
#include "time_units.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

namespace {

int64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return msec_of(ts);
}

int32_t to_unit(int32_t v, SegmentOrder order)
{
    return order == SegmentOrder::Native ? v : static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(v)));
}

uint16_t to_unit(uint16_t v, SegmentOrder order)
{
    return order == SegmentOrder::Native ? v : __builtin_bswap16(v);
}

void put_text(char* field, size_t room, const char* text)
{
    memset(field, 0, room);
    strncpy(field, text, room - 1);
}

} // namespace

SharedConfig* segment_attach(char* why, unsigned why_size)
{
    int id = shmget(kSharedConfigKey, 0, 0);
    if (id < 0) {
        snprintf(why, why_size, "no configuration segment: %s", strerror(errno));
        return nullptr;
    }
    shmid_ds st;
    if (shmctl(id, IPC_STAT, &st) == 0 && st.shm_segsz < sizeof(SharedConfig)) {
        snprintf(why, why_size, "the segment is smaller than its fields (%zu bytes)", static_cast<size_t>(st.shm_segsz));
        return nullptr;
    }
    void* p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) {
        snprintf(why, why_size, "shmat: %s", strerror(errno));
        return nullptr;
    }
    return static_cast<SharedConfig*>(p);
}

void segment_write_receiver(SharedConfig* cfg, const ReceiverArgs& args, SegmentOrder order, size_t seg_size)
{
    put_text(cfg->cmd_addr, sizeof cfg->cmd_addr, args.addr);
    cfg->cmd_rtp_port = to_unit(static_cast<uint16_t>(args.rtp_port), order);
    if (args.rtcp_port >= 0) {
        cfg->cmd_rtcp_port = to_unit(static_cast<uint16_t>(args.rtcp_port), order);
        // The tag is written only as far as the segment reaches.
        size_t room = seg_size - offsetof(SharedConfig, cmd_tag);
        put_text(cfg->cmd_tag, room < sizeof cfg->cmd_tag ? room : sizeof cfg->cmd_tag, args.tag ? args.tag : "");
    }
}

bool segment_acknowledged(const SharedConfig* cfg, SegmentOrder order)
{
    return shm_load_acquire(cfg->cmd_flag) != to_unit(1, order);
}

bool segment_try_post(SharedConfig* cfg, int32_t code, const ReceiverArgs* args, SegmentOrder order, size_t seg_size)
{
    if (!segment_acknowledged(cfg, order))
        return false;
    if (args)
        segment_write_receiver(cfg, *args, order, seg_size);
    shm_store(cfg->cmd_code, to_unit(code, order));
    // Release: the arguments and the code must be visible before the service sees the flag.
    shm_store_release(cfg->cmd_flag, to_unit(1, order));
    return true;
}

int segment_post(SharedConfig* cfg, int32_t code, const ReceiverArgs* args, SegmentOrder order, int timeout_ms,
                 bool withdraw, int64_t* waited_ms, size_t seg_size)
{
    // Turn-taking between the posters of one unit; the service itself never looks.
    char why[160];
    int lock = command_slot_lock_open(why, sizeof why);
    if (lock < 0) {
        fprintf(stderr, "command slot lock: %s\n", why);
        return -1;
    }
    int64_t start = now_ms();
    int rc = 1;
    while (flock(lock, LOCK_EX | LOCK_NB) != 0) {
        bool busy = errno == EWOULDBLOCK;
        if (!busy || now_ms() - start > timeout_ms) {
            close(lock);
            return busy ? 1 : -1;
        }
        usleep(1000);
    }
    // A command that another poster left waiting is the service's to take first.
    while (!segment_acknowledged(cfg, order) && now_ms() - start <= timeout_ms)
        usleep(1000);
    if (segment_try_post(cfg, code, args, order, seg_size)) {
        while (now_ms() - start <= timeout_ms) {
            if (segment_acknowledged(cfg, order)) {
                rc = 0;
                break;
            }
            usleep(1000);
        }
        // The service may have read the flag just now and still carry the command out: the
        // slot has no way to take a command back once it is seen.
        if (rc != 0 && withdraw)
            shm_compare_exchange(cfg->cmd_flag, to_unit(1, order), 0);
    }
    if (waited_ms)
        *waited_ms = now_ms() - start;
    flock(lock, LOCK_UN);
    close(lock);
    return rc;
}
