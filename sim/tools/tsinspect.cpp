// Transport stream analyzer for debugging a unit's stream: reads a capture file or listens
// on a UDP port and reports programs, PIDs, continuity errors, the intervals of the PAT, the
// PMT and the clock reference, datagram grouping and the audio frames found by the module's
// parser.
#include "byte_io.h"
#include "cli.h"
#include "packetizer.h"
#include "ts_parser.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace {

struct PidStats {
    uint64_t packets = 0;
    uint64_t cc_errors = 0;
    int last_cc = -1;
};

// Intervals between events, in milliseconds.
struct Intervals {
    uint64_t events = 0;
    double last = -1;
    double min = 0, max = 0, sum = 0;
    uint64_t n = 0;

    void add(double t)
    {
        ++events;
        if (t < 0)
            return;
        if (last >= 0) {
            double d = t - last;
            if (n == 0 || d < min)
                min = d;
            if (n == 0 || d > max)
                max = d;
            sum += d;
            ++n;
        }
        last = t;
    }
};

struct Options {
    const char* file = nullptr;
    uint16_t udp_port = 0;
    char udp_addr[64] = "0.0.0.0";
    double seconds = 10;
    const char* pcm_out = nullptr;
    const char* ts_out = nullptr;
    const char* log = "/dev/null";
};

struct Report {
    std::map<uint16_t, PidStats> pids;
    Intervals tables; // the PAT, which leads each pair of tables
    Intervals pmt;
    Intervals pcr_arrival;
    Intervals pcr_clock;
    std::map<int, uint64_t> datagrams; // packets per datagram -> count
    uint64_t frames = 0;
    uint64_t pcm_bytes = 0;
    std::map<uint32_t, uint64_t> frames_by_channels;
    uint32_t unit_errors = 0;
    uint64_t bad_sync = 0;
    double pcr_ms = -1; // latest clock reference, as a time base for capture files
};

FILE* g_report = stdout;
FILE* g_pcm = nullptr;
FILE* g_ts = nullptr;

void usage(FILE* f)
{
    fprintf(f,
            "usage: tsinspect FILE [options]\n"
            "       tsinspect --udp ADDR:PORT [--seconds S] [options]\n"
            "Reports the programs, PIDs, continuity errors, PAT/PMT and PCR intervals, datagram\n"
            "grouping (UDP) and the LPCM audio frames of a transport stream.\n"
            "  --udp ADDR:PORT  listen there (address default 0.0.0.0; PORT alone keeps it)\n"
            "  --seconds S      how long to listen (default 10)\n"
            "  --pcm FILE       write the PCM of the audio frames found (big-endian samples)\n"
            "  --save FILE      write the received packets (UDP) as a capture file\n"
            "  --log FILE       where the parser's own messages go (default /dev/null)\n"
            "Intervals use the kernel's arrival times for UDP and the stream's PCR clock for\n"
            "files; \"tables\" times the PAT, \"pmt\" the PMT.\n"
            "Exit status 0 with a report, 1 on a failure, 2 on a usage error.\n");
}

void note_packet(Report& r, const uint8_t* p, double now_ms, bool arrival)
{
    if (p[0] != kTsSyncByte) {
        ++r.bad_sync;
        return;
    }
    uint16_t pid = load_be16(p + 1) & 0x1FFF;
    bool pusi = p[1] & 0x40;
    int afc = p[3] >> 4 & 3;
    int cc = p[3] & 0x0F;
    PidStats& s = r.pids[pid];
    ++s.packets;
    if (afc == 1 || afc == 3) {
        if (s.last_cc >= 0 && cc != ((s.last_cc + 1) & 0x0F))
            ++s.cc_errors;
        s.last_cc = cc;
    }
    if ((afc == 2 || afc == 3) && p[4] >= 7 && (p[5] & 0x10)) {
        uint64_t base = static_cast<uint64_t>(load_be32(p + 6)) << 1 | p[10] >> 7;
        double clock_ms = static_cast<double>(base) / 90.0;
        r.pcr_clock.add(clock_ms);
        r.pcr_ms = clock_ms;
        if (arrival)
            r.pcr_arrival.add(now_ms);
    }
    if (pusi && (afc == 1 || afc == 3)) {
        // A section starts behind the pointer field: its table_id tells a PAT from a PMT.
        const uint8_t* payload = p + 4 + (afc == 3 ? 1 + p[4] : 0);
        size_t table_at = static_cast<size_t>(payload - p) + 1 + payload[0];
        double t = arrival ? now_ms : r.pcr_ms;
        if (payload < p + kTsPacketSize && table_at < kTsPacketSize) {
            if (pid == 0 && p[table_at] == 0x00)
                r.tables.add(t);
            else if (p[table_at] == 0x02)
                r.pmt.add(t);
        }
    }

    esOutput es{};
    if (TS2ES(p, kTsPacketSize, &es, &r.unit_errors) == 1 && es.pcm) {
        ++r.frames;
        r.pcm_bytes += es.pcm_len;
        ++r.frames_by_channels[es.channels];
        if (g_pcm)
            fwrite(es.pcm, 1, es.pcm_len, g_pcm);
    }
}

void print_intervals(const char* what, const Intervals& iv)
{
    fprintf(g_report, "%s: %" PRIu64, what, iv.events);
    if (iv.n)
        fprintf(g_report, " interval_ms min %.1f avg %.1f max %.1f", iv.min, iv.sum / static_cast<double>(iv.n),
                iv.max);
    fprintf(g_report, "\n");
}

void print_report(const Report& r, bool udp)
{
    if (const patStruct* pat = tsParserPAT()) {
        for (const patProgram& e : pat->programs) {
            if (e.in_use != 1)
                break;
            fprintf(g_report, "program pmt_pid 0x%04x\n", e.program_map_PID);
        }
    }
    for (int i = 0; const pmtStruct* pmt = tsParserPMT(i); ++i) {
        fprintf(g_report, "pmt pid 0x%04x pcr_pid 0x%04x\n", pmt->PID, pmt->PCR_PID);
        for (const pmtStream& s : pmt->streams) {
            if (s.in_use != 1)
                break;
            fprintf(g_report, "  stream 0x%02x pid 0x%04x es_info %u (%s)\n", s.stream_type, s.elementary_PID,
                    s.ES_info_length, streamTypeName(s.stream_type));
        }
    }
    for (const auto& [pid, s] : r.pids)
        fprintf(g_report, "pid 0x%04x packets %" PRIu64 " cc_errors %" PRIu64 "\n", pid, s.packets, s.cc_errors);
    print_intervals("tables", r.tables);
    print_intervals("pmt", r.pmt);
    print_intervals(udp ? "pcr arrival" : "pcr", udp ? r.pcr_arrival : r.pcr_clock);
    if (udp) {
        fprintf(g_report, "datagrams:");
        for (const auto& [k, n] : r.datagrams)
            fprintf(g_report, " %dx%" PRIu64, k, n);
        fprintf(g_report, "\n");
    }
    fprintf(g_report, "audio frames %" PRIu64 " pcm_bytes %" PRIu64 " unit_errors %u", r.frames, r.pcm_bytes,
            r.unit_errors);
    for (const auto& [ch, n] : r.frames_by_channels)
        fprintf(g_report, " channels%u %" PRIu64, ch, n);
    fprintf(g_report, "\n");
    if (r.bad_sync)
        fprintf(g_report, "bad sync bytes %" PRIu64 "\n", r.bad_sync);
}

int read_file(const Options& o, Report& r)
{
    FILE* f = fopen(o.file, "rb");
    if (!f)
        fail_errno("%s", o.file);
    uint8_t p[kTsPacketSize];
    size_t n;
    while ((n = fread(p, 1, sizeof p, f)) == sizeof p)
        note_packet(r, p, -1, false);
    if (n)
        fprintf(g_report, "trailing bytes %zu\n", n);
    fclose(f);
    return 0;
}

int listen_udp(const Options& o, Report& r)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(o.udp_port));
    if (s < 0 || inet_aton(o.udp_addr, &a.sin_addr) == 0
        || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
        fail_errno("cannot listen on %s:%u", o.udp_addr, o.udp_port);
    }
    int size = 4 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // The kernel's time of arrival, so that this program's own scheduling adds no jitter;
    // where the option is missing (an emulator), the time at which recvmsg returned.
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
    // Tell a waiting script that the port is bound.
    fprintf(stderr, "%s: listening on %s:%u\n", g_prog, o.udp_addr, o.udp_port);
    auto start = std::chrono::steady_clock::now();
    auto ms_since = [&] {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    timeval start_rt{};
    gettimeofday(&start_rt, nullptr);
    uint8_t buf[65536];
    while (ms_since() < o.seconds * 1000) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        iovec iov{buf, sizeof buf};
        alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(timeval))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = recvmsg(s, &msg, 0);
        if (n <= 0)
            continue;
        timeval at{};
        gettimeofday(&at, nullptr);
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP)
                memcpy(&at, CMSG_DATA(c), sizeof at);
        double now = static_cast<double>(at.tv_sec - start_rt.tv_sec) * 1e3
                     + static_cast<double>(at.tv_usec - start_rt.tv_usec) / 1e3;
        ++r.datagrams[static_cast<int>(n / kTsPacketSize)];
        if (n % kTsPacketSize)
            fprintf(g_report, "datagram of %zd bytes is not whole packets\n", n);
        if (g_ts)
            fwrite(buf, 1, static_cast<size_t>(n), g_ts);
        for (ssize_t off = 0; off + kTsPacketSize <= n; off += kTsPacketSize)
            note_packet(r, buf + off, now, true);
    }
    close(s);
    return 0;
}

// The parser's messages, as the logger would have written them on a screen.
void write_log(void* context, TsMessageKind kind, const char* text)
{
    auto* log = static_cast<FILE*>(context);
    if (kind == TS_MSG_FAULT)
        fprintf(log, "%s ::: %s\n", text, strerror(errno));
    else
        fputs(text, log);
}

} // namespace

const char* const g_prog = "tsinspect";

int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool has_value = i + 1 < argc;
        if (a == "-h" || a == "--help") {
            usage(stdout);
            return 0;
        } else if (a == "--udp" && has_value) {
            // A bare number is the port alone.
            const char* v = argv[++i];
            std::string endpoint = strchr(v, ':') ? v : std::string(":") + v;
            parse_endpoint(endpoint.c_str(), o.udp_addr, sizeof o.udp_addr, &o.udp_port);
            if (o.udp_port == 0)
                die("--udp needs a port: %s", v);
        } else if (a == "--addr" && has_value) {
            // The older spelling of the address part of --udp.
            parse_endpoint(argv[++i], o.udp_addr, sizeof o.udp_addr, &o.udp_port);
        } else if (a == "--seconds" && has_value) {
            o.seconds = parse_num(argv[++i]);
        } else if (a == "--pcm" && has_value) {
            o.pcm_out = argv[++i];
        } else if (a == "--save" && has_value) {
            o.ts_out = argv[++i];
        } else if (a == "--log" && has_value) {
            o.log = argv[++i];
        } else if (a[0] != '-' && !o.file) {
            o.file = argv[i];
        } else {
            die("unknown option or missing value: %s (see --help)", argv[i]);
        }
    }
    if (!o.file == !o.udp_port)
        die("give either a FILE or --udp ADDR:PORT (see --help)");
    // The report goes to standard output, the parser's messages into the log.
    int log_fd = open(o.log, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    FILE* log = log_fd < 0 ? nullptr : fdopen(log_fd, "w");
    if (!log)
        fail_errno("%s", o.log);
    setTSParserSink({write_log, log});
    if (o.pcm_out && !(g_pcm = fopen(o.pcm_out, "wb")))
        fail_errno("%s", o.pcm_out);
    if (o.ts_out && !(g_ts = fopen(o.ts_out, "wb")))
        fail_errno("%s", o.ts_out);
    Report r;
    int rc = o.file ? read_file(o, r) : listen_udp(o, r);
    if (rc == 0)
        print_report(r, o.udp_port != 0);
    if (g_pcm)
        fclose(g_pcm);
    if (g_ts)
        fclose(g_ts);
    fclose(log);
    fclose(g_report);
    return rc;
}
