// The intercom's status file for operators: its peers and its counts of blocks and
// datagrams, rewritten whole every second from the sending thread's pass.
#include "status.h"

#include "board_facts.h"
#include "para_file.h"
#include "status_file.h"
#include "unit_version.h"

#include <cstring>
#include <ctime>
#include <unistd.h>

IntercomCounts g_intercom_counts;

namespace {

constexpr int64_t kStatusUs = 1000000;

struct StatusState {
    char out_dest[kParaValueSize];
    char out_src[kParaValueSize];
    char in_dest[kParaValueSize];
    char in_src[kParaValueSize];
    long pid;
    long long started_s;
    int64_t last_write_us;
    bool written;
    StatusFile file;
};

StatusState g_status;
// Four addresses of up to 255 bytes, each escaped at worst to six, and the counts.
char g_status_text[8192];

void keep(char (&out)[kParaValueSize], const char* text)
{
    memset(out, 0, sizeof out);
    if (text)
        memcpy(out, text, strnlen(text, sizeof out - 1));
}

void put_address(StatusText& t, const char* key, const char* value)
{
    status_printf(t, "    \"%s\": ", key);
    if (value[0] == '\0')
        status_printf(t, "null");
    else
        status_json_string(t, value, kParaValueSize);
}

unsigned read_count(const uint32_t& counter) { return __atomic_load_n(&counter, __ATOMIC_RELAXED); }

void write_status()
{
    const IntercomCounts& c = g_intercom_counts;
    StatusText t;
    status_text_start(t, g_status_text, sizeof g_status_text);
    status_printf(t, "{\n  \"pid\": %ld,\n  \"started\": %lld,\n  \"version\": ", g_status.pid, g_status.started_s);
    status_json_string(t, kUnitVersion, strlen(kUnitVersion));
    status_printf(t, ",\n  \"peers\": {\n");
    put_address(t, "out_dest", g_status.out_dest);
    status_printf(t, ",\n");
    put_address(t, "out_src", g_status.out_src);
    status_printf(t, ",\n");
    put_address(t, "in_dest", g_status.in_dest);
    status_printf(t, ",\n");
    put_address(t, "in_src", g_status.in_src);
    status_printf(t, "\n  },\n  \"blocks\": {\"captured\": %u, \"sent\": %u, \"received\": %u, \"played\": %u, "
                     "\"stale_dropped\": %u},\n  \"unknown_senders\": %u,\n  \"updated\": %lld\n}\n",
                  read_count(c.captured), read_count(c.sent), read_count(c.received), read_count(c.played),
                  read_count(c.stale_dropped), read_count(c.unknown), static_cast<long long>(time(nullptr)));
    if (!t.full)
        status_file_replace(g_status.file, g_status_text, status_text_length(t));
}

} // namespace

void intercom_status_setup(const char* out_dest, const char* out_src, const char* in_dest, const char* in_src)
{
    keep(g_status.out_dest, out_dest);
    keep(g_status.out_src, out_src);
    keep(g_status.in_dest, in_dest);
    keep(g_status.in_src, in_src);
    g_status.pid = static_cast<long>(getpid());
    g_status.started_s = static_cast<long long>(time(nullptr));
    g_status.written = false;
    status_file_setup(g_status.file, kStatusDir, kDuplexaStatusName);
}

void intercom_status_tick(int64_t now_us)
{
    if (g_status.written && now_us - g_status.last_write_us < kStatusUs)
        return;
    g_status.written = true;
    g_status.last_write_us = now_us;
    write_status();
}
