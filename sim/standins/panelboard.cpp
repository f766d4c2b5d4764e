// Stand-in for the display board: answers the serial frame protocol on a pseudo-terminal,
// takes firmware upgrades into an image file and keeps a summary of what it was sent.
// It can be told to misbehave as a faulty board or line would.
#include "cli.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

const char* const g_prog = "panelboard";

namespace {

// Frames of one command that a misbehaviour applies to: the Nth to the Mth, counted from 1.
struct Rule {
    int cmd;
    long first, last;
};

struct Options {
    int api = 1;
    int major = 5, minor = 7;
    uint32_t serial = 0x00012345;
    std::string image = "panelboard.bin";
    std::string summary = "panelboard.summary";
    std::string trace;
    std::string link;
    bool silent = false;
    std::vector<Rule> drop, foreign, hangup;
    int split_ms = -1;
    int split_at = 6;
    int delay_ms = 0;
    int cmd_delay_ms[256] = {}; // added to delay_ms for the answers to one command
    int extra = 0;
};

void usage(FILE* out)
{
    fprintf(out,
            "usage: %s [OPTIONS]\n"
            "Stands in for the display board: opens a pseudo-terminal pair, prints the path\n"
            "of its terminal end (the device for panelutil -d) as the first line, and answers\n"
            "the frame protocol there until it is stopped (SIGTERM or SIGINT).\n"
            "\n"
            "  --api N            API version, reply to 0x01 (default 1)\n"
            "  --version MAJ.MIN  firmware version, reply to 0x10 (default 5.7)\n"
            "  --serial N         serial number, reply to 0x03 (default 0x00012345)\n"
            "  --image PATH       where a finished upgrade's image is kept (default panelboard.bin)\n"
            "  --summary PATH     key=value summary, rewritten after every frame (answered data\n"
            "                     frames: once the line is quiet for 20 ms)\n"
            "                     (default panelboard.summary)\n"
            "  --trace PATH       every frame received, in hex, one line each (default none)\n"
            "  --link PATH        a symbolic link to the terminal end (default none)\n"
            "\n"
            "Misbehaviour (RULE is CMD:N, CMD:N-M or CMD:*, frames of command CMD counted from 1;\n"
            "the options with a RULE can be given several times):\n"
            "  --silent           answer nothing\n"
            "  --drop RULE        do not answer these frames (nor act on them)\n"
            "  --foreign RULE     answer these frames with another command byte (CMD xor 0x80)\n"
            "  --split MS         send every answer in two pieces, MS ms apart\n"
            "  --split-at BYTES   length of the first piece (default 6)\n"
            "  --delay MS         wait MS ms before every answer\n"
            "  --delay-cmd CMD:MS wait MS ms more before every answer to command CMD\n"
            "  --extra N          announce and send N more payload bytes (0xEE) than the board's own\n"
            "  --hangup RULE      on such a frame close the line and exit\n"
            "\n"
            "The summary: frames, unanswered, bad_trailers, cmd_0xNN (frames per command),\n"
            "starts, data_frames, data_bytes (of the upgrade in progress or the last one),\n"
            "finishes, announced_crc, image_bytes, image_crc, crc_match (yes, no or none),\n"
            "disconnects. The image CRC is CRC-16/ARC over the image padded with 0xFF to 64 KiB.\n",
            g_prog);
}

Rule parse_rule(const char* text)
{
    const char* colon = strchr(text, ':');
    if (!colon)
        die("a rule is CMD:N, CMD:N-M or CMD:*: %s", text);
    std::string cmd(text, colon);
    Rule r{static_cast<int>(parse_long(cmd.c_str())), 1, LONG_MAX};
    if (r.cmd < 0 || r.cmd > 255)
        die("not a command byte: %s", cmd.c_str());
    std::string n(colon + 1);
    if (n != "*") {
        size_t dash = n.find('-');
        r.first = parse_long(n.substr(0, dash).c_str());
        r.last = dash == std::string::npos ? r.first : parse_long(n.substr(dash + 1).c_str());
        if (r.first < 1 || r.last < r.first)
            die("frames are counted from 1: %s", text);
    }
    return r;
}

bool matches(const std::vector<Rule>& rules, int cmd, long n)
{
    for (const Rule& r : rules)
        if (r.cmd == cmd && n >= r.first && n <= r.last)
            return true;
    return false;
}

void parse(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc)
                die("%s needs a value", argv[i]);
            return argv[++i];
        };
        if (a == "-h" || a == "--help") {
            usage(stdout);
            exit(0);
        } else if (a == "--api") {
            o.api = static_cast<int>(parse_long(value()));
        } else if (a == "--version") {
            const char* v = value();
            if (sscanf(v, "%d.%d", &o.major, &o.minor) != 2 || o.major < 0 || o.major > 255 || o.minor < 0
                || o.minor > 255)
                die("a version is MAJ.MIN, each 0 to 255: %s", v);
        } else if (a == "--serial") {
            o.serial = static_cast<uint32_t>(parse_long(value()));
        } else if (a == "--image") {
            o.image = value();
        } else if (a == "--summary") {
            o.summary = value();
        } else if (a == "--trace") {
            o.trace = value();
        } else if (a == "--link") {
            o.link = value();
        } else if (a == "--silent") {
            o.silent = true;
        } else if (a == "--drop") {
            o.drop.push_back(parse_rule(value()));
        } else if (a == "--foreign") {
            o.foreign.push_back(parse_rule(value()));
        } else if (a == "--hangup") {
            o.hangup.push_back(parse_rule(value()));
        } else if (a == "--split") {
            o.split_ms = static_cast<int>(parse_long(value()));
        } else if (a == "--split-at") {
            o.split_at = static_cast<int>(parse_long(value()));
        } else if (a == "--delay") {
            o.delay_ms = static_cast<int>(parse_long(value()));
        } else if (a == "--delay-cmd") {
            const char* v = value();
            const char* colon = strchr(v, ':');
            if (!colon)
                die("--delay-cmd is CMD:MS: %s", v);
            long cmd = parse_long(std::string(v, colon).c_str());
            long ms = parse_long(colon + 1);
            if (cmd < 0 || cmd > 255 || ms < 0 || ms > 60000)
                die("--delay-cmd wants a command byte and 0 to 60000 ms: %s", v);
            o.cmd_delay_ms[cmd] = static_cast<int>(ms);
        } else if (a == "--extra") {
            o.extra = static_cast<int>(parse_long(value()));
        } else {
            usage(stderr);
            die("unknown option %s", argv[i]);
        }
    }
    if (o.split_at < 1 || o.delay_ms < 0 || o.extra < 0 || o.extra > 1000)
        die("--split-at, --delay or --extra out of range");
}

// The board's own check of an image: CRC-16/ARC over the image padded with 0xFF to 64 KiB.
uint16_t flash_crc(const std::vector<uint8_t>& image)
{
    uint16_t crc = 0;
    auto feed = [&crc](uint8_t b) {
        crc ^= b;
        for (int k = 0; k < 8; ++k)
            crc = static_cast<uint16_t>(crc & 1 ? (crc >> 1) ^ 0xA001 : crc >> 1);
    };
    for (uint8_t b : image)
        feed(b);
    for (size_t i = image.size(); i < 65536; ++i)
        feed(0xFF);
    return crc;
}

struct Board {
    long frames = 0, unanswered = 0, bad_trailers = 0;
    long count[256] = {};
    long starts = 0, finishes = 0, disconnects = 0;
    bool upgrading = false;
    uint16_t announced_crc = 0;
    std::vector<uint8_t> receiving;
    long data_frames = 0;
    bool finished = false;
    size_t image_bytes = 0;
    uint16_t image_crc = 0;
    bool crc_match = false;
};

volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

// Writes path whole or not at all, so that a reader never sees half of it.
void write_file(const std::string& path, const void* data, size_t n)
{
    std::string tmp = path + ".new";
    FILE* f = fopen(tmp.c_str(), "wb");
    if (!f)
        fail_errno("%s", tmp.c_str());
    if (n > 0 && fwrite(data, 1, n, f) != n)
        fail_errno("%s", tmp.c_str());
    if (fclose(f) != 0 || rename(tmp.c_str(), path.c_str()) != 0)
        fail_errno("%s", path.c_str());
}

void write_summary(const Options& o, const Board& b)
{
    std::string s;
    auto add = [&s](const char* fmt, ...) {
        char line[128];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(line, sizeof line, fmt, ap);
        va_end(ap);
        s += line;
    };
    add("frames=%ld\nunanswered=%ld\nbad_trailers=%ld\n", b.frames, b.unanswered, b.bad_trailers);
    for (int c = 0; c < 256; ++c)
        if (b.count[c])
            add("cmd_0x%02x=%ld\n", c, b.count[c]);
    add("starts=%ld\ndata_frames=%ld\ndata_bytes=%zu\nfinishes=%ld\n", b.starts, b.data_frames,
        b.receiving.size(), b.finishes);
    add("announced_crc=0x%04X\n", b.announced_crc);
    add("image_bytes=%zu\nimage_crc=0x%04X\n", b.image_bytes, b.image_crc);
    add("crc_match=%s\n", b.finished ? (b.crc_match ? "yes" : "no") : "none");
    add("disconnects=%ld\n", b.disconnects);
    write_file(o.summary, s.data(), s.size());
}

void write_all(int fd, const uint8_t* p, size_t n)
{
    while (n > 0) {
        ssize_t done = write(fd, p, n);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            fail_errno("write to the line");
        p += done;
        n -= static_cast<size_t>(done);
    }
}

void sleep_ms(int ms)
{
    if (ms > 0)
        usleep(static_cast<useconds_t>(ms) * 1000);
}

void answer(const Options& o, int master, int cmd, long n, std::vector<uint8_t> payload)
{
    payload.insert(payload.end(), static_cast<size_t>(o.extra), 0xEE);
    std::vector<uint8_t> f = {0x12, 0x34, static_cast<uint8_t>(matches(o.foreign, cmd, n) ? cmd ^ 0x80 : cmd),
                              static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
    f.insert(f.end(), payload.begin(), payload.end());
    f.push_back(0);
    f.push_back(0);
    sleep_ms(o.delay_ms + o.cmd_delay_ms[cmd]);
    size_t first = o.split_ms >= 0 ? std::min(f.size(), static_cast<size_t>(o.split_at)) : f.size();
    write_all(master, f.data(), first);
    if (first < f.size()) {
        sleep_ms(o.split_ms);
        write_all(master, f.data() + first, f.size() - first);
    }
}

// Acts on one frame; false when the board does not answer it.
bool serve(const Options& o, Board& b, int cmd, const uint8_t* payload, size_t len, std::vector<uint8_t>& reply)
{
    switch (cmd) {
    case 0x00:
        return true;
    case 0x01:
        reply = {static_cast<uint8_t>(o.api)};
        return true;
    case 0x02:
        ++b.disconnects;
        return true;
    case 0x03:
        reply = {static_cast<uint8_t>(o.serial >> 24), static_cast<uint8_t>(o.serial >> 16),
                 static_cast<uint8_t>(o.serial >> 8), static_cast<uint8_t>(o.serial)};
        return true;
    case 0x10:
        reply = {static_cast<uint8_t>(o.major), static_cast<uint8_t>(o.minor), 0, 0, 0, 0, 0};
        return true;
    case 0x11:
        if (len != 2)
            return false;
        ++b.starts;
        b.upgrading = true;
        b.announced_crc = static_cast<uint16_t>(payload[0] << 8 | payload[1]);
        b.receiving.clear();
        b.data_frames = 0;
        return true;
    case 0x12:
        if (!b.upgrading || len < 1 || len > 93)
            return false;
        b.receiving.insert(b.receiving.end(), payload, payload + len);
        ++b.data_frames;
        return true;
    case 0x13:
        if (!b.upgrading)
            return false;
        ++b.finishes;
        b.upgrading = false;
        b.finished = true;
        b.image_bytes = b.receiving.size();
        b.image_crc = flash_crc(b.receiving);
        b.crc_match = b.image_crc == b.announced_crc;
        write_file(o.image, b.receiving.data(), b.receiving.size());
        return true;
    default:
        return false;
    }
}

void trace_frame(FILE* trace, const uint8_t* f, size_t n)
{
    if (!trace)
        return;
    for (size_t i = 0; i < n; ++i)
        fprintf(trace, i ? " %02x" : "%02x", f[i]);
    fputc('\n', trace);
    fflush(trace);
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    parse(argc, argv, o);

    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        fail_errno("pseudo-terminal");
    const char* path = ptsname(master);
    if (!path)
        fail_errno("ptsname");
    std::string line_path = path;
    // Held open so that the line stays up between the runs of its users.
    int keep = open(line_path.c_str(), O_RDWR | O_NOCTTY);
    if (keep < 0)
        fail_errno("%s", line_path.c_str());
    if (!o.link.empty()) {
        unlink(o.link.c_str());
        if (symlink(line_path.c_str(), o.link.c_str()) != 0)
            fail_errno("%s", o.link.c_str());
    }
    FILE* trace = nullptr;
    if (!o.trace.empty() && !(trace = fopen(o.trace.c_str(), "w")))
        fail_errno("%s", o.trace.c_str());

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGHUP, SIG_IGN);

    Board b;
    write_summary(o, b);
    printf("%s\n", line_path.c_str());
    fflush(stdout);

    std::vector<uint8_t> in;
    uint8_t buf[4096];
    // Data frames come by the hundred: their summary waits until the line is quiet.
    bool dirty = false;
    while (!g_stop) {
        pollfd p{master, POLLIN, 0};
        int ready = poll(&p, 1, dirty ? 20 : -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            fail_errno("poll");
        }
        if (ready == 0) {
            write_summary(o, b);
            dirty = false;
            continue;
        }
        ssize_t got = read(master, buf, sizeof buf);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0)
            fail_errno("read from the line");
        in.insert(in.end(), buf, buf + got);

        for (;;) {
            // Bytes before a frame's sync pair are line noise.
            size_t sync = 0;
            while (sync < in.size() && !(in[sync] == 0x12 && (sync + 1 == in.size() || in[sync + 1] == 0x34)))
                ++sync;
            in.erase(in.begin(), in.begin() + static_cast<long>(sync));
            if (in.size() < 5)
                break;
            size_t len = static_cast<size_t>(in[3] << 8 | in[4]);
            if (in.size() < 5 + len + 2)
                break;
            const int cmd = in[2];
            trace_frame(trace, in.data(), 5 + len + 2);
            ++b.frames;
            const long n = ++b.count[cmd];
            if (in[5 + len] != 0 || in[5 + len + 1] != 0)
                ++b.bad_trailers;

            if (matches(o.hangup, cmd, n)) {
                write_summary(o, b);
                close(keep);
                close(master);
                if (!o.link.empty())
                    unlink(o.link.c_str());
                return 0;
            }
            std::vector<uint8_t> reply;
            bool answers = !o.silent && !matches(o.drop, cmd, n) && serve(o, b, cmd, in.data() + 5, len, reply);
            if (!answers)
                ++b.unanswered;
            dirty = answers && cmd == 0x12;
            if (!dirty)
                write_summary(o, b);
            if (answers)
                answer(o, master, cmd, n, reply);
            in.erase(in.begin(), in.begin() + static_cast<long>(5 + len + 2));
        }
    }
    write_summary(o, b);
    if (!o.link.empty())
        unlink(o.link.c_str());
    return 0;
}
