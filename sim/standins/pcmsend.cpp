// Stand-in for the unit's capture process: sends raw PCM frames to the audio service's
// intake (127.0.0.1:18005), from a generated tone or a file, in one of the layouts the
// service reads.
#include "cli.h"
#include "time_units.h"
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

const char* const g_prog = "pcmsend";

namespace {

enum class Layout { S16LE, Spdif, U8 };

struct Options {
    char addr[64] = "127.0.0.1";
    uint16_t port = 18005;
    Layout layout = Layout::S16LE;
    int rate = 48000;
    int channels = 2;
    int frame_bytes = 1920;
    double tone_hz = 1000.0;
    double amplitude = 0.5;
    const char* file = nullptr;
    bool loop = false;
    long count = -1; // frames; -1: until the input ends (a tone never does)
    double speed = 1.0; // 0: as fast as the socket takes them
    double seconds = -1; // turned into a frame count once a file header is read
};

void usage(FILE* out)
{
    fprintf(out,
            "usage: %s [OPTIONS]\n"
            "Stands in for the capture process: sends one datagram of raw PCM per frame.\n"
            "\n"
            "  --to ADDR:PORT       destination (default 127.0.0.1:18005); a part left out\n"
            "                       keeps its default\n"
            "  --layout L           s16le (16-bit little-endian), spdif (HDMI-SPDIF words)\n"
            "                       or u8 (one byte per sample, offset binary) (default s16le)\n"
            "  --rate HZ            sample rate for the pacing and the tone (default 48000)\n"
            "  --channels N         interleaved channels (default 2)\n"
            "  --frame BYTES        datagram size (default 1920)\n"
            "  --tone HZ            sine tone (default 1000 Hz) when no file is given\n"
            "  --amplitude A        tone amplitude, 0 to 1 (default 0.5)\n"
            "  --file PATH          16-bit little-endian samples: a WAV file (its data chunk)\n"
            "                       or raw; rate and channels come from a WAV header\n"
            "  --loop               start the file again at its end\n"
            "  --count N            send N frames, then stop (default: no limit)\n"
            "  --seconds S          send S seconds of audio, then stop (default: no limit)\n"
            "  --speed X            X times real time; 0 sends as fast as possible (default 1)\n"
            "Exit status 0 when all was sent, 1 on a failure, 2 on a usage error.\n",
            g_prog);
}

uint16_t reverse_bits(uint16_t v)
{
    uint16_t r = 0;
    for (int b = 0; b < 16; ++b)
        if (v & (1u << b))
            r = static_cast<uint16_t>(r | (1u << (15 - b)));
    return r;
}

// Source of 16-bit samples: a tone, or the samples of a file.
struct Source {
    std::vector<int16_t> file_samples;
    size_t pos = 0;
    bool from_file = false;
    uint64_t n = 0; // samples produced, for the tone's phase

    // Fills out; false when a file ended without --loop.
    bool next(const Options& o, int16_t* out, size_t count)
    {
        for (size_t i = 0; i < count; ++i) {
            if (from_file) {
                if (pos == file_samples.size()) {
                    if (!o.loop || file_samples.empty())
                        return false;
                    pos = 0;
                }
                out[i] = file_samples[pos++];
            } else {
                uint64_t frame = n / static_cast<uint64_t>(o.channels);
                double t = static_cast<double>(frame) / o.rate;
                out[i] = static_cast<int16_t>(lround(o.amplitude * 32767.0 * sin(2 * M_PI * o.tone_hz * t)));
                ++n;
            }
        }
        return true;
    }
};

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

void load_file(Options& o, Source& src)
{
    FILE* f = fopen(o.file, "rb");
    if (!f)
        fail("cannot open %s", o.file);
    std::vector<uint8_t> data;
    uint8_t buf[65536];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, f)) > 0)
        data.insert(data.end(), buf, buf + got);
    fclose(f);

    size_t start = 0, len = data.size();
    if (len >= 12 && !memcmp(data.data(), "RIFF", 4) && !memcmp(data.data() + 8, "WAVE", 4)) {
        size_t p = 12;
        bool found = false;
        while (p + 8 <= data.size()) {
            uint32_t size = le32(data.data() + p + 4);
            const uint8_t* body = data.data() + p + 8;
            if (!memcmp(data.data() + p, "fmt ", 4) && size >= 16 && p + 8 + 16 <= data.size()) {
                if (le16(body) != 1 || le16(body + 14) != 16)
                    fail("%s: only 16-bit linear PCM WAV files", o.file);
                o.channels = le16(body + 2);
                o.rate = static_cast<int>(le32(body + 4));
            } else if (!memcmp(data.data() + p, "data", 4)) {
                start = p + 8;
                len = std::min<size_t>(size, data.size() - start);
                found = true;
                break;
            }
            p += 8 + size + (size & 1);
        }
        if (!found)
            fail("%s: no data chunk", o.file);
    }
    for (size_t i = 0; i + 1 < len; i += 2)
        src.file_samples.push_back(static_cast<int16_t>(le16(data.data() + start + i)));
    src.from_file = true;
}

// Lays the samples out as the capture process does for the chosen format.
size_t lay_out(Layout layout, const int16_t* s, size_t n, uint8_t* out)
{
    switch (layout) {
    case Layout::S16LE:
        for (size_t i = 0; i < n; ++i) {
            uint16_t v = static_cast<uint16_t>(s[i]);
            out[2 * i] = static_cast<uint8_t>(v);
            out[2 * i + 1] = static_cast<uint8_t>(v >> 8);
        }
        return 2 * n;
    case Layout::Spdif: {
        // Sample k travels bit-reversed as v: the top 4 bits of v in the low nibble of word
        // k, its low 12 bits in the high 12 bits of word k + 1. The frame's last sample so
        // keeps only its 4 lowest bits, since the service converts frames one by one.
        uint16_t prev = 0;
        for (size_t i = 0; i < n; ++i) {
            uint16_t v = reverse_bits(static_cast<uint16_t>(s[i]));
            uint16_t w = static_cast<uint16_t>(((prev & 0x0FFF) << 4) | (v >> 12));
            out[2 * i] = static_cast<uint8_t>(w >> 8);
            out[2 * i + 1] = static_cast<uint8_t>(w);
            prev = v;
        }
        return 2 * n;
    }
    case Layout::U8:
        for (size_t i = 0; i < n; ++i)
            out[i] = static_cast<uint8_t>((s[i] >> 8) + 128);
        return n;
    }
    return 0;
}

void parse(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "-h" || a == "--help") {
            usage(stdout);
            exit(0);
        }
        if (a == "--loop") {
            o.loop = true;
            continue;
        }
        if (i + 1 >= argc)
            die("missing value for %s", argv[i]);
        const char* v = argv[++i];
        if (a == "--to") {
            parse_endpoint(v, o.addr, sizeof o.addr, &o.port);
        } else if (a == "--layout") {
            std::string_view l = v;
            if (l == "s16le") o.layout = Layout::S16LE;
            else if (l == "spdif") o.layout = Layout::Spdif;
            else if (l == "u8") o.layout = Layout::U8;
            else die("unknown layout: %s", v);
        } else if (a == "--rate") o.rate = static_cast<int>(parse_num(v));
        else if (a == "--channels") o.channels = static_cast<int>(parse_num(v));
        else if (a == "--frame") o.frame_bytes = static_cast<int>(parse_num(v));
        else if (a == "--tone") o.tone_hz = parse_num(v);
        else if (a == "--amplitude") o.amplitude = parse_num(v);
        else if (a == "--file") o.file = v;
        else if (a == "--count") o.count = parse_long(v);
        else if (a == "--seconds") o.seconds = parse_num(v);
        else if (a == "--speed") o.speed = parse_num(v);
        else die("unknown option: %s", argv[i]);
    }
}

// Checked after a file header may have replaced the rate and the channel count.
void finish_options(Options& o)
{
    if (o.frame_bytes < 1 || o.frame_bytes > 65507)
        die("bad frame size");
    if (o.rate <= 0 || o.channels <= 0)
        die("bad rate or channel count");
    if (o.seconds >= 0) {
        int bytes_per_sample = o.layout == Layout::U8 ? 1 : 2;
        double frames = o.seconds * o.rate * o.channels * bytes_per_sample / o.frame_bytes;
        o.count = static_cast<long>(ceil(frames));
    }
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    parse(argc, argv, o);
    Source src;
    if (o.file)
        load_file(o, src);
    finish_options(o);

    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0)
        fail_errno("socket");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(o.port);
    if (inet_pton(AF_INET, o.addr, &to.sin_addr) != 1)
        die("bad address: %s", o.addr);

    int bytes_per_sample = o.layout == Layout::U8 ? 1 : 2;
    size_t samples = static_cast<size_t>(o.frame_bytes / bytes_per_sample);
    std::vector<int16_t> pcm(samples);
    std::vector<uint8_t> frame(static_cast<size_t>(o.frame_bytes), 0);
    // Time one frame of audio lasts, in nanoseconds, scaled by the speed.
    double frame_ns = 1e9 * static_cast<double>(samples) / (static_cast<double>(o.rate) * o.channels);

    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    int64_t t0 = nsec_of(next);
    for (long sent = 0; o.count < 0 || sent < o.count; ++sent) {
        if (!src.next(o, pcm.data(), samples))
            break;
        lay_out(o.layout, pcm.data(), samples, frame.data());
        if (sendto(sock, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0
            && errno != ECONNREFUSED)
            fail_errno("sendto");
        if (o.speed > 0) {
            int64_t due = t0 + static_cast<int64_t>(frame_ns * static_cast<double>(sent + 1) / o.speed);
            next = timespec_of_nsec(due);
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
            }
        }
    }
    close(sock);
    return 0;
}
