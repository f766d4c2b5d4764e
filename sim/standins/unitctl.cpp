// Stand-in for the unit's control application: owns the configuration segment, posts
// commands in the segment's command slot and reads the service's notices.
#include "board_facts.h"
#include "cli.h"
#include "fpga_window.h"
#include "segment_post.h"
#include "shared_config.h"
#include "status_table.h"
#include "time_units.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <unistd.h>

const char* const g_prog = "unitctl";

namespace {

constexpr size_t kDefaultSegSize = 16384;
// The register bank lies past 2 GiB of /dev/mem: file offsets must be 64-bit on the unit too.
static_assert(sizeof(off_t) == 8);

enum class Kind { I32, U16, Text, Seed, Format };

struct Field {
    const char* name;
    size_t offset;
    Kind kind;
    size_t size; // text room
};

#define FIELD(name, kind) {#name, offsetof(SharedConfig, name), kind, sizeof(SharedConfig::name)}
constexpr Field kFields[] = {
    FIELD(fixed_format, Kind::I32),
    FIELD(audio_source_select, Kind::U16),
    FIELD(ts_dest_select, Kind::I32),
    FIELD(ssrc_seed, Kind::Seed),
    FIELD(ts_dest_addr, Kind::Text),
    FIELD(mcast_ttl, Kind::I32),
    FIELD(mtu, Kind::I32),
    FIELD(ts_table_gate, Kind::I32),
    FIELD(channel_mode, Kind::I32),
    FIELD(audio_codec, Kind::I32),
    FIELD(rate_mode, Kind::I32),
    FIELD(rtcp_enable, Kind::I32),
    FIELD(delivery_mode, Kind::I32),
    FIELD(fixed_rtcp_enable, Kind::I32),
    FIELD(local_addr, Kind::Text),
    FIELD(ts_dest_addr_alt, Kind::Text),
    FIELD(reported_format, Kind::Format),
    FIELD(fixed_audio, Kind::Format),
    FIELD(fixed_delivery_mode, Kind::I32),
    FIELD(cmd_flag, Kind::I32),
    FIELD(cmd_code, Kind::I32),
    FIELD(cmd_addr, Kind::Text),
    FIELD(cmd_rtp_port, Kind::U16),
    FIELD(cmd_rtcp_port, Kind::U16),
    FIELD(cmd_tag, Kind::Text),
};
#undef FIELD

constexpr const char* kFormatParts[] = {"source", "bits", "codec", "channels", "rate"};

void usage(FILE* out)
{
    fprintf(out,
            "usage: %s COMMAND [ARGS]\n"
            "Stands in for the control application of the unit: owns the configuration\n"
            "segment (System V key 1005), posts commands to the audio service and reads\n"
            "its notices on message queue 3.\n"
            "\n"
            "  create [--size BYTES]      create the segment (zero-filled, default %zu bytes)\n"
            "  remove                     remove the segment\n"
            "  set NAME=VALUE...          write fields\n"
            "  get NAME...                print fields, one value per line\n"
            "  show                       print every field\n"
            "  format                     print reported_format\n"
            "  cmd CODE [NAME=VALUE...]   write the arguments, post command CODE and wait\n"
            "                             for the service to acknowledge it\n"
            "  add ADDR:RTP_PORT RTCP_PORT [TAG]   command 1: add a receiver\n"
            "  del ADDR:RTP_PORT          command 2: remove a receiver\n"
            "  cycle ADDR:RTP_PORT RTCP_PORT TAG COUNT   commands 1 and 2 in turn, COUNT times\n"
            "                             (ADDR RTP_PORT as two words is taken too)\n"
            "  rtsp-clear                 command 3: remove every RTSP receiver\n"
            "  check                      command 4: check the audio format now\n"
            "  ts-remake                  command 5: reopen the transport-stream socket\n"
            "  mbx [--wait MS]            print and remove the messages on queue 3\n"
            "  fpga read OFFSET           print a 16-bit board register (/dev/mem)\n"
            "  fpga write OFFSET VALUE    write a 16-bit board register (/dev/mem)\n"
            "  status                     print aucast's status file as a table, one row per\n"
            "                             receiver\n"
            "\n"
            "Options of the command posts: --timeout MS (default 2000).\n"
            "Exit status 0 on success, 1 on a failure (no segment, a command not acknowledged,\n"
            "no message), 2 on a usage error.\n"
            "Fields: ",
            g_prog, kDefaultSegSize);
    for (const Field& f : kFields)
        fprintf(out, "%s ", f.name);
    fprintf(out,
            "\nA format field takes five numbers, source,bits,codec,channels,rate, or one of\n"
            "them as NAME.source and so on. ssrc_seed takes a 24-bit number.\n");
}

// Size of the attached segment: a field reaching past it is cut at its end.
size_t g_seg_size = sizeof(SharedConfig);

size_t field_room(const Field& f)
{
    return f.offset + f.size <= g_seg_size ? f.size : g_seg_size - f.offset;
}

uint8_t* attach(bool create, size_t size)
{
    int id = shmget(kSharedConfigKey, create ? size : 0, create ? (IPC_CREAT | 0666) : 0);
    if (id < 0)
        fail_errno(create ? "cannot create the segment" : "no segment (try 'create')");
    // Every field is written in place: a segment too short for them would be overrun.
    shmid_ds st;
    if (!create && shmctl(id, IPC_STAT, &st) == 0) {
        if (st.shm_segsz < kSharedConfigMinSize)
            fail("the segment is smaller than its fields (%s bytes)", std::to_string(st.shm_segsz).c_str());
        g_seg_size = st.shm_segsz;
    }
    void* p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1))
        fail_errno("shmat");
    return static_cast<uint8_t*>(p);
}

const Field* find_field(std::string_view name, int* part)
{
    *part = -1;
    std::string_view base = name;
    if (size_t dot = name.find('.'); dot != std::string_view::npos) {
        base = name.substr(0, dot);
        std::string_view sub = name.substr(dot + 1);
        for (int i = 0; i < 5; ++i)
            if (sub == kFormatParts[i])
                *part = i;
        if (*part < 0)
            return nullptr;
    }
    for (const Field& f : kFields)
        if (base == f.name && (*part < 0 || f.kind == Kind::Format))
            return &f;
    return nullptr;
}

int32_t load_i32(const uint8_t* p) { int32_t v; memcpy(&v, p, 4); return v; }
void store_i32(uint8_t* p, int32_t v) { memcpy(p, &v, 4); }

void print_value(const uint8_t* seg, const Field& f, int part)
{
    const uint8_t* p = seg + f.offset;
    switch (f.kind) {
    case Kind::I32:
        printf("%d\n", load_i32(p));
        break;
    case Kind::U16: {
        uint16_t v;
        memcpy(&v, p, 2);
        printf("%u\n", v);
        break;
    }
    case Kind::Text:
        printf("%.*s\n", static_cast<int>(strnlen(reinterpret_cast<const char*>(p), field_room(f))),
               reinterpret_cast<const char*>(p));
        break;
    case Kind::Seed:
        printf("0x%02x%02x%02x\n", p[0], p[1], p[2]);
        break;
    case Kind::Format:
        if (part >= 0) {
            printf("%d\n", load_i32(p + 4 * part));
        } else {
            for (int i = 0; i < 5; ++i)
                printf("%s%s=%d", i ? " " : "", kFormatParts[i], load_i32(p + 4 * i));
            printf("\n");
        }
        break;
    }
}

void set_value(uint8_t* seg, const char* assignment)
{
    const char* eq = strchr(assignment, '=');
    if (!eq)
        die("expected NAME=VALUE: %s", assignment);
    int part;
    const Field* f = find_field(std::string_view(assignment, static_cast<size_t>(eq - assignment)), &part);
    if (!f)
        die("unknown field: %s", assignment);
    const char* value = eq + 1;
    uint8_t* p = seg + f->offset;
    switch (f->kind) {
    case Kind::I32:
        // Raising the flag by hand posts the fields set before it: they must be seen first.
        if (f->offset == offsetof(SharedConfig, cmd_flag))
            shm_store_release(reinterpret_cast<SharedConfig*>(seg)->cmd_flag, static_cast<int32_t>(parse_long(value)));
        else
            store_i32(p, static_cast<int32_t>(parse_long(value)));
        break;
    case Kind::U16: {
        auto v = static_cast<uint16_t>(parse_long(value));
        memcpy(p, &v, 2);
        break;
    }
    case Kind::Text:
        // Longer texts are written whole up to the room, unterminated, as a careless
        // control application might: the service must cope.
        memset(p, 0, field_room(*f));
        memcpy(p, value, strnlen(value, field_room(*f)));
        break;
    case Kind::Seed: {
        long v = parse_long(value);
        p[0] = static_cast<uint8_t>(v >> 16);
        p[1] = static_cast<uint8_t>(v >> 8);
        p[2] = static_cast<uint8_t>(v);
        break;
    }
    case Kind::Format:
        if (part >= 0) {
            store_i32(p + 4 * part, static_cast<int32_t>(parse_long(value)));
        } else {
            int32_t v[5];
            if (sscanf(value, "%d,%d,%d,%d,%d", &v[0], &v[1], &v[2], &v[3], &v[4]) != 5)
                die("a format takes source,bits,codec,channels,rate: %s", value);
            for (int i = 0; i < 5; ++i)
                store_i32(p + 4 * i, v[i]);
        }
        break;
    }
}

int64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return msec_of(ts);
}

// The arguments of commands 1 and 2; rtcp_port null leaves the RTCP port and tag alone.
ReceiverArgs receiver_args(const char* addr, const char* rtp_port, const char* rtcp_port, const char* tag)
{
    return {addr, static_cast<uint16_t>(parse_long(rtp_port)),
            rtcp_port ? static_cast<uint16_t>(parse_long(rtcp_port)) : -1, tag};
}

// Posts a command the way the control application does and waits for the acknowledgement.
int post_command(uint8_t* seg, int32_t code, int timeout_ms, bool report = true, const ReceiverArgs* args = nullptr)
{
    int64_t took = 0;
    int rc = segment_post(reinterpret_cast<SharedConfig*>(seg), code, args, SegmentOrder::Native, timeout_ms, false,
                          &took, g_seg_size);
    if (rc < 0) {
        fprintf(stderr, "%s: cannot take the command slot lock: %s\n", g_prog, strerror(errno));
        return 1;
    }
    if (rc != 0) {
        fprintf(stderr, "%s: command %d not acknowledged within %d ms\n", g_prog, code, timeout_ms);
        return 1;
    }
    if (report)
        printf("command %d acknowledged in %lld ms\n", code, static_cast<long long>(took));
    return 0;
}

int read_queue(int wait_ms)
{
    int qid = msgget(3, IPC_CREAT | 0660);
    if (qid < 0)
        fail_errno("msgget");
    struct {
        long type;
        uint8_t body[2048];
    } msg;
    int64_t start = now_ms();
    int count = 0;
    for (;;) {
        ssize_t n = msgrcv(qid, &msg, sizeof msg.body, 0, IPC_NOWAIT | MSG_NOERROR);
        if (n >= 0) {
            uint32_t code = 0;
            if (n >= 4)
                memcpy(&code, msg.body, 4);
            printf("type=%ld len=%zd code=%u\n", msg.type, n, code);
            ++count;
            continue;
        }
        if (count > 0 || now_ms() - start >= wait_ms)
            break;
        usleep(5000);
    }
    return count > 0 ? 0 : 1;
}

int fpga(int argc, char** argv)
{
    if (argc < 2)
        die("fpga read OFFSET | fpga write OFFSET VALUE");
    bool write = !strcmp(argv[0], "write");
    long off = parse_long(argv[1]);
    if (off < 0 || off > kFpgaWindowSize - 2 || (off & 1) || (write && argc < 3))
        die("bad register offset or missing value: %s", argv[1]);
    int fd = open(kDevMemPath, write ? O_RDWR : O_RDONLY);
    if (fd < 0)
        fail_errno("%s", kDevMemPath);
    uint16_t v = 0;
    int rc = 0;
    if (write) {
        v = static_cast<uint16_t>(parse_long(argv[2]));
        rc = pwrite(fd, &v, 2, static_cast<off_t>(kFpgaPhysBase) + off) == 2 ? 0 : 1;
    } else {
        rc = pread(fd, &v, 2, static_cast<off_t>(kFpgaPhysBase) + off) == 2 ? 0 : 1;
        printf("0x%04x\n", v);
    }
    close(fd);
    return rc;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || !strcmp(argv[1], "--help") || !strcmp(argv[1], "-h")) {
        usage(argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    std::string_view cmd = argv[1];
    int timeout_ms = 2000;
    // Pull the common --timeout option out of the argument list.
    int n = 2;
    for (int i = 2; i < argc; ++i) {
        if (!strcmp(argv[i], "--timeout") && i + 1 < argc)
            timeout_ms = static_cast<int>(parse_long(argv[++i]));
        else
            argv[n++] = argv[i];
    }
    argc = n;

    if (cmd == "create") {
        size_t size = kDefaultSegSize;
        if (argc >= 4 && !strcmp(argv[2], "--size"))
            size = static_cast<size_t>(parse_long(argv[3]));
        attach(true, size);
        return 0;
    }
    if (cmd == "remove") {
        int id = shmget(kSharedConfigKey, 0, 0);
        return id >= 0 && shmctl(id, IPC_RMID, nullptr) == 0 ? 0 : 1;
    }
    if (cmd == "mbx") {
        int wait_ms = 0;
        if (argc >= 4 && !strcmp(argv[2], "--wait"))
            wait_ms = static_cast<int>(parse_long(argv[3]));
        return read_queue(wait_ms);
    }
    if (cmd == "fpga")
        return fpga(argc - 2, argv + 2);
    if (cmd == "status")
        return print_status_table((std::string(kStatusDir) + "/" + kAucastStatusName).c_str(), stdout);
    // An unknown command is a usage error, whether or not a segment exists.
    static constexpr std::string_view kSegmentCommands[] = {"set", "get", "format", "show", "cmd", "add",
                                                            "del", "cycle", "rtsp-clear", "check", "ts-remake"};
    bool known = false;
    for (std::string_view c : kSegmentCommands)
        known = known || cmd == c;
    if (!known)
        die("unknown command: %s (see --help)", argv[1]);

    uint8_t* seg = attach(false, 0);
    if (cmd == "set") {
        for (int i = 2; i < argc; ++i)
            set_value(seg, argv[i]);
        return 0;
    }
    if (cmd == "get" || cmd == "format") {
        if (cmd == "format")
            print_value(seg, *find_field("reported_format", &n), -1);
        for (int i = 2; i < argc; ++i) {
            int part;
            const Field* f = find_field(argv[i], &part);
            if (!f)
                die("unknown field: %s", argv[i]);
            print_value(seg, *f, part);
        }
        return 0;
    }
    if (cmd == "show") {
        for (const Field& f : kFields) {
            printf("%-20s ", f.name);
            print_value(seg, f, -1);
        }
        return 0;
    }
    if (cmd == "cmd") {
        if (argc < 3)
            die("cmd needs a code");
        for (int i = 3; i < argc; ++i)
            set_value(seg, argv[i]);
        return post_command(seg, static_cast<int32_t>(parse_long(argv[2])), timeout_ms);
    }
    // ADDR:PORT as one word becomes the two words of the command's fields.
    static char endpoint_addr[64];
    static char endpoint_port[8];
    if ((cmd == "add" || cmd == "del" || cmd == "cycle") && argc >= 3 && strchr(argv[2], ':')) {
        uint16_t port = 0;
        parse_endpoint(argv[2], endpoint_addr, sizeof endpoint_addr, &port);
        if (port == 0)
            die("a port is needed: %s", argv[2]);
        snprintf(endpoint_port, sizeof endpoint_port, "%u", port);
        static char* words[64];
        if (argc + 1 > static_cast<int>(sizeof words / sizeof words[0]))
            die("too many arguments");
        int k = 0;
        words[k++] = argv[0];
        words[k++] = argv[1];
        words[k++] = endpoint_addr;
        words[k++] = endpoint_port;
        for (int i = 3; i < argc; ++i)
            words[k++] = argv[i];
        argv = words;
        argc = k;
    }
    if (cmd == "add" || cmd == "del") {
        bool add = cmd == "add";
        if (argc < (add ? 5 : 4))
            die(add ? "add ADDR:RTP_PORT RTCP_PORT [TAG]" : "del ADDR:RTP_PORT");
        ReceiverArgs args = receiver_args(argv[2], argv[3], add ? argv[4] : nullptr, argc > 5 ? argv[5] : "");
        return post_command(seg, add ? CMD_ADD_DECODER : CMD_DEL_DECODER, timeout_ms, true, &args);
    }
    if (cmd == "cycle") {
        if (argc < 7)
            die("cycle ADDR:RTP_PORT RTCP_PORT TAG COUNT");
        long count = parse_long(argv[6]);
        ReceiverArgs args = receiver_args(argv[2], argv[3], argv[4], argv[5]);
        for (long i = 0; i < count; ++i) {
            if (post_command(seg, CMD_ADD_DECODER, timeout_ms, false, &args) != 0)
                return 1;
            if (post_command(seg, CMD_DEL_DECODER, timeout_ms, false) != 0)
                return 1;
        }
        printf("%ld add/remove cycles acknowledged\n", count);
        return 0;
    }
    if (cmd == "rtsp-clear")
        return post_command(seg, CMD_REMOVE_RTSP, timeout_ms);
    if (cmd == "check")
        return post_command(seg, CMD_CHECK_FORMAT, timeout_ms);
    if (cmd == "ts-remake")
        return post_command(seg, CMD_REMAKE_TS_SOCK, timeout_ms);
    die("unknown command: %s (see --help)", argv[1]);
}
