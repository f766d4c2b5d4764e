// The audio hot paths, each beside the least work that could do its job (its floor): the
// figures that matter are the ratios of a path to its floor taken in the same run.
//
// Under Google Benchmark: micro_bench [--benchmark_...]. Under callgrind:
// micro_bench --count NAME N runs one subject N times inside count_loop(), the only
// function collected (valgrind --collect-atstart=no --toggle-collect=count_loop).
//
// The RTP fan-out opens 32 loopback receivers: run it inside a simulated unit.
#include "intake.h"
#include "network_audio.h"
#include "packetizer.h"
#include "psi.h"
#include "receiver_table.h"
#include "rtp_sender.h"
#include "shared_config.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A frame of 48 kHz 16-bit stereo as the capture process sends it.
constexpr int kFrameBytes = 3080;
// The RTP payloads of such a frame at mtu 1500: 1472, 1472, 136.
constexpr int kRtpPayloadBytes = 1472;

// Headroom for the RTP header in front and the bytes the 16-bit paths may read past the end.
alignas(64) std::array<uint8_t, kRtpHeaderSize + 8192 + 16> g_in{};
alignas(64) std::array<uint8_t, kRtpHeaderSize + 8192 + 16> g_out{};
alignas(64) std::array<uint8_t, kBlockSize> g_block{};
alignas(64) std::array<uint8_t, kTsBufSize> g_ts{};

void fill_input()
{
    uint32_t x = 0x12345678;
    for (uint8_t& b : g_in) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
}

constexpr AudioFormat format_of(int32_t source, int32_t bits)
{
    return AudioFormat{source, bits, AUDIO_CODEC_LPCM, 2, 48000};
}

// --- floors ---

// The byte swap of 16-bit samples into network order, nothing else.
void swap16_floor(const uint8_t* in, uint8_t* out, int length)
{
    for (int i = 0; i < length; i += 2) {
        out[i] = in[i + 1];
        out[i + 1] = in[i];
    }
}

// One table look-up per 16-bit sample, nothing else.
void lookup64k_floor(const uint8_t* in, uint8_t* out, int samples)
{
    for (int n = 0; n < samples; ++n) {
        uint16_t s;
        memcpy(&s, in + 2 * n, sizeof s);
        out[n] = alaw_encode_table[s];
    }
}

void lookup256_floor(const uint8_t* in, uint8_t* out, int samples)
{
    for (int n = 0; n < samples; ++n) {
        int16_t s = alaw_decode_table[in[n]];
        memcpy(out + 2 * n, &s, sizeof s);
    }
}

// --- the receivers of the fan-out ---

struct Receivers {
    std::array<int, kMaxReceivers> sink{};   // bound on loopback, never read
    std::array<int, kMaxReceivers> sender{}; // the floor's connected sockets
    bool ready = false;
};
Receivers g_rx;
SharedConfig g_config{};

uint16_t bind_loopback(int fd)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return 0;
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// 32 receivers in the table and 32 connected sockets to the same sinks for the floor. A
// full sink drops what comes; the sender never sees that, so every send succeeds.
bool open_receivers()
{
    if (g_rx.ready)
        return true;
    memset(&g_config, 0, sizeof g_config);
    g_cfg = &g_config;
    init_receiver_table();
    for (int i = 0; i < kMaxReceivers; ++i) {
        int sink = socket(AF_INET, SOCK_DGRAM, 0);
        int rtcp_sink = socket(AF_INET, SOCK_DGRAM, 0);
        uint16_t port = bind_loopback(sink);
        uint16_t rtcp_port = bind_loopback(rtcp_sink);
        if (port == 0 || rtcp_port == 0 || Add_ARClist("127.0.0.1", port, rtcp_port, nullptr, RECEIVER_OTHER, 0) < 0) {
            fprintf(stderr, "micro_bench: cannot open the loopback receivers\n");
            return false;
        }
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return false;
        g_rx.sink[static_cast<size_t>(i)] = sink;
        g_rx.sender[static_cast<size_t>(i)] = s;
    }
    g_rx.ready = true;
    return true;
}

// The least a fan-out can do: the same bytes to each receiver, one send each.
void fanout_floor(const uint8_t* packet, size_t size)
{
    for (int s : g_rx.sender)
        send(s, packet, size, MSG_DONTWAIT);
}

void setup_ts()
{
    static bool done = false;
    if (done)
        return;
    initTSMux();
    initPESHeader();
    setPESPTS(0);
    done = true;
}

void setup_tables()
{
    static bool done = false;
    if (!done)
        build_conversion_tables();
    done = true;
}

// --- one call of each subject, shared by Google Benchmark and the callgrind counts ---

void run_convert(const AudioFormat& fmt)
{
    int n = 0;
    convert_audio_frame(g_in.data(), kFrameBytes, g_out.data(), &n, fmt);
    benchmark::DoNotOptimize(n);
}

void convert_16()
{
    static constexpr AudioFormat fmt = format_of(AUDIO_SRC_HDSDI_I2S, 16);
    run_convert(fmt);
}
void convert_spdif()
{
    static constexpr AudioFormat fmt = format_of(AUDIO_SRC_HDMI_SPDIF, 16);
    run_convert(fmt);
}
void convert_8()
{
    static constexpr AudioFormat fmt = format_of(AUDIO_SRC_HDSDI_I2S, 8);
    run_convert(fmt);
}
void swap16()
{
    swap16_floor(g_in.data(), g_out.data(), kFrameBytes);
    benchmark::ClobberMemory();
}
void memcpy_frame()
{
    memcpy(g_out.data(), g_in.data(), kFrameBytes);
    benchmark::ClobberMemory();
}
void rtp_fanout()
{
    send_audio_RTP(g_in.data(), kRtpPayloadBytes, 4);
}
void rtp_fanout_floor()
{
    fanout_floor(g_in.data(), kRtpPayloadBytes + kRtpHeaderSize);
}
void ts_frame()
{
    benchmark::DoNotOptimize(audio2TS(2, g_in.data(), kFrameBytes, g_ts.data()));
    benchmark::ClobberMemory();
}
// The bytes audio2TS writes for the frame: 18 packets.
constexpr int kTsFrameBytes = 18 * kTsPacketSize;
void ts_floor()
{
    memcpy(g_ts.data(), g_in.data(), kTsFrameBytes);
    benchmark::ClobberMemory();
}
void encode()
{
    // The block is encoded in place: start each round from the same capture block.
    memcpy(g_block.data(), g_in.data(), kBlockSize);
    benchmark::DoNotOptimize(encode_block(g_block.data()));
    benchmark::ClobberMemory();
}
void encode_floor()
{
    memcpy(g_block.data(), g_in.data(), kBlockSize);
    lookup64k_floor(g_block.data() + 4, g_out.data(), kBlockSamples);
    benchmark::ClobberMemory();
}
void decode()
{
    memcpy(g_block.data(), g_in.data(), kIntercomPacketSize);
    benchmark::DoNotOptimize(decode_packet(g_block.data()));
    benchmark::ClobberMemory();
}
void decode_floor()
{
    memcpy(g_block.data(), g_in.data(), kIntercomPacketSize);
    lookup256_floor(g_block.data() + 4, g_out.data(), kPlaybackSamples);
    benchmark::ClobberMemory();
}

struct Subject {
    const char* name;
    void (*run)();
    void (*setup)();
    int64_t bytes; // processed per call, for the rates in the report
};

void no_setup() {}
void receivers_setup()
{
    if (!open_receivers())
        exit(1);
}

const Subject kSubjects[] = {
    {"convert_16bit", convert_16, no_setup, kFrameBytes},
    {"convert_spdif", convert_spdif, no_setup, kFrameBytes},
    {"floor_swap16", swap16, no_setup, kFrameBytes},
    {"convert_8bit", convert_8, no_setup, kFrameBytes},
    {"floor_memcpy_frame", memcpy_frame, no_setup, kFrameBytes},
    {"rtp_fanout_32", rtp_fanout, receivers_setup, int64_t{kRtpPayloadBytes} * kMaxReceivers},
    {"floor_send_32", rtp_fanout_floor, receivers_setup, int64_t{kRtpPayloadBytes} * kMaxReceivers},
    {"audio2ts_3080", ts_frame, setup_ts, kFrameBytes},
    {"floor_memcpy_ts", ts_floor, no_setup, kTsFrameBytes},
    {"encode_block", encode, setup_tables, kBlockSamples * 2},
    {"floor_lookup64k", encode_floor, setup_tables, kBlockSamples * 2},
    {"decode_packet", decode, setup_tables, kPlaybackSamples},
    {"floor_lookup256", decode_floor, setup_tables, kPlaybackSamples},
};

void bench_subject(benchmark::State& state, const Subject* s)
{
    s->setup();
    for (auto _ : state)
        s->run();
    // A refused send would take the path of a failing receiver, which is not the one measured.
    if (s->run == rtp_fanout)
        for (const ReceiverEntry& r : g_receivers)
            if (r.send_failed)
                state.SkipWithError("a receiver refused a packet");
    state.SetBytesProcessed(state.iterations() * s->bytes);
}

// Kept out of line: callgrind collects inside it only.
[[gnu::noinline]] void count_loop(void (*run)(), long n)
{
    for (long i = 0; i < n; ++i)
        run();
}

int count_main(const char* name, long n)
{
    for (const Subject& s : kSubjects) {
        if (std::string_view(name) != s.name)
            continue;
        s.setup();
        s.run(); // the first call's one-off work (first RTCP reports) stays outside
        count_loop(s.run, n);
        return 0;
    }
    fprintf(stderr, "micro_bench: no subject %s\n", name);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    fill_input();
    if (argc >= 2 && std::string_view(argv[1]) == "--list") {
        for (const Subject& s : kSubjects)
            printf("%s\n", s.name);
        return 0;
    }
    if (argc >= 2 && std::string_view(argv[1]) == "--count") {
        if (argc != 4 || atol(argv[3]) <= 0) {
            fprintf(stderr, "usage: micro_bench --count NAME N\n");
            return 2;
        }
        return count_main(argv[2], atol(argv[3]));
    }
    for (const Subject& s : kSubjects)
        benchmark::RegisterBenchmark(s.name, bench_subject, &s);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
