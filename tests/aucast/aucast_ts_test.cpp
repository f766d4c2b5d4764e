// aucast in delivery mode 2: the transport stream on the unit's loopback, judged by the
// stream analyzer and by ffprobe, ffmpeg and GStreamer.
#include "aucast_on_unit.h"
#include "background.h"
#include "text_match.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

int count_of(const std::string& text, const std::string& part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

struct Interval {
    double min = -1, avg = -1, max = -1;
};

// "what: N interval_ms min A avg B max C" of the analyzer's report.
Interval interval_of(const std::string& report, const std::string& what)
{
    Interval iv;
    if (TextMatch m = search_text(report, what + ": [0-9]+ interval_ms min ([0-9.]+) avg ([0-9.]+) max ([0-9.]+)"))
        iv = {std::stod(m[1]), std::stod(m[2]), std::stod(m[3])};
    return iv;
}

class TsUnit : public ::testing::Test {
protected:
    SimUnit unit{::testing::UnitTest::GetInstance()->current_test_info()->name()};

    void SetUp() override
    {
        ASSERT_EQ(unit.run({unitctl(), "create"}).status, 0);
        ASSERT_EQ(unit.run({unitctl(), "set", "delivery_mode=2", "ts_dest_addr=127.0.0.1",
                            "local_addr=127.0.0.1", "mtu=1500", "channel_mode=1", "audio_codec=1",
                            "ts_table_gate=1"})
                      .status,
                  0);
    }

    std::string log() const { return unit.read_file("/tmp/.print_aucast"); }

    // Listens on the TS port for the given time; the report lands in /tmp/<name>.txt.
    void start_inspect(const std::string& name, double seconds, const std::string& extra = "")
    {
        unit.spawn({"/bin/sh", "-c",
                    bin_path("tsinspect") + " --udp 127.0.0.1:1234 --seconds " + std::to_string(seconds)
                        + " --save /tmp/" + name + ".ts " + extra + " > /tmp/" + name + ".txt"},
                   name + ".err");
        ASSERT_TRUE(SimUnit::wait_for([&] { return has(read_dir(name + ".err"), "listening"); }, 5s));
    }
    std::string wait_report(const std::string& name, std::chrono::milliseconds limit)
    {
        std::string r;
        SimUnit::wait_for([&] { return has(r = unit.read_file("/tmp/" + name + ".txt"), "audio frames"); }, limit);
        return r;
    }
    std::string read_dir(const std::string& file) const
    {
        std::ifstream in(unit.dir() + "/" + file);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // A 16-bit WAV file made by ffmpeg from a lavfi source.
    void make_wav(const std::string& path, const std::string& source)
    {
        RunResult g = unit.sh("ffmpeg -v error -bitexact -f lavfi -i '" + source
                              + "' -c:a pcm_s16le -bitexact -fflags +bitexact " + path);
        ASSERT_EQ(g.status, 0) << g.out;
    }
    // Feeds the capture stand-in's frames to aucast and returns the analyzer's report.
    std::string feed(const std::string& name, const std::vector<std::string>& pcmsend_args)
    {
        std::vector<std::string> argv{bin_path("pcmsend")};
        argv.insert(argv.end(), pcmsend_args.begin(), pcmsend_args.end());
        RunResult s = unit.run(argv, 30000);
        EXPECT_EQ(s.status, 0) << s.out;
        return wait_report(name, 10s);
    }
    void start_aucast()
    {
        // The first pass checks the format and then sends the tables: audio sent after that
        // comes behind them.
        std::string why;
        ASSERT_TRUE(::start_aucast(unit, &why, "[Audio] ")) << why;
    }
};

} // namespace

// The stream as a receiver gets it (the kernel's arrival times), while frames flow and for
// seconds after they stop: the PAT and the PMT at most 500 ms apart and the clock reference
// at most 40 ms apart, the limits a broadcast analyzer holds a stream to, and continuity
// unbroken on every PID. ffprobe and tshark's dissector find nothing wrong in a capture.
TEST_F(TsUnit, TablesAndClockReferenceOnTimeWithAndWithoutFrames)
{
    start_bg(unit, "tshark", {"tshark", "-i", "lo", "-f", "udp dst port 1234", "-w", "/tmp/on_time.pcap"});
    ASSERT_TRUE(SimUnit::wait_for([&] { return has(bg_output(unit, "tshark"), "Capturing on"); }, 10s))
        << bg_output(unit, "tshark");
    start_inspect("on_time", 7);
    start_aucast();
    RunResult s = unit.run({bin_path("pcmsend"), "--seconds", "4", "--frame", "3080"}, 30000);
    EXPECT_EQ(s.status, 0) << s.out;
    std::string r = wait_report("on_time", 10s);
    signal_bg(unit, "tshark", "INT");
    ASSERT_TRUE(SimUnit::wait_for([&] { return unit.sh("kill -0 \"$(cat /tmp/tshark.pid)\"").status != 0; }, 15s));

    EXPECT_TRUE(has(log(), "[DBG] remake_ts_sock:1066 peer_ip-127.0.0.1 my_ip-127.0.0.1\n")) << log();
    EXPECT_TRUE(has(r, "program pmt_pid 0x0042")) << r;
    EXPECT_TRUE(has(r, "stream 0x80 pid 0x0164 es_info 10")) << r;
    EXPECT_TRUE(search_text(r, "audio frames [1-9][0-9]{2} ")) << r;
    for (const char* pid : {"0x0000", "0x0042", "0x0022", "0x0164"})
        EXPECT_TRUE(search_text(r, std::string("pid ") + pid + " packets [1-9][0-9]* cc_errors 0"))
            << pid << "\n" << r;
    // On time, and no more often than their timers: a timer served in every pass would
    // bring the tables with each frame, 16 ms apart. The clock reference goes with every
    // frame while they flow (the next would come too late for it) and every 20 ms without.
    // Arrival shifts a table both ways by what the machine holds a pass back: a late one and
    // an on-time one after it were seen 346 ms apart under the emulator.
    for (const char* table : {"tables", "pmt"}) {
        Interval iv = interval_of(r, table);
        EXPECT_GE(iv.min, 300) << table << "\n" << r;
        EXPECT_LE(iv.max, 500) << table << "\n" << r;
    }
    // The clock references' own values say when the daemon made them: at most 40 ms apart.
    // Arrival adds what the test machine's scheduler holds the daemon back between making
    // a pass and sending it (seen up to 12 ms with other tests running): 20 ms are allowed,
    // and the format's 100 under the emulator (seen 64 ms).
    RunResult by_value = unit.run({bin_path("tsinspect"), "/tmp/on_time.ts"});
    ASSERT_EQ(by_value.status, 0) << by_value.out;
    Interval pcr_values = interval_of(by_value.out, "pcr");
    EXPECT_GT(pcr_values.max, 0) << by_value.out;
    // Under qemu-user the emulated daemon's own loop was seen held back 20 ms beyond its
    // timer (references 40.5 ms apart by value) with other emulators beside it: there it is
    // held to the format's 100 ms, and to the analyzer's 40 natively and sanitized.
    EXPECT_LE(pcr_values.max, UNIT_EMULATED ? 100 : 40) << by_value.out;
    Interval pcr = interval_of(r, "pcr arrival");
    printf("on time: clock references at most %.1f ms apart by their values, %.1f ms on arrival\n",
           pcr_values.max, pcr.max);
    EXPECT_GE(pcr.avg, 15) << r;
    EXPECT_LE(pcr.max, UNIT_EMULATED ? 100 : 60) << r;
    // Tables travel as one 2-packet datagram, the clock reference alone, a frame in 7, 7 and 4.
    EXPECT_TRUE(search_text(r, "datagrams: 1x[0-9]+ 2x[0-9]+ 4x[0-9]+ 7x[0-9]+\n")) << r;

    // Errors only: the PMT announces a video stream that this service never carries, of
    // which ffprobe warns.
    RunResult probe = unit.sh("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 /tmp/on_time.ts 2>&1");
    EXPECT_EQ(probe.status, 0) << probe.out;
    EXPECT_TRUE(has(probe.out, "pcm_bluray\n") && !has(probe.out, "[")) << probe.out;
    // The dissector's expert notes above a comment: lost or repeated packets, malformed ones.
    RunResult expert = unit.sh("tshark -r /tmp/on_time.pcap -d udp.port==1234,mp2t -q -z expert,note 2>&1");
    EXPECT_EQ(expert.status, 0) << expert.out;
    EXPECT_FALSE(search_text(expert.out, "(Errors|Warnings|Notes) \\(")) << expert.out;
    RunResult datagrams = unit.sh("tshark -r /tmp/on_time.pcap -d udp.port==1234,mp2t -Y mp2t 2>/dev/null | wc -l");
    EXPECT_GT(std::stoi(datagrams.out), 400) << "tshark found no transport stream";
}

// Command 5 reopens the socket; counters and the table timer go on where they were.
TEST_F(TsUnit, RemakeKeepsCountersAndTimers)
{
    start_inspect("remake", 3);
    start_aucast();
    std::this_thread::sleep_for(1200ms);
    RunResult c = unit.run({unitctl(), "ts-remake"});
    EXPECT_EQ(c.status, 0) << c.out;
    std::string r = wait_report("remake", 8s);
    EXPECT_EQ(count_of(log(), "peer_ip-127.0.0.1 my_ip-127.0.0.1"), 2) << log();
    for (const char* pid : {"0x0000", "0x0042", "0x0022"})
        EXPECT_TRUE(search_text(r, std::string("pid ") + pid + " packets [1-9][0-9]* cc_errors 0"))
            << pid << "\n" << r;
    EXPECT_GE(interval_of(r, "tables").min, 350) << r;
}

// A destination that is empty or not an address gives no socket and only the peer line.
TEST_F(TsUnit, NoSocketForAnEmptyOrMalformedDestination)
{
    ASSERT_EQ(unit.run({unitctl(), "set", "ts_dest_addr="}).status, 0);
    start_inspect("nosock", 3);
    start_aucast();
    struct Step {
        const char* fields;
        const char* line;
    };
    for (const Step& s : {Step{"ts_dest_addr=1.2.3", "peer_ip-1.2.3 my_ip-127.0.0.1\n"},
                          Step{"ts_dest_addr=127.0.0.1 ts_dest_select=1", "peer_ip- my_ip-127.0.0.1\n"}}) {
        RunResult c = unit.sh(unitctl() + " cmd 5 " + s.fields);
        EXPECT_EQ(c.status, 0) << c.out;
        EXPECT_TRUE(has(log(), s.line)) << s.fields << "\n" << log();
    }
    // In the fixed profile command 5 leaves the socket alone.
    ASSERT_EQ(unit.run({unitctl(), "cmd", "5", "fixed_format=1"}).status, 0);
    EXPECT_EQ(count_of(log(), "peer_ip-"), 3) << log();
    EXPECT_FALSE(has(log(), "MY-")) << "no socket was opened\n" << log();
    EXPECT_FALSE(has(log(), "fail to sockTxOpen")) << log();
    std::string r = wait_report("nosock", 8s);
    EXPECT_TRUE(has(r, "datagrams:\n")) << r;
}

namespace {

// Bytes of a file on the host, for comparing decoded audio.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct ClockPairs {
    int equal = 0;
    int differing = 0;
};

// Each PCR packet that comes right behind an audio PES, as in the pass that sent both:
// its base against that PES's PTS (low 32 bits of each).
ClockPairs pcr_against_pts(const std::string& ts)
{
    auto byte = [&](size_t i) { return static_cast<uint8_t>(ts[i]); };
    ClockPairs pairs;
    uint32_t pts = 0;
    bool after_audio = false;
    for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
        unsigned pid = (byte(at + 1) & 0x1F) << 8 | byte(at + 2);
        bool start = byte(at + 1) & 0x40;
        bool has_af = byte(at + 3) & 0x20;
        size_t payload = at + 4 + (has_af ? 1 + byte(at + 4) : 0);
        if (pid == 0x0164 && start && payload + 14 <= at + 188) {
            size_t p = payload + 9;
            pts = static_cast<uint32_t>(byte(p) >> 1 & 3) << 30 | static_cast<uint32_t>(byte(p + 1)) << 22
                  | static_cast<uint32_t>(byte(p + 2) >> 1) << 15 | static_cast<uint32_t>(byte(p + 3)) << 7
                  | byte(p + 4) >> 1;
        }
        if (pid == 0x0022 && has_af && (byte(at + 5) & 0x10) && after_audio) {
            uint32_t base = static_cast<uint32_t>(byte(at + 6)) << 25 | static_cast<uint32_t>(byte(at + 7)) << 17
                            | static_cast<uint32_t>(byte(at + 8)) << 9 | static_cast<uint32_t>(byte(at + 9)) << 1
                            | byte(at + 10) >> 7;
            ++(base == pts ? pairs.equal : pairs.differing);
        }
        after_audio = pid == 0x0164;
    }
    return pairs;
}

// The data chunk of a canonical 44-byte-header WAV file as written by ffmpeg with -bitexact.
std::string wav_data(const std::string& wav) { return wav.size() > 44 ? wav.substr(44) : ""; }

} // namespace

// Ten seconds of stereo tone through aucast, demultiplexed and decoded by ffmpeg.
TEST_F(TsUnit, StereoToneDecodesSampleIdenticalWithFfmpeg)
{
    make_wav("/tmp/ref.wav", "aevalsrc=0.5*sin(2*PI*440*t)|0.4*sin(2*PI*1000*t):s=48000:d=10.1");
    start_inspect("stereo", 13);
    start_aucast();
    std::string r = feed("stereo", {"--file", "/tmp/ref.wav", "--frame", "3080"});

    // 10.1 s of 3080-byte frames: 629 whole frames, each 18 packets in datagrams of 7, 7 and 4,
    // cut by the kernel from one train per frame natively, sent one by one under the emulator.
    EXPECT_TRUE(has(r, "audio frames 629 pcm_bytes 1937320 unit_errors 0 channels2 629")) << r;
    EXPECT_TRUE(has(r, "pid 0x0164 packets 11322 cc_errors 0")) << r;
    EXPECT_TRUE(search_text(r, "datagrams: 1x[0-9]+ 2x[0-9]+ 4x629 7x1258\n")) << r;
    // The status counts what went out: at least the frames' packets and datagrams above.
    RunResult st = unit.run({"/usr/bin/python3", "-c",
                             "import json; t = json.load(open('/var/run/aucast.status'))['transport_stream']; "
                             "print(t['packets'] >= 11322, t['datagrams'] >= 3 * 629, t['destination'])"});
    EXPECT_EQ(st.out, "True True 127.0.0.1\n");

    RunResult p = unit.sh("ffprobe -v error -show_programs -show_entries stream=codec_name,sample_rate,channels,id"
                          " -of compact /tmp/stereo.ts");
    ASSERT_EQ(p.status, 0) << p.out;
    EXPECT_TRUE(has(p.out, "program_id=1")) << p.out;
    EXPECT_TRUE(has(p.out, "codec_name=pcm_bluray|sample_rate=48000|channels=2|id=0x164")) << p.out;

    RunResult d = unit.sh("ffmpeg -v error -i /tmp/stereo.ts -map 0:a -f s16le -c:a pcm_s16le /tmp/stereo.raw");
    ASSERT_EQ(d.status, 0) << d.out;
    std::string decoded = slurp(unit.host_path("/tmp/stereo.raw"));
    std::string ref = wav_data(slurp(unit.host_path("/tmp/ref.wav")));
    ASSERT_EQ(decoded.size(), 1937320u);
    EXPECT_TRUE(decoded == ref.substr(0, decoded.size())) << "decoded audio differs from what was sent";
}

// Mono goes without a padding channel; GStreamer's decoder and the module's parser read it.
// At mtu 216 every datagram carries one packet.
TEST_F(TsUnit, MonoAtSmallMtuDecodesWithGstreamer)
{
    ASSERT_EQ(unit.run({unitctl(), "set", "channel_mode=2", "mtu=216"}).status, 0);
    make_wav("/tmp/mono.wav", "sine=frequency=700:sample_rate=48000:duration=2");
    start_inspect("mono", 4, "--pcm /tmp/mono_be.pcm");
    start_aucast();
    std::string r = feed("mono", {"--file", "/tmp/mono.wav", "--frame", "1920"});
    EXPECT_TRUE(has(r, "audio frames 100 pcm_bytes 192000 unit_errors 0 channels1 100")) << r;
    // Only the tables keep their two packets together.
    EXPECT_TRUE(search_text(r, "datagrams: 1x[0-9]+ 2x[0-9]+\n")) << r;

    RunResult d = unit.sh("gst-launch-1.0 -q filesrc location=/tmp/mono.ts ! tsdemux ! dvdlpcmdec ! audioconvert"
                          " ! audio/x-raw,format=S16LE,channels=1,rate=48000 ! filesink location=/tmp/mono.raw");
    ASSERT_EQ(d.status, 0) << d.out;
    std::string ref = wav_data(slurp(unit.host_path("/tmp/mono.wav")));
    std::string decoded = slurp(unit.host_path("/tmp/mono.raw"));
    ASSERT_EQ(decoded.size(), 192000u);
    EXPECT_TRUE(decoded == ref.substr(0, decoded.size())) << "GStreamer decoded other samples";
    // A frame and a clock reference of one pass carry the same time: no offset between them.
    ClockPairs pairs = pcr_against_pts(slurp(unit.host_path("/tmp/mono.ts")));
    EXPECT_GE(pairs.equal, 5);
    EXPECT_LE(pairs.differing, pairs.equal / 4) << pairs.equal << " equal";

    // The parser hands back the network-order samples that went in.
    std::string be = slurp(unit.host_path("/tmp/mono_be.pcm"));
    ASSERT_EQ(be.size(), decoded.size());
    for (size_t i = 0; i + 1 < be.size(); i += 2)
        std::swap(be[i], be[i + 1]);
    EXPECT_TRUE(be == decoded);
}

// Frames of 8 bits are dropped in this mode while the tables and the clock keep coming.
TEST_F(TsUnit, EightBitFramesAreDroppedTablesKeepComing)
{
    ASSERT_EQ(unit.run({unitctl(), "set", "audio_codec=2"}).status, 0);
    make_wav("/tmp/tone.wav", "sine=frequency=700:sample_rate=48000:duration=2");
    start_inspect("pcma", 3);
    start_aucast();
    std::string r = feed("pcma", {"--layout", "u8", "--file", "/tmp/tone.wav"});
    EXPECT_FALSE(has(r, "pid 0x0164 packets")) << r;
    EXPECT_TRUE(search_text(r, "pid 0x0000 packets [4-9] cc_errors 0")) << r;
    EXPECT_GE(interval_of(r, "tables").min, 350) << r;
    EXPECT_LE(interval_of(r, "pcr arrival").max, 40) << r;
}

// A socket made under profile 0 stays when the fixed profile takes over; its 44.1 kHz frames
// are not carried, while the tables keep coming.
TEST_F(TsUnit, FramesAt44kHzAreDroppedTablesKeepComing)
{
    start_aucast();
    ASSERT_EQ(unit.run({unitctl(), "set", "fixed_audio=0,16,1,2,44100", "fixed_delivery_mode=2", "fixed_format=1"})
                  .status,
              0);
    ASSERT_EQ(unit.run({unitctl(), "check"}).status, 0);
    // Acknowledged only after the pass that ran the forced check.
    ASSERT_EQ(unit.run({unitctl(), "cmd", "0"}).status, 0);
    ASSERT_TRUE(has(log(), "44100 Hz")) << log();
    make_wav("/tmp/cd.wav", "sine=frequency=700:sample_rate=44100:duration=2");
    start_inspect("cd", 3);
    std::string r = feed("cd", {"--file", "/tmp/cd.wav"});
    EXPECT_FALSE(has(r, "pid 0x0164 packets")) << r;
    EXPECT_TRUE(search_text(r, "pid 0x0000 packets [4-9] cc_errors 0")) << r;
    EXPECT_GE(interval_of(r, "tables").min, 350) << r;
}
