// The service's status file for operators: the receivers and what was sent to each, the
// format in force, the intake and the transport stream, rewritten whole every second from
// the main loop's pass.
#include "status.h"

#include "board_facts.h"
#include "format_monitor.h"
#include "receiver_table.h"
#include "status_file.h"
#include "ts_sender.h"
#include "unit_version.h"

#include <cstring>
#include <unistd.h>

namespace {

struct IntakeCounts {
    uint64_t frames = 0;
    uint64_t dropped = 0;
    int64_t last_frame_us = 0;
    bool any = false;
};

struct StatusState {
    long pid = 0;
    int64_t started_s = 0;
    int64_t last_write_us = 0;
    IntakeCounts intake;
    StatusFile file{};
};

StatusState g_status;
// 32 receivers with the longest tags take about 11 KiB.
char g_status_text[16384];

const char* codec_name(int32_t codec)
{
    switch (codec) {
    case AUDIO_CODEC_LPCM: return "LPCM";
    case AUDIO_CODEC_PCMA: return "PCMA";
    case AUDIO_CODEC_PCMU: return "PCMU";
    default: return "none";
    }
}

const char* delivery_name(int32_t mode)
{
    switch (mode) {
    case DELIVERY_RTP: return "rtp";
    case DELIVERY_TS: return "ts";
    default: return "none";
    }
}

const char* receiver_kind_name(const ReceiverEntry& r)
{
    if (r.rtp_socket < 0)
        return "receive-only";
    switch (r.kind) {
    case RECEIVER_RTSP: return "rtsp";
    case RECEIVER_TS: return "ts";
    default: return "other";
    }
}

unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

void put_error(StatusText& t, int err)
{
    if (err == 0) {
        status_put(t, "null");
        return;
    }
    // The C library's own text, which needs no buffer of ours (strerror may allocate).
    const char* text = strerrordesc_np(err);
    if (text)
        status_json_string(t, text, strlen(text));
    else
        status_printf(t, "\"error %d\"", err);
}

// One row per receiver, up to 32 of them every second: put field by field, no format parsed.
void put_receivers(StatusText& t)
{
    status_put(t, "  \"receivers\": [");
    const char* sep = "\n";
    for (int i = 0; i < kMaxReceivers; ++i) {
        const ReceiverEntry& r = g_receivers[i];
        if (r.address[0] == '\0')
            continue;
        status_put(t, sep);
        status_put(t, "    {\"row\": ");
        status_put_uint(t, static_cast<uint64_t>(i));
        status_put(t, ", \"addr\": ");
        status_json_string(t, r.address, kAddrTextMax);
        status_put(t, ", \"rtp_port\": ");
        status_put_uint(t, r.rtp_port);
        status_put(t, ", \"rtcp_port\": ");
        status_put_uint(t, r.rtcp_port);
        status_put(t, ", \"kind\": \"");
        status_put(t, receiver_kind_name(r));
        status_put(t, "\", \"tag\": ");
        if (r.tag[0] == '\0')
            status_put(t, "null");
        else
            status_json_string(t, r.tag, kReceiverTagMax);
        status_put(t, ", \"packets\": ");
        status_put_uint(t, r.sent_packets);
        status_put(t, ", \"octets\": ");
        status_put_uint(t, r.sent_octets);
        status_put(t, ", \"send_failures\": ");
        status_put_uint(t, r.send_failures);
        status_put(t, ", \"last_error\": ");
        put_error(t, r.last_errno);
        status_put(t, "}");
        sep = ",\n";
    }
    status_put(t, sep[0] == ',' ? "\n  ],\n" : "],\n");
}

void put_format(StatusText& t)
{
    int64_t applied_us = 0;
    const AudioFormat& f = applied_audio_format(&applied_us);
    status_printf(t, "  \"format\": {\"source\": \"%s\", \"rate\": %d, \"channels\": %d, \"bits\": %d, "
                     "\"codec\": \"%s\", \"applied\": ",
                  audio_source_name(f.source), f.rate, f.channels, f.bits, codec_name(f.codec));
    if (applied_us == 0)
        status_printf(t, "null},\n");
    else
        status_printf(t, "%lld},\n", static_cast<long long>(applied_us / 1000000));
}

void put_intake(StatusText& t, int64_t now_us)
{
    const IntakeCounts& in = g_status.intake;
    status_printf(t, "  \"intake\": {\"frames\": %llu, \"dropped\": %llu, \"ms_since_last_frame\": ",
                  ull(in.frames), ull(in.dropped));
    if (in.any)
        status_printf(t, "%lld},\n", static_cast<long long>((now_us - in.last_frame_us) / 1000));
    else
        status_printf(t, "null},\n");
}

void put_transport_stream(StatusText& t)
{
    const TsCounters& c = ts_counters();
    status_printf(t, "  \"transport_stream\": {\"destination\": ");
    const char* dest = ts_destination();
    if (dest[0] == '\0')
        status_printf(t, "null");
    else
        status_json_string(t, dest, strlen(dest));
    status_printf(t, ", \"port\": %u, \"packets\": %llu, \"datagrams\": %llu, \"send_failures\": %u},\n",
                  kTsDestPort, ull(c.packets), ull(c.datagrams), c.send_failures);
}

void write_status(int64_t now_us, const DeliverySettings& ds)
{
    StatusText t;
    status_text_start(t, g_status_text, sizeof g_status_text);
    status_printf(t, "{\n  \"pid\": %ld,\n  \"started\": %lld,\n  \"version\": ", g_status.pid,
                  static_cast<long long>(g_status.started_s));
    status_json_string(t, kUnitVersion, strlen(kUnitVersion));
    status_printf(t, ",\n  \"delivery_mode\": \"%s\",\n", delivery_name(ds.delivery_mode));
    put_format(t);
    put_intake(t, now_us);
    put_transport_stream(t);
    put_receivers(t);
    status_printf(t, "  \"updated\": %lld\n}\n", static_cast<long long>(now_us / 1000000));
    if (!t.full)
        status_file_replace(g_status.file, g_status_text, status_text_length(t));
}

} // namespace

void status_setup(int64_t now_us)
{
    g_status.pid = static_cast<long>(getpid());
    g_status.started_s = now_us / 1000000;
    g_status.last_write_us = 0;
    g_status.intake = IntakeCounts{};
    status_file_setup(g_status.file, kStatusDir, kAucastStatusName);
}

void status_frame_received(int64_t now_us, bool delivered)
{
    IntakeCounts& in = g_status.intake;
    ++in.frames;
    if (!delivered)
        ++in.dropped;
    in.last_frame_us = now_us;
    in.any = true;
}

void status_tick(int64_t now_us, const DeliverySettings& ds)
{
    if (!timer_due(now_us, g_status.last_write_us, kStatusUs))
        return;
    g_status.last_write_us = now_us;
    write_status(now_us, ds);
}
