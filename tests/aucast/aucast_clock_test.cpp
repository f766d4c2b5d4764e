// aucast streaming while its wall clock steps back an hour and then forward a day (the clock
// shim preloaded into the daemon; the machine's clock is never touched): the timers go on at
// their cadence, RTP timestamps and the transport stream's clock never run backwards, and
// the sender reports keep the wall time on the wire. tshark and ffprobe judge what arrives.
#include "aucast_on_unit.h"
#include "background.h"
#include "text_match.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr int kRate = 48000;
constexpr long kBack = -3600;
constexpr long kForward = 86400;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class ClockSteps : public ::testing::Test {
protected:
    SimUnit unit{::testing::UnitTest::GetInstance()->current_test_info()->name()};

    void ctl(const std::vector<std::string>& args)
    {
        RunResult r = unitctl_run(unit, args);
        ASSERT_EQ(r.status, 0) << r.out;
    }

    // aucast under the shim, its clock at the machine's plus offset seconds until step() is called.
    void start_shifted_aucast(const std::string& ready_text, const std::string& offset = "0")
    {
        unit.spawn({bin_path("clockshim"), "--offset-file", "/tmp/clock.offset", "--offset", offset, "--",
                    bin_path("aucast")},
                   "aucast.out");
        ASSERT_TRUE(SimUnit::wait_for([&] { return aucast_log_has(unit, ready_text); }, 10s))
            << aucast_log(unit) << from_dir("aucast.out");
    }

    // Sets the daemon's clock to the machine's plus seconds, in one rename.
    void step(long seconds)
    {
        std::string path = unit.host_path("/tmp/clock.offset");
        std::ofstream(path + ".new") << seconds << "\n";
        ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
    }

    std::string from_dir(const std::string& file) const
    {
        std::ifstream in(unit.dir() + "/" + file);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

struct Report {
    double at;        // arrival, seconds since the capture started
    uint32_t ntp_sec; // wall clock of the sender
    uint32_t rtp;
};

// "what: N interval_ms min A avg B max C" of the analyzer's report.
bool interval_of(const std::string& report, const std::string& what, double* min, double* max, double* avg = nullptr)
{
    TextMatch m = search_text(report, what + ": [0-9]+ interval_ms min (-?[0-9.]+) avg (-?[0-9.]+) max (-?[0-9.]+)");
    if (!m)
        return false;
    *min = std::stod(m[1]);
    *max = std::stod(m[3]);
    if (avg)
        *avg = std::stod(m[2]);
    return true;
}

} // namespace

// RTP to one receiver with audio flowing; the clock steps back an hour 1.5 s after a sender
// report, then forward a day 1.5 s after the next one. Timed so, a step that made the
// 1-second RTCP timer tick early would bring the next report a good half second early.
TEST_F(ClockSteps, RtpTimestampsAndReportsKeepTheirCourse)
{
    ctl({"create"});
    ctl({"set", "mtu=1500", "delivery_mode=1", "rtcp_enable=1", "audio_source_select=0", "channel_mode=1",
         "audio_codec=1", "rate_mode=0"});
    start_shifted_aucast("RX-127.0.0.1:18005");
    ASSERT_TRUE(SimUnit::wait_for([&] { return !unit.read_file("/tmp/audio_auxSDPLine").empty(); }, 10s))
        << aucast_log(unit);

    start_bg(unit, "sink", {bin_path("udpsink"), "5004", "5005"});
    start_bg(unit, "tshark", {"tshark", "-i", "lo", "-l", "-f", "udp port 5004 or udp port 5005", "-d",
                              "udp.port==5004,rtp", "-d", "udp.port==5005,rtcp", "-T", "fields", "-E", "separator=|",
                              "-e", "frame.time_relative", "-e", "udp.dstport", "-e", "rtp.timestamp", "-e",
                              "rtcp.timestamp.ntp.msw", "-e", "rtcp.timestamp.rtp"});
    ASSERT_TRUE(SimUnit::wait_for([&] { return has(from_dir("tshark.out"), "Capturing on"); }, 10s))
        << from_dir("tshark.out");
    ctl({"add", "127.0.0.1", "5004", "5005", "RTSP"});
    start_bg(unit, "pcmsend", {bin_path("pcmsend"), "--seconds", "20"});

    auto reports_seen = [&] {
        int n = 0;
        for (const std::string& line : split(from_dir("tshark.out"), '\n'))
            n += line.find("|5005|") != std::string::npos;
        return n;
    };
    // Two reports follow the first packet, the third comes about three seconds later.
    ASSERT_TRUE(SimUnit::wait_for([&] { return reports_seen() >= 3; }, 10s)) << from_dir("tshark.out");
    std::this_thread::sleep_for(1500ms);
    step(kBack);
    ASSERT_TRUE(SimUnit::wait_for([&] { return reports_seen() >= 4; }, 6s)) << "no report after the step back";
    std::this_thread::sleep_for(1500ms);
    step(kBack + kForward);
    ASSERT_TRUE(SimUnit::wait_for([&] { return reports_seen() >= 5; }, 6s)) << "no report after the step forward";
    std::this_thread::sleep_for(300ms);
    signal_bg(unit, "pcmsend", "TERM");
    signal_bg(unit, "tshark", "TERM");

    // The capture on loopback sees a frame's datagrams before the kernel cuts a train, so every
    // packet's timestamp comes from the receiver; the capture gives each train's first timestamp
    // with its arrival, and the reports. The course is measured on the capture alone: stopped,
    // it drops what it had not yet printed, which the receiver may well have had.
    std::vector<double> rtp_at;
    std::vector<uint32_t> rtp_ts, train_ts;
    std::vector<Report> reports;
    for (const std::string& line : split(from_dir("sink.out"), '\n')) {
        std::vector<std::string> f = split(line, ' ');
        if (f.size() >= 4 && f[0] == "5004")
            rtp_ts.push_back(static_cast<uint32_t>(std::stoul(f[3])));
    }
    for (const std::string& line : split(from_dir("tshark.out"), '\n')) {
        std::vector<std::string> f = split(line, '|');
        if (f.size() < 3 || f[0].empty() || !isdigit(static_cast<unsigned char>(f[0][0])))
            continue;
        f.resize(5);
        if (f[1] == "5004" && !f[2].empty()) {
            rtp_at.push_back(std::stod(f[0]));
            train_ts.push_back(static_cast<uint32_t>(std::stoul(f[2])));
        } else if (f[1] == "5005" && !f[3].empty()) {
            reports.push_back({std::stod(f[0]), static_cast<uint32_t>(std::stoul(f[3])),
                               static_cast<uint32_t>(std::stoul(f[4]))});
        }
    }
    ASSERT_GE(rtp_ts.size(), 1000u);
    ASSERT_GE(rtp_at.size(), 2u);
    ASSERT_GE(reports.size(), 5u);

    // Timestamps: never back (in the receivers' modulo-2^32 sense), and over the whole capture
    // they advance as real time does.
    int64_t worst_back = 0, advance = 0;
    for (size_t i = 1; i < rtp_ts.size(); ++i)
        worst_back = std::min<int64_t>(worst_back, static_cast<int32_t>(rtp_ts[i] - rtp_ts[i - 1]));
    double longest_wait = 0; // between two captured trains, to tell a stalled sender on failure
    for (size_t i = 1; i < train_ts.size(); ++i) {
        advance += static_cast<int32_t>(train_ts[i] - train_ts[i - 1]);
        longest_wait = std::max(longest_wait, rtp_at[i] - rtp_at[i - 1]);
    }
    double elapsed = rtp_at.back() - rtp_at.front();
    double media = static_cast<double>(advance) / kRate;

    // Reports: two after the first packet, then one every third tick of the one-second timer
    // (the first of these at the third tick after the receiver was added, a phase of its own);
    // the NTP field keeps the daemon's wall clock, so its offset from arrival follows the steps.
    double shortest = 1e9, longest = 0;
    for (size_t i = 3; i < reports.size(); ++i) {
        shortest = std::min(shortest, reports[i].at - reports[i - 1].at);
        longest = std::max(longest, reports[i].at - reports[i - 1].at);
    }
    auto wall_offset = [&](const Report& r) {
        return static_cast<double>(r.ntp_sec) - r.at - (reports[0].ntp_sec - reports[0].at);
    };
    printf("clock steps, RTP: %zu packets received, worst step back %lld samples; %zu trains captured over %.2f s "
           "(at most %.3f s apart), timestamps advanced %.2f s of audio; %zu reports, intervals %.2f to %.2f s; "
           "report wall offsets %.0f, %.0f, %.0f s\n",
           rtp_ts.size(), static_cast<long long>(worst_back), train_ts.size(), elapsed, longest_wait, media,
           reports.size(), shortest, longest, wall_offset(reports[2]), wall_offset(reports[3]),
           wall_offset(reports[4]));
    EXPECT_EQ(worst_back, 0);
    EXPECT_NEAR(media, elapsed, 0.05 * elapsed + 0.1);
    EXPECT_GE(shortest, 2.8);
    EXPECT_LE(longest, 3.5);
    EXPECT_NEAR(wall_offset(reports[2]), 0, 2);
    EXPECT_NEAR(wall_offset(reports[3]), kBack, 2);
    EXPECT_NEAR(wall_offset(reports[4]), kBack + kForward, 2);
}

// The transport stream with audio flowing: the tables at most 500 ms apart on arrival, and
// the clock reference and the audio PTS running on as real time does, across both steps.
TEST_F(ClockSteps, TablesAndClockReferenceKeepTheirCourse)
{
    ctl({"create"});
    ctl({"set", "delivery_mode=2", "ts_dest_addr=127.0.0.1", "local_addr=127.0.0.1", "mtu=1500", "channel_mode=1",
         "audio_codec=1", "rate_mode=0", "ts_table_gate=1"});
    start_shifted_aucast("[Audio] ");
    unit.spawn({"/bin/sh", "-c",
                bin_path("tsinspect") + " --udp 127.0.0.1:1234 --seconds 5 --save /tmp/steps.ts > /tmp/arrival.txt"},
               "tsinspect.err");
    ASSERT_TRUE(SimUnit::wait_for([&] { return has(from_dir("tsinspect.err"), "listening"); }, 5s));
    start_bg(unit, "pcmsend", {bin_path("pcmsend"), "--seconds", "10"});
    std::this_thread::sleep_for(1250ms);
    step(kBack);
    std::this_thread::sleep_for(1750ms);
    step(kBack + kForward);
    std::string arrival;
    ASSERT_TRUE(SimUnit::wait_for([&] { return has(arrival = unit.read_file("/tmp/arrival.txt"), "audio frames"); },
                                  10s))
        << from_dir("tsinspect.err");
    signal_bg(unit, "pcmsend", "TERM");

    RunResult clock = unit.run({bin_path("tsinspect"), "/tmp/steps.ts"});
    ASSERT_EQ(clock.status, 0) << clock.out;
    RunResult pts = unit.sh("ffprobe -v error -select_streams a -show_entries packet=pts -of csv=p=0 /tmp/steps.ts");
    ASSERT_EQ(pts.status, 0) << pts.out;
    int64_t prev = -1, worst_back = 0, longest_gap = 0;
    int packets = 0;
    for (const std::string& line : split(pts.out, '\n')) {
        if (line.empty() || !isdigit(static_cast<unsigned char>(line[0])))
            continue;
        int64_t v = std::stoll(line);
        if (prev >= 0) {
            worst_back = std::min(worst_back, v - prev);
            longest_gap = std::max(longest_gap, v - prev);
        }
        prev = v;
        ++packets;
    }

    double tables_min = -1, tables_max = -1, pcr_min = -1, pcr_max = -1, clock_min = 0, clock_max = 0, clock_avg = 0;
    ASSERT_TRUE(interval_of(arrival, "tables", &tables_min, &tables_max)) << arrival;
    ASSERT_TRUE(interval_of(arrival, "pcr arrival", &pcr_min, &pcr_max)) << arrival;
    ASSERT_TRUE(interval_of(clock.out, "pcr", &clock_min, &clock_max, &clock_avg)) << clock.out;
    printf("clock steps, TS: tables every %.0f to %.0f ms, clock references every %.0f to %.0f ms on arrival and "
           "%.0f to %.0f ms by their values; %d audio PES, PTS worst step back %lld, longest step %lld (90 kHz)\n",
           tables_min, tables_max, pcr_min, pcr_max, clock_min, clock_max, packets,
           static_cast<long long>(worst_back), static_cast<long long>(longest_gap));
    // The clock references' own values show when they were made, a step of the wall clock
    // moving neither: on average no more often than the frames that carry them, and within
    // the stream format's 100 ms across both steps (a step that moved them would show as
    // seconds). The analyzer's 40 ms are aucast_ts_intervals' to check: here the emulated or
    // sanitized daemon, with the clock shim and other tests beside it, was seen held back up
    // to 70 ms.
    // On arrival a late table and an on-time one after it were seen 346 ms apart (emulated).
    EXPECT_GE(tables_min, 300) << arrival;
    EXPECT_LE(tables_max, 500) << arrival;
    // Arrival adds the test machine's scheduling to that: under the emulator a reference
    // 82 ms after the previous by its value arrived 104 ms after it.
    EXPECT_LE(pcr_max, UNIT_EMULATED ? 150 : 100) << arrival;
    EXPECT_GE(clock_avg, 15) << clock.out;
    EXPECT_LE(clock_max, 100) << clock.out;
    EXPECT_GT(packets, 200);
    EXPECT_EQ(worst_back, 0);
    EXPECT_LE(longest_gap, 90000 / 2);
}

// The 90 kHz clock reads a few seconds below 2^32 when the daemon starts: the PTS of the
// audio and the base of the clock reference run on past 2^32 in their 33 bits, with no step
// back (a clock cut to 32 bits would jump back 2^32 ticks there, some 13 hours).
TEST_F(ClockSteps, TransportClockRunsOnPast32Bits)
{
    ctl({"create"});
    ctl({"set", "delivery_mode=2", "ts_dest_addr=127.0.0.1", "local_addr=127.0.0.1", "mtu=1500", "channel_mode=1",
         "audio_codec=1", "rate_mode=0", "ts_table_gate=1"});
    // The wall time at which the clock is 6 s below 2^32 modulo 2^33, the nearest before now.
    constexpr double kTicks = 90000.0;
    constexpr double kPeriod = 8589934592.0 / kTicks;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    double wall = static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
    double target = std::floor(wall / kPeriod) * kPeriod + 4294967296.0 / kTicks - 6;
    char offset[32];
    snprintf(offset, sizeof offset, "%.3f", target - wall);
    start_shifted_aucast("[Audio] ", offset);
    unit.spawn({"/bin/sh", "-c",
                bin_path("tsinspect") + " --udp 127.0.0.1:1234 --seconds 9 --save /tmp/wrap.ts > /tmp/arrival.txt"},
               "tsinspect.err");
    ASSERT_TRUE(SimUnit::wait_for([&] { return has(from_dir("tsinspect.err"), "listening"); }, 5s));
    start_bg(unit, "pcmsend", {bin_path("pcmsend"), "--seconds", "12"});
    ASSERT_TRUE(SimUnit::wait_for([&] { return has(unit.read_file("/tmp/arrival.txt"), "audio frames"); }, 15s))
        << from_dir("tsinspect.err");
    signal_bg(unit, "pcmsend", "TERM");

    // The 33-bit fields as they are in the packets: PTS of each audio PES, PCR bases.
    std::ifstream in(unit.host_path("/tmp/wrap.ts"), std::ios::binary);
    std::vector<uint8_t> ts((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int64_t> pts, pcr;
    for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
        const uint8_t* p = ts.data() + at;
        int pid = (p[1] & 0x1F) << 8 | p[2];
        int afc = p[3] >> 4 & 3;
        if ((afc & 2) && p[4] >= 7 && (p[5] & 0x10))
            pcr.push_back(static_cast<int64_t>(p[6]) << 25 | p[7] << 17 | p[8] << 9 | p[9] << 1 | p[10] >> 7);
        const uint8_t* pay = p + 4 + ((afc & 2) ? 1 + p[4] : 0);
        if (pid == 0x164 && (p[1] & 0x40) && pay + 14 <= p + 188 && pay[0] == 0 && pay[1] == 0 && pay[2] == 1
            && (pay[7] & 0x80))
            pts.push_back(static_cast<int64_t>(pay[9] >> 1 & 7) << 30 | pay[10] << 22 | (pay[11] >> 1) << 15
                          | pay[12] << 7 | pay[13] >> 1);
    }
    auto course = [](const std::vector<int64_t>& v, const char* what) -> ::testing::AssertionResult {
        if (v.size() < 20)
            return ::testing::AssertionFailure() << v.size() << " " << what << " values";
        for (size_t i = 1; i < v.size(); ++i)
            if (v[i] < v[i - 1] || v[i] - v[i - 1] > 90000)
                return ::testing::AssertionFailure() << what << " " << v[i - 1] << " then " << v[i];
        if (v.front() >= (int64_t{1} << 32) || v.back() < (int64_t{1} << 32))
            return ::testing::AssertionFailure() << what << " from " << v.front() << " to " << v.back()
                                                 << ": never crossed 2^32";
        return ::testing::AssertionSuccess();
    };
    printf("33-bit clock: %zu PTS from %lld to %lld, %zu PCR from %lld to %lld\n", pts.size(),
           static_cast<long long>(pts.empty() ? -1 : pts.front()), static_cast<long long>(pts.empty() ? -1 : pts.back()),
           pcr.size(), static_cast<long long>(pcr.empty() ? -1 : pcr.front()),
           static_cast<long long>(pcr.empty() ? -1 : pcr.back()));
    EXPECT_TRUE(course(pts, "PTS"));
    EXPECT_TRUE(course(pcr, "PCR"));

    // ffprobe, a decoder's view: the packets' PTS never step back.
    RunResult probe = unit.sh("ffprobe -v error -select_streams a -show_entries packet=pts -of csv=p=0 /tmp/wrap.ts");
    ASSERT_EQ(probe.status, 0) << probe.out;
    std::vector<int64_t> probed;
    for (const std::string& line : split(probe.out, '\n'))
        if (!line.empty() && isdigit(static_cast<unsigned char>(line[0])))
            probed.push_back(std::stoll(line));
    EXPECT_TRUE(course(probed, "ffprobe PTS"));
}
