// RTP delivery end to end on a simulated unit: the capture stand-in feeds aucast, real
// clients judge what comes out (ffmpeg plays the audio back, tshark dissects RTP and RTCP).
#include "aucast_on_unit.h"
#include "background.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// A unit whose control application has set a profile, with aucast running and the format
// applied, so that the SDP line exists and the RTP clock runs at the format's rate.
class RtpDelivery : public ::testing::Test {
protected:
    SimUnit unit{::testing::UnitTest::GetInstance()->current_test_info()->name()};

    void ctl(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv{bin_path("unitctl")};
        argv.insert(argv.end(), args.begin(), args.end());
        RunResult r = unit.run(argv);
        ASSERT_EQ(r.status, 0) << r.out;
    }

    // Starts the profile and waits for the format monitor to announce it.
    void start_service(const std::vector<std::string>& profile, const std::string& rtpmap)
    {
        ctl({"create"});
        std::vector<std::string> set{"set", "mtu=1500", "delivery_mode=1", "rtcp_enable=1",
                                     "audio_source_select=0", "ssrc_seed=0x123456"};
        set.insert(set.end(), profile.begin(), profile.end());
        ctl(set);
        std::string why;
        ASSERT_TRUE(start_aucast(unit, &why)) << why;
        ASSERT_TRUE(SimUnit::wait_for([&] { return !unit.read_file("/tmp/audio_auxSDPLine").empty(); }, 10s))
            << unit.read_file("/tmp/.print_aucast");
        ASSERT_EQ(unit.read_file("/tmp/audio_auxSDPLine"), rtpmap + "\n");
    }

    bool udp_port_bound(int port)
    {
        char hex[8];
        snprintf(hex, sizeof hex, "%04X", port);
        return unit.sh(std::string("grep -q ':") + hex + " ' /proc/net/udp").status == 0;
    }

    RunResult in_unit(const std::vector<std::string>& argv, int timeout_ms = 30000)
    {
        RunResult r = unit.run(argv, timeout_ms);
        EXPECT_EQ(r.status, 0) << r.out;
        return r;
    }
};

struct PlaybackCase {
    const char* name;
    std::vector<std::string> profile;
    std::string rtpmap;
    int rate;
    int channels;
    std::vector<std::string> pcmsend_layout;
    bool alaw; // the capture process sends coded bytes: one per sample
};

class Playback : public RtpDelivery, public ::testing::WithParamInterface<PlaybackCase> {};

} // namespace

// ffmpeg, given an SDP file with the service's rtpmap line, plays ten seconds of a sweep
// back sample-identical. The sweep never repeats, so a lost, doubled or reordered packet
// cannot line up by chance.
TEST_P(Playback, TenSecondsComeBackSampleIdentical)
{
    const PlaybackCase& c = GetParam();
    start_service(c.profile, c.rtpmap);
    {
        std::ofstream sdp(unit.host_path("/tmp/receiver.sdp"));
        sdp << "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=unit audio\nc=IN IP4 127.0.0.1\nt=0 0\n"
            << "m=audio 5004 RTP/AVP 98\n" << c.rtpmap << "\n";
    }
    // Each packet goes to the file as it arrives, so stopping the client loses nothing.
    start_bg(unit, "ffmpeg", {"ffmpeg", "-nostdin", "-loglevel", "warning", "-protocol_whitelist", "file,udp,rtp",
                              "-i", "/tmp/receiver.sdp", "-f", "s16le", "-c:a", "pcm_s16le", "-flush_packets", "1",
                              "-y", "/tmp/received.raw"});
    ASSERT_TRUE(SimUnit::wait_for([&] { return udp_port_bound(5004); }, 10s)) << bg_output(unit, "ffmpeg");
    ctl({"add", "127.0.0.1", "5004", "5005", "RTSP"});

    const std::string rate = std::to_string(c.rate), channels = std::to_string(c.channels);
    in_unit({"sox", "-q", "-D", "-n", "-r", rate, "-c", channels, "-b", "16", "-e", "signed-integer", "-L",
             "/tmp/source.raw", "synth", "10", "sine", "200-2000", "sine", "300-3000"});
    std::vector<std::string> send{bin_path("pcmsend"), "--file", "/tmp/source.raw", "--rate", rate,
                                  "--channels", channels};
    send.insert(send.end(), c.pcmsend_layout.begin(), c.pcmsend_layout.end());
    in_unit(send);

    // What the capture process sent, as ffmpeg decodes it.
    std::string sent = "/tmp/source.raw";
    if (c.alaw) {
        std::string src = unit.read_file("/tmp/source.raw");
        std::string coded;
        for (size_t i = 0; i + 1 < src.size(); i += 2)
            coded.push_back(static_cast<char>((static_cast<int8_t>(src[i + 1])) + 128));
        std::ofstream(unit.host_path("/tmp/sent.alaw"), std::ios::binary) << coded;
        in_unit({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "alaw", "-ar", rate, "-ac", channels, "-i",
                 "/tmp/sent.alaw", "-f", "s16le", "-y", "/tmp/sent.raw"});
        sent = "/tmp/sent.raw";
    }

    const long want = file_size(unit.host_path(sent));
    ASSERT_GT(want, 0);
    long size = -1;
    SimUnit::wait_for([&] {
        long now = file_size(unit.host_path("/tmp/received.raw"));
        bool settled = now == size;
        size = now;
        return now >= want || settled;
    }, 3s);
    signal_bg(unit, "ffmpeg", "KILL");

    RunResult cmp = unit.run({bin_path("pcmcompare"), sent, "/tmp/received.raw", std::to_string(c.rate * c.channels * 2)});
    EXPECT_EQ(cmp.status, 0) << cmp.out << bg_output(unit, "ffmpeg");
    EXPECT_GE(file_size(unit.host_path("/tmp/received.raw")), want * 95 / 100) << cmp.out;
}

INSTANTIATE_TEST_SUITE_P(
    Formats, Playback,
    ::testing::Values(
        PlaybackCase{"L16Stereo48k", {"channel_mode=1", "audio_codec=1", "rate_mode=0"}, "a=rtpmap:98 L16/48000/2",
                     48000, 2, {"--frame", "1920"}, false},
        PlaybackCase{"PcmaMono8k", {"channel_mode=2", "audio_codec=2", "rate_mode=2"}, "a=rtpmap:98 PCMA/8000/1",
                     8000, 1, {"--layout", "u8", "--frame", "160"}, true}),
    [](const ::testing::TestParamInfo<PlaybackCase>& p) { return std::string(p.param.name); });

// Three receivers, the middle one on a port nobody listens on. tshark, capturing on the
// unit's loopback, sees the sender reports of the first and what went to the middle one; the
// other two print every datagram they got. The last frames carry two payloads each, which go
// to a receiver in one call where the kernel segments UDP (natively) and packet by packet
// where it cannot (under the emulator). The capture on loopback sees such a train before it
// is cut, as one datagram whose RTP header is its first packet's.
TEST_F(RtpDelivery, ReportsAndAReceiverThatCannotBeReached)
{
    start_service({"channel_mode=1", "audio_codec=1", "rate_mode=0"}, "a=rtpmap:98 L16/48000/2");
    start_bg(unit, "tshark", {"tshark", "-i", "lo", "-f", "udp portrange 5004-5021", "-a", "duration:60", "-w",
                              "/tmp/capture.pcap"});
    ASSERT_TRUE(SimUnit::wait_for([&] { return bg_output(unit, "tshark").find("Capturing on") != std::string::npos; }, 10s))
        << bg_output(unit, "tshark");
    start_bg(unit, "udpsink", {bin_path("udpsink"), "5004", "5005", "5020", "5021"});
    ASSERT_TRUE(SimUnit::wait_for([&] { return udp_port_bound(5021); }, 5s));
    ctl({"add", "127.0.0.1", "5004", "5005", "RTSP"});
    ctl({"add", "127.0.0.1", "5010", "5011"});
    ctl({"add", "127.0.0.1", "5020", "5021", "TS"});

    // Ten packets of 1460 payload bytes, then a pause long enough for the timer's report,
    // then a hundred more, then twenty frames of two such payloads.
    in_unit({"sh", "-c", "head -c 146000 /dev/urandom > /tmp/noise.raw"});
    in_unit({bin_path("pcmsend"), "--file", "/tmp/noise.raw", "--frame", "1460", "--count", "10"});
    std::this_thread::sleep_for(4500ms);
    in_unit({bin_path("pcmsend"), "--file", "/tmp/noise.raw", "--frame", "1460", "--count", "100", "--speed", "4"});
    in_unit({bin_path("pcmsend"), "--file", "/tmp/noise.raw", "--frame", "2920", "--count", "20", "--speed", "4"});
    std::this_thread::sleep_for(300ms);
    signal_bg(unit, "tshark", "INT");
    ASSERT_TRUE(SimUnit::wait_for([&] { return unit.sh("kill -0 \"$(cat /tmp/tshark.pid)\"").status != 0; }, 15s));

    RunResult fields = in_unit({"tshark", "-r", "/tmp/capture.pcap", "-d", "udp.port==5004,rtp", "-d",
                                "udp.port==5010,rtp", "-d", "udp.port==5020,rtp", "-d", "udp.port==5005,rtcp",
                                "-d", "udp.port==5011,rtcp", "-d", "udp.port==5021,rtcp", "-T", "fields",
                                "-E", "separator=|", "-e", "udp.dstport", "-e", "udp.length", "-e", "rtp.seq",
                                "-e", "rtp.timestamp", "-e", "rtcp.pt", "-e", "rtcp.timestamp.rtp", "-e",
                                "rtcp.sender.packetcount", "-e", "rtcp.sender.octetcount", "-e", "rtcp.sdes.type",
                                "-e", "rtcp.sdes.text"});
    std::map<int, std::vector<unsigned>> seqs;
    std::vector<uint32_t> stamps; // to port 5004
    std::vector<std::vector<std::string>> reports; // to port 5005
    for (const std::string& line : split(fields.out, '\n')) {
        std::vector<std::string> f = split(line, '|');
        if (f.size() < 3 || f[0].empty() || !isdigit(static_cast<unsigned char>(f[0][0])))
            continue;
        int port = std::stoi(f[0]);
        if (port == 5010) {
            // A train of packets of 1472 bytes and their consecutive numbers.
            unsigned packets = (static_cast<unsigned>(std::stoul(f[1])) - 8 + 1471) / 1472;
            for (unsigned k = 0; k < packets; ++k)
                seqs[port].push_back(static_cast<unsigned>(std::stoul(f[2])) + k);
        } else if (port == 5005) {
            f.resize(10);
            reports.push_back(f);
        }
    }
    for (const std::string& line : split(bg_output(unit, "udpsink"), '\n')) {
        std::vector<std::string> f = split(line, ' ');
        if (f.size() < 4)
            continue;
        int port = std::stoi(f[0]);
        seqs[port].push_back(static_cast<unsigned>(std::stoul(f[2])));
        if (port == 5004) {
            EXPECT_EQ(f[1], "1472") << "1460 payload bytes and the RTP header";
            stamps.push_back(static_cast<uint32_t>(std::stoul(f[3])));
        }
    }
    ASSERT_FALSE(stamps.empty());
    uint32_t first_rtp_ts = stamps[0];

    // The reachable receivers get every packet, in order.
    for (int port : {5004, 5020}) {
        ASSERT_EQ(seqs[port].size(), 150u) << port;
        for (unsigned i = 0; i < 150; ++i)
            ASSERT_EQ(seqs[port][i], i) << port;
    }
    // A frame's second payload starts where its first (365 samples) ends.
    for (size_t i = 110; i < 150; i += 2)
        EXPECT_EQ(stamps[i + 1] - stamps[i], 365u) << i;
    // The unreachable one answers with port-unreachables, which any host can forge: each costs
    // the one packet it fails, so about every other packet still goes to it (numbers go to
    // attempts only).
    const std::vector<unsigned>& dead = seqs[5010];
    EXPECT_GE(dead.size(), 40u);
    EXPECT_LE(dead.size(), 150u);
    EXPECT_TRUE(std::is_sorted(dead.begin(), dead.end()));
    ASSERT_FALSE(dead.empty());
    EXPECT_LE(dead.back(), 2 * dead.size() + 2) << "sequence numbers spent on skipped packets";
    EXPECT_NE(unit.read_file("/tmp/.print_aucast").find("[DBG] send_audio_RTP:464 send ::: Connection refused"),
              std::string::npos);

    // Sender report then source description, CNAME kelo_audio. Two reports with counts 0
    // follow the first packet; after ten packets of 1472 bytes the counts are 10 and 14720.
    ASSERT_GE(reports.size(), 3u) << fields.out;
    for (size_t i = 0; i < reports.size(); ++i) {
        const auto& r = reports[i];
        EXPECT_EQ(r[1], "60") << i << ": 52 bytes and the UDP header";
        EXPECT_EQ(r[4], "200,202") << i;
        EXPECT_EQ(r[8], "1,0") << i;
        EXPECT_EQ(r[9].substr(0, 10), "kelo_audio") << i;
    }
    // Where the feeder starts late (a sanitized daemon on a busy machine), the timer's
    // reports, counts 0, may come before the first packet: the pair that follows it is the
    // first with its time.
    size_t k = 0;
    while (k < reports.size() && reports[k][5] != std::to_string(first_rtp_ts) && reports[k][6] == "0")
        ++k;
    ASSERT_LE(k + 3, reports.size()) << fields.out;
    EXPECT_EQ(reports[k][6] + "/" + reports[k][7], "0/0");
    EXPECT_EQ(reports[k + 1][6] + "/" + reports[k + 1][7], "0/0");
    EXPECT_EQ(std::stoul(reports[k][5]), first_rtp_ts);
    EXPECT_EQ(reports[k + 1][5], reports[k][5]);
    EXPECT_EQ(reports[k + 2][6] + "/" + reports[k + 2][7], "10/14720");

    RunResult malformed = unit.sh("tshark -r /tmp/capture.pcap -d udp.port==5005,rtcp -d udp.port==5021,rtcp "
                                  "-Y 'rtcp && (_ws.malformed || rtcp.length_check.bad)' 2>/dev/null | wc -l");
    EXPECT_EQ(malformed.out, "0\n");
}
