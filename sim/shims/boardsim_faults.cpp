// The board simulator's faults: devices missing, every Nth open or request of a device
// failing, and capture index registers that show values moved by arbitrary amounts.
#include "boardsim.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

namespace boardsim {

namespace {

// Every Nth open of a device and every Nth request of each request number fails (0: none).
unsigned g_fail_every[kAudio + 1];
std::atomic<unsigned> g_open_count[kAudio + 1];
struct RequestCount {
    Kind kind;
    unsigned long request;
    unsigned count;
};
RequestCount g_request_counts[64];
pthread_mutex_t g_fault_lock = PTHREAD_MUTEX_INITIALIZER;

uint32_t next_random()
{
    // xorshift32: the same seed gives the same jumps.
    g_seed ^= g_seed << 13;
    g_seed ^= g_seed >> 17;
    g_seed ^= g_seed << 5;
    return g_seed;
}

// A displacement of an index: a few blocks either way, back far, or on beyond the ring.
int32_t jump_amount()
{
    uint32_t r = next_random();
    int32_t size = static_cast<int32_t>(r >> 8);
    switch (r & 3) {
    case 0: return size % 9 - 4;
    case 1: return -(1 + size % 2000);
    case 2: return static_cast<int32_t>(kMaxBacklog) + 1 + size % 30000;
    default: return 0;
    }
}

void* index_jumper(void*)
{
    for (;;) {
        real_usleep()(g_jump_ms * 1000);
        pthread_mutex_lock(&g_capture_lock);
        g_jump_a = jump_amount();
        g_jump_b = jump_amount();
        publish_indices();
        logf("capture index jump: shown %+d and %+d off", g_jump_a, g_jump_b);
        pthread_mutex_unlock(&g_capture_lock);
    }
    return nullptr;
}

} // namespace

char g_missing[1024] = "";
// Every g_jump_ms the capture index registers show values moved by arbitrary amounts.
unsigned g_jump_ms = 0;
uint32_t g_seed = 1;
int32_t g_jump_a = 0;
int32_t g_jump_b = 0;

bool listed_missing(const char* path)
{
    size_t n = strlen(path);
    for (const char* p = g_missing; *p;) {
        const char* end = strchr(p, ':');
        size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
        if (len == n && strncmp(p, path, n) == 0)
            return true;
        if (!end)
            break;
        p = end + 1;
    }
    return false;
}

bool open_fails(Kind kind)
{
    unsigned every = g_fail_every[kind];
    return every && ++g_open_count[kind] % every == 0;
}

// Counts the request per device and request number; true on every Nth of each.
bool request_fails(Kind kind, unsigned long request)
{
    unsigned every = g_fail_every[kind];
    if (!every)
        return false;
    bool fails = false;
    pthread_mutex_lock(&g_fault_lock);
    for (RequestCount& c : g_request_counts) {
        if (c.kind == kNone) {
            c = {kind, request, 0};
        }
        if (c.kind == kind && c.request == request) {
            fails = ++c.count % every == 0;
            break;
        }
    }
    pthread_mutex_unlock(&g_fault_lock);
    return fails;
}

// "PATH:N,PATH:N...": every Nth open and request of the device at PATH fails.
void parse_faults(const char* list)
{
    for (const char* p = list; p && *p;) {
        const char* end = strchr(p, ',');
        size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
        char entry[256];
        snprintf(entry, sizeof entry, "%.*s", static_cast<int>(len), p);
        unsigned every = 1;
        if (char* colon = strrchr(entry, ':')) {
            *colon = 0;
            every = static_cast<unsigned>(strtoul(colon + 1, nullptr, 10));
        }
        if (const Device* d = device_of(entry))
            g_fail_every[d->kind] = every;
        if (!end)
            break;
        p = end + 1;
    }
}

void start_index_jumps()
{
    if (!g_jump_ms)
        return;
    pthread_t t;
    if (pthread_create(&t, nullptr, index_jumper, nullptr) == 0)
        pthread_detach(t);
    logf("capture index jumps every %u ms, seed %u", g_jump_ms, g_seed);
}

} // namespace boardsim
