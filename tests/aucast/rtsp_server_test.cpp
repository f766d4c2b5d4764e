// The road real users take: RTSP clients (ffmpeg, GStreamer's rtspsrc, and a raw client for
// what they never send) talk to the RTSP server stand-ins, which have aucast add and remove
// receivers through the mailbox; the platform's restarter brings the servers back after
// aucast kills them for a new format.
#include "aucast_on_unit.h"
#include "background.h"
#include "text_match.h"

#include <gtest/gtest.h>

#include <bit>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

const std::string kUrl = "rtsp://127.0.0.1:8554/audio";
const std::string kUrlM = "rtsp://127.0.0.1:8555/audio";

std::string respawn_path()
{
    std::string s = simunit_path();
    return s.substr(0, s.rfind('/')) + "/respawn";
}

// A request as a client writes it.
std::string req(const std::string& method, const std::string& url, int cseq, const std::string& headers = "")
{
    return method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + headers + "\r\n";
}

const std::string kSetup = req("SETUP", kUrl + "/trackID=0", 1, "Transport: RTP/AVP;unicast;client_port=7000-7001\r\n");
const std::string kPlay = req("PLAY", kUrl + "/", 2, "Session: $SESSION\r\n");
const std::string kTeardown = req("TEARDOWN", kUrl + "/", 3, "Session: $SESSION\r\n");

// A unit with the control application's segment, aucast, and both server programs under the
// platform's restarter.
class RtspServer : public ::testing::Test {
protected:
    SimUnit unit{::testing::UnitTest::GetInstance()->current_test_info()->name()};
    int session_timeout = 60;
    std::vector<std::string> server_args; // more options for both servers

    void ctl(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv{bin_path("unitctl")};
        argv.insert(argv.end(), args.begin(), args.end());
        RunResult r = unit.run(argv);
        ASSERT_EQ(r.status, 0) << r.out;
    }

    std::string log() const { return aucast_log(unit); }

    RunResult in_unit(const std::vector<std::string>& argv, int timeout_ms = 30000)
    {
        RunResult r = unit.run(argv, timeout_ms);
        EXPECT_EQ(r.status, 0) << r.out;
        return r;
    }

    // The raw client's conversation; its output holds each reply.
    std::string rtspreq(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv{bin_path("rtspreq")};
        argv.insert(argv.end(), args.begin(), args.end());
        return unit.run(argv, 60000).out;
    }

    std::string describe(const std::string& url = kUrl)
    {
        return rtspreq({"--port", url == kUrl ? "8554" : "8555", req("DESCRIBE", url, 1)});
    }

    void start_servers()
    {
        // The servers come from the host's build even in a cross build; the segment they
        // write keeps the byte order of the unit's processor, whose programs these tests are.
        const std::string order = std::endian::native == std::endian::big ? "big" : "little";
        for (const char* name : {"streamhost", "streamhostM"}) {
            std::vector<std::string> argv{respawn_path(), "--delay", "0.2", bin_path(name), "--order", order,
                                          "--timeout", std::to_string(session_timeout)};
            argv.insert(argv.end(), server_args.begin(), server_args.end());
            start_bg(unit, name, argv);
        }
    }

    // The latest run of both servers has had its clearing of earlier rows acknowledged.
    bool clearings_done()
    {
        for (const char* name : {"streamhost", "streamhostM"}) {
            const std::string out = bg_output(unit, name);
            size_t run = out.rfind(": serving rtsp://");
            if (run == std::string::npos || out.find("command 3 acknowledged", run) == std::string::npos)
                return false;
        }
        return true;
    }

    std::string aucast_pid()
    {
        std::string pid = unit.run({"pidof", "aucast"}).out;
        return pid.substr(0, pid.find_first_of(" \n"));
    }

    // Profile, servers, aucast; returns once both servers, killed for the first format and
    // started again, announce rtpmap.
    void start_unit(const std::vector<std::string>& profile, const std::string& rtpmap)
    {
        ctl({"create"});
        std::vector<std::string> set{"set", "mtu=1500", "delivery_mode=1", "rtcp_enable=1", "ssrc_seed=0x123456"};
        set.insert(set.end(), profile.begin(), profile.end());
        ctl(set);
        start_servers();
        unit.spawn({bin_path("aucast")}, "aucast.out");
        ASSERT_TRUE(SimUnit::wait_for([&] { return unit.read_file("/tmp/audio_auxSDPLine") == rtpmap + "\n"; }, 15s))
            << log();
        for (const std::string& url : {kUrl, kUrlM})
            ASSERT_TRUE(SimUnit::wait_for([&] { return describe(url).find(rtpmap + "\r\n") != std::string::npos; }, 10s))
                << describe(url) << bg_output(unit, "streamhost");
    }

    // The receiver rows as aucast's latest dump shows them ("address:rtp-rtcp"); a removal of
    // a receiver that is not there makes aucast log a fresh dump.
    std::vector<std::string> rows()
    {
        ctl({"del", "0.0.0.0", "1"});
        std::string text = log();
        size_t start = text.rfind("[Audio RTSP] Start\n");
        std::vector<std::string> found;
        for (const std::string& line : split(text.substr(start == std::string::npos ? 0 : start), '\n')) {
            if (TextMatch m = search_text(line, R"(\[Audio RTSP\] \d+ : (\S+) RTSP sock)"))
                found.push_back(m[1]);
        }
        return found;
    }

    // The client RTP port that the server log shows for the last SETUP from a client.
    int setup_port(const std::string& server_log)
    {
        int port = -1;
        for (const TextMatch& m : search_all(server_log, R"(SETUP from 127\.0\.0\.1, RTP (\d+))"))
            port = std::stoi(m[1]);
        return port;
    }

    std::string server_pid(const std::string& name) { return unit.run({"pidof", name}).out; }

    // Makes the sweep the capture stand-in sends and what a client decodes it to.
    std::string make_sweep(int rate, int channels, bool alaw, const std::string& seconds)
    {
        const std::string r = std::to_string(rate), ch = std::to_string(channels);
        in_unit({"sox", "-q", "-D", "-n", "-r", r, "-c", ch, "-b", "16", "-e", "signed-integer", "-L",
                 "/tmp/source.raw", "synth", seconds, "sine", "200-2000", "sine", "300-3000"});
        if (!alaw)
            return "/tmp/source.raw";
        std::string src = unit.read_file("/tmp/source.raw");
        std::string coded;
        for (size_t i = 0; i + 1 < src.size(); i += 2)
            coded.push_back(static_cast<char>((static_cast<int8_t>(src[i + 1])) + 128));
        std::ofstream(unit.host_path("/tmp/sent.alaw"), std::ios::binary) << coded;
        in_unit({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "alaw", "-ar", r, "-ac", ch, "-i", "/tmp/sent.alaw",
                 "-f", "s16le", "-y", "/tmp/sent.raw"});
        return "/tmp/sent.raw";
    }

    void send_sweep(int rate, int channels, bool alaw)
    {
        std::vector<std::string> send{bin_path("pcmsend"), "--file", "/tmp/source.raw", "--rate", std::to_string(rate),
                                      "--channels", std::to_string(channels)};
        if (alaw)
            send.insert(send.end(), {"--layout", "u8", "--frame", "160"});
        else
            send.insert(send.end(), {"--frame", "1920"});
        in_unit(send);
    }

    std::vector<std::string> ffmpeg_client(const std::string& url, const std::string& seconds, const std::string& out)
    {
        return {"ffmpeg", "-nostdin", "-loglevel", "warning", "-rtsp_transport", "udp", "-i", url, "-t", seconds,
                "-f", "s16le", "-c:a", "pcm_s16le", "-flush_packets", "1", "-y", out};
    }

    void expect_same(const std::string& sent, const std::string& received, int byte_rate, long want)
    {
        RunResult cmp = unit.run({bin_path("pcmcompare"), sent, received, std::to_string(byte_rate)});
        EXPECT_EQ(cmp.status, 0) << received << ": " << cmp.out;
        EXPECT_GE(file_size(unit.host_path(received)), want) << received << ": " << cmp.out;
    }
};

struct PlaybackCase {
    const char* name;
    std::vector<std::string> profile;
    std::string rtpmap;
    int rate;
    int channels;
    bool alaw;
    std::vector<std::string> depay; // GStreamer's depayloader and decoder
};

class Playback : public RtspServer, public ::testing::WithParamInterface<PlaybackCase> {};

} // namespace

// Two real clients at once, ffmpeg through streamhost and rtspsrc through streamhostM: each
// plays ten seconds of a sweep back sample-identical, each on its own SSRC with its own
// sequence numbers, and a TEARDOWN takes away exactly its own row.
TEST_P(Playback, TwoClientsRecordTenSecondsSampleIdentical)
{
    const PlaybackCase& c = GetParam();
    start_unit(c.profile, c.rtpmap);
    // Eleven seconds go out; ffmpeg stops after ten and a half (counted from its own start)
    // while the stream still runs, so that its TEARDOWN is sent on the way out, not given up
    // on an idle connection.
    const std::string sent = make_sweep(c.rate, c.channels, c.alaw, "11");
    const int byte_rate = c.rate * c.channels * 2;

    start_bg(unit, "tshark", {"tshark", "-i", "lo", "-f", "udp and not port 18005", "-w", "/tmp/capture.pcap"});
    ASSERT_TRUE(SimUnit::wait_for([&] { return bg_output(unit, "tshark").find("Capturing on") != std::string::npos; }, 10s))
        << bg_output(unit, "tshark");
    start_bg(unit, "ffmpeg", ffmpeg_client(kUrl, "10.5", "/tmp/ffmpeg.raw"));
    std::vector<std::string> gst{"gst-launch-1.0", "-e", "rtspsrc", "location=" + kUrlM, "protocols=udp", "!"};
    gst.insert(gst.end(), c.depay.begin(), c.depay.end());
    gst.insert(gst.end(), {"!", "audioconvert", "!", "audio/x-raw,format=S16LE", "!", "filesink", "location=/tmp/gst.raw"});
    start_bg(unit, "gst", gst);
    ASSERT_TRUE(SimUnit::wait_for([&] { return rows().size() == 2; }, 15s))
        << log() << bg_output(unit, "ffmpeg") << bg_output(unit, "gst") << bg_output(unit, "streamhost");
    const int ff_port = setup_port(bg_output(unit, "streamhost")), gst_port = setup_port(bg_output(unit, "streamhostM"));
    ASSERT_GT(ff_port, 0);
    ASSERT_GT(gst_port, 0);

    send_sweep(c.rate, c.channels, c.alaw);
    ASSERT_TRUE(SimUnit::wait_for([&] { return !bg_running(unit, "ffmpeg"); }, 5s)) << bg_output(unit, "ffmpeg");
    // ffmpeg's TEARDOWN removed its row and left the other.
    std::vector<std::string> left = rows();
    const std::string gst_row = "127.0.0.1:" + std::to_string(gst_port) + "-" + std::to_string(gst_port + 1);
    EXPECT_EQ(left, std::vector<std::string>{gst_row}) << log();
    EXPECT_NE(bg_output(unit, "streamhost").find(": TEARDOWN -> 200"), std::string::npos) << bg_output(unit, "streamhost");

    signal_bg(unit, "gst", "INT");
    ASSERT_TRUE(SimUnit::wait_for([&] { return !bg_running(unit, "gst"); }, 10s)) << bg_output(unit, "gst");
    EXPECT_TRUE(rows().empty()) << log();
    signal_bg(unit, "tshark", "INT");
    ASSERT_TRUE(SimUnit::wait_for([&] { return !bg_running(unit, "tshark"); }, 15s));

    const long want = static_cast<long>(byte_rate) * 10;
    expect_same(sent, "/tmp/ffmpeg.raw", byte_rate, want);
    expect_same(sent, "/tmp/gst.raw", byte_rate, want);

    // Each client's stream: one SSRC of its own and sequence numbers counting up from zero.
    // Where the kernel segments UDP, the capture on loopback sees a frame's packets to a
    // client as one datagram before it is cut: packets of 1472 bytes (mtu 1500) and the rest.
    RunResult fields = in_unit({"tshark", "-r", "/tmp/capture.pcap", "-d", "udp.port==" + std::to_string(ff_port) + ",rtp",
                                "-d", "udp.port==" + std::to_string(gst_port) + ",rtp", "-Y", "rtp", "-T", "fields",
                                "-E", "separator=|", "-e", "udp.dstport", "-e", "rtp.ssrc", "-e", "rtp.seq",
                                "-e", "udp.length"});
    // ffmpeg closes its port once its 10.5 s are recorded, before its TEARDOWN is served: a
    // send refused then (port unreachable) costs a packet that had nowhere to go. Its
    // numbering is checked over the audio it recorded; GStreamer's over all it was sent.
    std::map<int, std::set<std::string>> ssrcs;
    std::map<int, std::vector<unsigned>> seqs;
    // The wire carries A-law as one byte a sample, the recording 16 bits.
    const long ff_recorded = c.alaw ? want / 2 : want;
    long ff_checked = 0, ff_audio = 0;
    for (const std::string& line : split(fields.out, '\n')) {
        std::vector<std::string> f = split(line, '|');
        if (f.size() != 4 || f[0].empty() || !isdigit(static_cast<unsigned char>(f[0][0])) || f[2].empty() ||
            f[3].empty())
            continue;
        const int port = std::stoi(f[0]);
        ssrcs[port].insert(f[1]);
        const long length = std::stol(f[3]);
        const unsigned packets = static_cast<unsigned>((length - 8 + 1471) / 1472);
        for (unsigned k = 0; k < packets; ++k)
            seqs[port].push_back(static_cast<unsigned>(std::stoul(f[2])) + k);
        if (port == ff_port && ff_audio < ff_recorded) {
            ff_audio += length - 8 - 12L * packets;
            ff_checked = static_cast<long>(seqs[port].size());
        }
    }
    ASSERT_EQ(ssrcs[ff_port].size(), 1u) << fields.out.substr(0, 2000);
    ASSERT_EQ(ssrcs[gst_port].size(), 1u);
    EXPECT_NE(*ssrcs[ff_port].begin(), *ssrcs[gst_port].begin());
    ASSERT_GE(ff_audio, ff_recorded);
    for (int port : {ff_port, gst_port}) {
        ASSERT_GT(seqs[port].size(), 100u) << port;
        const size_t checked = port == ff_port ? static_cast<size_t>(ff_checked) : seqs[port].size();
        for (size_t i = 0; i < checked; ++i)
            ASSERT_EQ(seqs[port][i], i) << port;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, Playback,
    ::testing::Values(PlaybackCase{"L16Stereo48k", {"channel_mode=1", "audio_codec=1", "rate_mode=0"},
                                   "a=rtpmap:98 L16/48000/2", 48000, 2, false, {"rtpL16depay"}},
                      PlaybackCase{"PcmaMono8k", {"channel_mode=2", "audio_codec=2", "rate_mode=2"},
                                   "a=rtpmap:98 PCMA/8000/1", 8000, 1, true, {"rtppcmadepay", "!", "alawdec"}}),
    [](const ::testing::TestParamInfo<PlaybackCase>& p) { return std::string(p.param.name); });

// A FIFO that another user put at the SDP line's name holds no server up: it listens, says
// why it has nothing to announce, and answers DESCRIBE with 404 instead of hanging.
TEST_F(RtspServer, AFifoAtTheSdpLineHoldsNoServerUp)
{
    RunResult planted = unit.sh(as_user_sh(UNIT_OTHER_UID) + "mkfifo /tmp/audio_auxSDPLine");
    ASSERT_EQ(planted.status, 0) << planted.out;
    start_bg(unit, "streamhost", {bin_path("streamhost")});
    ASSERT_TRUE(SimUnit::wait_for(
        [&] { return bg_output(unit, "streamhost").find(": serving rtsp://") != std::string::npos; }, 10s))
        << bg_output(unit, "streamhost");
    EXPECT_NE(bg_output(unit, "streamhost")
                  .find("/tmp/audio_auxSDPLine is no regular file: nothing to announce until the next start\n"),
              std::string::npos)
        << bg_output(unit, "streamhost");
    const std::string answer = describe();
    EXPECT_NE(answer.find("RTSP/1.0 404"), std::string::npos) << answer;
}

// The board loses its signal and comes back under another profile: each time the SDP line
// changes, aucast kills both servers, the restarter starts them again, they clear the rows of
// their earlier clients and announce the new format, and a client that comes back records it.
TEST_F(RtspServer, FormatChangeRestartsTheServersWithTheNewFormat)
{
    unit.write_reg16(0x28, 0x0003);
    start_unit({"audio_source_select=256", "channel_mode=1", "audio_codec=1", "rate_mode=0"}, "a=rtpmap:98 L16/48000/2");
    std::string first = describe();
    EXPECT_NE(first.find("m=audio 0 RTP/AVP 98\r\na=rtpmap:98 L16/48000/2\r\n"), std::string::npos) << first;
    start_bg(unit, "ffmpeg", ffmpeg_client(kUrl, "60", "/tmp/old.raw"));
    ASSERT_TRUE(SimUnit::wait_for([&] { return rows().size() == 1; }, 15s)) << log() << bg_output(unit, "ffmpeg");
    const std::string pids = server_pid("streamhost");

    // No usable source: the line goes, the servers are restarted and announce nothing.
    unit.write_reg16(0x28, 0x0001);
    for (int i = 0; i < 3; ++i)
        ctl({"check"});
    ASSERT_TRUE(SimUnit::wait_for([&] { return access(unit.host_path("/tmp/audio_auxSDPLine").c_str(), F_OK) != 0; },
                                  5s));
    ASSERT_TRUE(SimUnit::wait_for([&] { return describe().find("RTSP/1.0 404") != std::string::npos; }, 10s))
        << describe() << bg_output(unit, "streamhost");
    EXPECT_NE(server_pid("streamhost"), pids);
    EXPECT_NE(log().find("streamhost task [" + pids.substr(0, pids.size() - 1) + "] killed"), std::string::npos) << log();
    // The restarted servers cleared the row of the client of the earlier run.
    ASSERT_TRUE(SimUnit::wait_for([&] { return rows().empty(); }, 5s)) << log();
    signal_bg(unit, "ffmpeg", "KILL");

    // The signal comes back under a PCMA mono 8 kHz profile.
    ctl({"set", "channel_mode=2", "audio_codec=2", "rate_mode=2"});
    unit.write_reg16(0x28, 0x0003);
    for (int i = 0; i < 3; ++i)
        ctl({"check"});
    ASSERT_TRUE(SimUnit::wait_for([&] { return unit.read_file("/tmp/audio_auxSDPLine") == "a=rtpmap:98 PCMA/8000/1\n"; },
                                  5s)) << log();
    for (const std::string& url : {kUrl, kUrlM})
        ASSERT_TRUE(SimUnit::wait_for([&] { return describe(url).find("a=rtpmap:98 PCMA/8000/1\r\n") != std::string::npos; },
                                      10s)) << describe(url);

    const std::string sent = make_sweep(8000, 1, true, "6");
    start_bg(unit, "ffmpeg2", ffmpeg_client(kUrl, "5.5", "/tmp/new.raw"));
    ASSERT_TRUE(SimUnit::wait_for([&] { return rows().size() == 1; }, 15s)) << log() << bg_output(unit, "ffmpeg2");
    send_sweep(8000, 1, true);
    ASSERT_TRUE(SimUnit::wait_for([&] { return !bg_running(unit, "ffmpeg2"); }, 5s)) << bg_output(unit, "ffmpeg2");
    expect_same(sent, "/tmp/new.raw", 16000, 16000 * 5);
}

namespace {

struct BadInput {
    const char* name;
    std::string request;
    std::vector<std::string> answers; // any of these; CLOSED: the server closed the connection
};

std::vector<BadInput> bad_inputs()
{
    const std::string big(64 * 1024, 'a');
    std::string many;
    for (int i = 0; i < 4096; ++i)
        many += "X-H" + std::to_string(i) + ": 0123456789\r\n";
    return {
        {"garbage line", "HELLO\r\n\r\n", {"RTSP/1.0 400", "CLOSED"}},
        {"binary", std::string(1024, '\x01') + "\r\n\r\n", {"RTSP/1.0 400", "CLOSED"}},
        {"no CSeq", "OPTIONS * RTSP/1.0\r\n\r\n", {"RTSP/1.0 400"}},
        {"CSeq not a number", "OPTIONS * RTSP/1.0\r\nCSeq: 1;x\r\n\r\n", {"RTSP/1.0 400"}},
        {"unknown method", req("FROB", kUrl, 1), {"RTSP/1.0 501"}},
        {"method not offered", req("RECORD", kUrl, 1), {"RTSP/1.0 405"}},
        {"version 2.0", "OPTIONS * RTSP/2.0\r\nCSeq: 1\r\n\r\n", {"RTSP/1.0 505", "RTSP/1.0 400", "CLOSED"}},
        {"other path", req("DESCRIBE", "rtsp://127.0.0.1:8554/video", 1), {"RTSP/1.0 404"}},
        {"PLAY without a session", req("PLAY", kUrl, 1), {"RTSP/1.0 454"}},
        {"PLAY of an unknown session", req("PLAY", kUrl, 1, "Session: 0123456789abcdef\r\n"), {"RTSP/1.0 454"}},
        {"TEARDOWN of an unknown session", req("TEARDOWN", kUrl, 1, "Session: nosuch\r\n"), {"RTSP/1.0 454"}},
        {"SETUP into an unknown session",
         req("SETUP", kUrl, 1, "Session: nosuch\r\nTransport: RTP/AVP;unicast;client_port=7000-7001\r\n"),
         {"RTSP/1.0 454"}},
        {"interleaved over TCP", req("SETUP", kUrl, 1, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"),
         {"RTSP/1.0 461"}},
        {"multicast", req("SETUP", kUrl, 1, "Transport: RTP/AVP;multicast;port=7000-7001\r\n"), {"RTSP/1.0 461"}},
        {"no client ports", req("SETUP", kUrl, 1, "Transport: RTP/AVP;unicast\r\n"), {"RTSP/1.0 461"}},
        {"no transport", req("SETUP", kUrl, 1), {"RTSP/1.0 461"}},
        {"secure profile", req("SETUP", kUrl, 1, "Transport: RTP/SAVP;unicast;client_port=7000-7001\r\n"),
         {"RTSP/1.0 461"}},
        {"stream to another host",
         req("SETUP", kUrl, 1, "Transport: RTP/AVP;unicast;destination=127.0.0.9;client_port=7000-7001\r\n"),
         {"RTSP/1.0 403"}},
        {"required option", req("OPTIONS", kUrl, 1, "Require: funky-feature\r\n"), {"RTSP/1.0 551"}},
        {"header of 64 KiB", req("OPTIONS", kUrl, 1, "X-Big: " + big + "\r\n"), {"RTSP/1.0 200", "RTSP/1.0 400", "CLOSED"}},
        {"64 KiB of headers", req("OPTIONS", kUrl, 1, many), {"RTSP/1.0 200", "RTSP/1.0 400", "CLOSED"}},
        {"huge body announced", req("OPTIONS", kUrl, 1, "Content-Length: 4000000000\r\n"),
         {"RTSP/1.0 400", "RTSP/1.0 413", "CLOSED"}},
        {"HTTP", "GET /audio HTTP/1.1\r\nHost: x\r\n\r\n", {"RTSP/1.0 400", "HTTP/1.1 400", "CLOSED"}},
    };
}

} // namespace

// Requests no real client sends: each gets its status or a closed connection, the server
// lives on, and neither a receiver row nor a descriptor is left behind.
TEST_F(RtspServer, BadInputIsAnsweredAndLeavesNothingBehind)
{
    start_unit({"channel_mode=1", "audio_codec=1", "rate_mode=0"}, "a=rtpmap:98 L16/48000/2");
    const std::string pid = server_pid("streamhost");
    auto fds = [&] { return unit.sh("ls /proc/" + pid.substr(0, pid.size() - 1) + "/fd | wc -l").out; };
    // The library may open a descriptor or two on first use; count after one conversation.
    rtspreq({req("OPTIONS", "*", 1), req("DESCRIBE", kUrl, 2)});
    const std::string fds_before = fds();

    for (const BadInput& b : bad_inputs()) {
        std::string out = rtspreq({b.request});
        bool ok = false;
        for (const std::string& a : b.answers)
            ok = ok || out.rfind(a, 0) == 0 || (a == "CLOSED" && out.find("CLOSED") != std::string::npos);
        EXPECT_TRUE(ok) << b.name << ":\n" << out.substr(0, 500);
    }
    ASSERT_EQ(server_pid("streamhost"), pid) << "the server died\n" << bg_output(unit, "streamhost");
    // A reply carries the CSeq it answers and nothing of the request beyond it.
    std::string out = rtspreq({req("OPTIONS", kUrl, 41)});
    EXPECT_NE(out.find("CSeq: 41\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Public: OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, GET_PARAMETER, TEARDOWN\r\n"), std::string::npos);

    // A thousand connections opened and dropped, some in the middle of a request, some
    // before the reply; then a session set up but never played.
    rtspreq({"--repeat", "600", "--drop", ""});
    rtspreq({"--repeat", "200", "--drop", "OPTIONS rtsp://127.0.0.1:8554/au"});
    rtspreq({"--repeat", "200", "--drop", req("OPTIONS", kUrl, 1)});
    out = rtspreq({kSetup});
    EXPECT_NE(out.find("RTSP/1.0 200"), std::string::npos) << out;
    EXPECT_EQ(server_pid("streamhost"), pid) << bg_output(unit, "streamhost");
    EXPECT_TRUE(SimUnit::wait_for([&] { return fds() == fds_before; }, 3s)) << fds() << " against " << fds_before;
    EXPECT_TRUE(rows().empty()) << log();
    // The server still serves a real client's first steps.
    EXPECT_NE(describe().find("a=rtpmap:98 L16/48000/2\r\n"), std::string::npos);
}

// A TEARDOWN sent by a client that closes at once still removes the receiver; a client that
// vanishes without one is removed once its session times out, not when its connection ends.
TEST_F(RtspServer, SessionsEndByTeardownOrTimeOut)
{
    session_timeout = 4;
    start_unit({"channel_mode=1", "audio_codec=1", "rate_mode=0"}, "a=rtpmap:98 L16/48000/2");

    std::string out = rtspreq({"--drop", kSetup, kPlay, kTeardown});
    EXPECT_NE(out.find("RTSP/1.0 200"), std::string::npos) << out;
    EXPECT_TRUE(SimUnit::wait_for([&] { return log().find("del_decoder(n-0) 127.0.0.1:7000\n") != std::string::npos; }, 3s))
        << log() << bg_output(unit, "streamhost");
    EXPECT_TRUE(rows().empty()) << log();

    // Played, then gone without a word.
    out = rtspreq({kSetup, kPlay});
    ASSERT_NE(out.find("Session: "), std::string::npos) << out;
    auto gone = std::chrono::steady_clock::now();
    auto since = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - gone).count();
    };
    EXPECT_NE(out.find(";timeout=4\r\n"), std::string::npos) << out;
    // Under the emulator a look at the rows takes long: it counts only when it ended in time.
    std::vector<std::string> still = rows();
    if (since() < 3500) {
        EXPECT_EQ(still, std::vector<std::string>{"127.0.0.1:7000-7001"}) << "removed before the time-out\n" << log();
    }
    ASSERT_TRUE(SimUnit::wait_for([&] { return rows().empty(); }, 10s)) << log();
    EXPECT_GE(since(), 3000);
    EXPECT_NE(bg_output(unit, "streamhost").find("ended (timed out)"), std::string::npos) << bg_output(unit, "streamhost");
}

// One host's idle connections keep no one else out: beyond its share they are refused, the
// rest are closed after the idle time-out, while a connection whose session plays stays.
// Nor does a user who holds a lock file in /tmp keep a client from playing.
TEST_F(RtspServer, IdleConnectionsKeepNoOneOut)
{
    server_args = {"--idle-timeout", "3"};
    start_unit({"channel_mode=1", "audio_codec=1", "rate_mode=0"}, "a=rtpmap:98 L16/48000/2");
    const std::string rtspreq_bin = bin_path("rtspreq");
    start_bg(unit, "idle", {rtspreq_bin, "--from", "127.0.0.2", "--wait", "20000", "--hold", "64"});
    ASSERT_TRUE(SimUnit::wait_for([&] { return bg_output(unit, "idle").find("HELD 64\n") != std::string::npos; }, 10s))
        << bg_output(unit, "idle");
    std::vector<std::string> squatter = as_user(UNIT_OTHER_UID);
    squatter.insert(squatter.end(), {"flock", "/tmp/.cmd_mailbox.lock", "sleep", "30"});
    start_bg(unit, "squatter", squatter);
    // Set up only, then quiet past the time-out: closed. Played, then quiet: kept.
    start_bg(unit, "unplayed", {rtspreq_bin, "--gap", "5000", kSetup, req("OPTIONS", "*", 2)});
    start_bg(unit, "played", {rtspreq_bin, "--gap", "5000",
                              req("SETUP", kUrl + "/trackID=0", 1, "Transport: RTP/AVP;unicast;client_port=7002-7003\r\n"),
                              kPlay, kTeardown});

    std::string out = rtspreq({"--timing", req("OPTIONS", "*", 1)});
    EXPECT_NE(out.find("SENT OPTIONS\nRTSP/1.0 200 OK\r\n"), std::string::npos) << out << bg_output(unit, "streamhost");
    TextMatch took = search_text(out, R"(TIME (\d+))");
    ASSERT_TRUE(took) << out;
    EXPECT_LT(std::stoi(took[1]), 1000) << out;

    ASSERT_TRUE(SimUnit::wait_for([&] { return bg_output(unit, "idle").find("CLOSED") != std::string::npos; }, 25s))
        << bg_output(unit, "idle");
    const std::string idle = bg_output(unit, "idle");
    TextMatch closed = search_text(idle, R"(CLOSED (\d+) OF 64, THE LAST AFTER (\d+) MS)");
    ASSERT_TRUE(closed) << idle;
    EXPECT_EQ(closed[1], "64") << idle;
    // The last ones were held until the time-out (3 s, looked at every second), not refused.
    EXPECT_GE(std::stoi(closed[2]), 2500) << idle;
    EXPECT_LE(std::stoi(closed[2]), 8000) << idle;
    EXPECT_NE(bg_output(unit, "streamhost").find("127.0.0.2: connection closed: no complete request for 3 s"),
              std::string::npos)
        << bg_output(unit, "streamhost");

    ASSERT_TRUE(SimUnit::wait_for([&] { return !bg_running(unit, "unplayed") && !bg_running(unit, "played"); }, 20s));
    const std::string unplayed = bg_output(unit, "unplayed"), played = bg_output(unit, "played");
    EXPECT_NE(unplayed.find("CLOSED"), std::string::npos) << unplayed;
    EXPECT_EQ(unplayed.find("CSeq: 2\r\n"), std::string::npos) << unplayed;
    EXPECT_NE(played.find("Range: npt=now-\r\nCSeq: 2\r\n"), std::string::npos)
        << played << bg_output(unit, "streamhost");
    EXPECT_NE(played.find("RTSP/1.0 200 OK\r\nCSeq: 3\r\n"), std::string::npos) << played << bg_output(unit, "streamhost");
    signal_bg(unit, "squatter", "KILL");
    EXPECT_TRUE(rows().empty()) << log();
}

// One address holds at most its share of the server's sessions: beyond it a SETUP is told
// 453, while another address still gets one.
TEST_F(RtspServer, OneAddressHoldsOnlyItsShareOfSessions)
{
    server_args = {"--peer-sessions", "2"};
    start_unit({"channel_mode=1", "audio_codec=1", "rate_mode=0"}, "a=rtpmap:98 L16/48000/2");
    auto setup = [](int port) {
        return req("SETUP", kUrl + "/trackID=0", 1,
                   "Transport: RTP/AVP;unicast;client_port=" + std::to_string(port) + "-" + std::to_string(port + 1) +
                       "\r\n");
    };
    // Set up only: the sessions stay until they time out, whatever becomes of the connection.
    std::string one = rtspreq({"--from", "127.0.0.2", setup(7000), setup(7002), setup(7004)});
    std::vector<std::string> statuses;
    for (const std::string& line : split(one, '\n'))
        if (line.rfind("RTSP/1.0 ", 0) == 0)
            statuses.push_back(line.substr(0, 12));
    EXPECT_EQ(statuses, (std::vector<std::string>{"RTSP/1.0 200", "RTSP/1.0 200", "RTSP/1.0 453"}))
        << one << bg_output(unit, "streamhost");
    std::string other = rtspreq({"--from", "127.0.0.3", setup(7000)});
    EXPECT_EQ(other.rfind("RTSP/1.0 200", 0), 0u) << other << bg_output(unit, "streamhost");
}

// While aucast takes nothing from the mailbox, a PLAY waits for its acknowledgement without
// holding up anyone else, and is told 503 after the time-out. Its add stays posted (aucast
// may have read it already), and its removal follows once aucast goes on: no row is left.
TEST_F(RtspServer, PlayWaitingForTheDaemonHoldsNoOneUp)
{
    // Long enough that the other client surely comes while the PLAY waits, even under load.
    server_args = {"--ack-timeout", "5000"};
    start_unit({"channel_mode=1", "audio_codec=1", "rate_mode=0"}, "a=rtpmap:98 L16/48000/2");
    ASSERT_TRUE(SimUnit::wait_for([&] { return clearings_done(); }, 10s))
        << bg_output(unit, "streamhost") << bg_output(unit, "streamhostM");
    const std::string pid = aucast_pid();
    ASSERT_FALSE(pid.empty());
    unit.sh("kill -STOP " + pid);

    start_bg(unit, "player", {bin_path("rtspreq"), "--timing", "--wait", "8000", kSetup, kPlay});
    ASSERT_TRUE(SimUnit::wait_for([&] { return bg_output(unit, "player").find("SENT PLAY") != std::string::npos; }, 5s))
        << bg_output(unit, "player");
    std::this_thread::sleep_for(100ms);
    std::string out = rtspreq({"--timing", req("OPTIONS", "*", 1)});
    EXPECT_NE(out.find("SENT OPTIONS\nRTSP/1.0 200 OK\r\n"), std::string::npos) << out;
    TextMatch took = search_text(out, R"(TIME (\d+))");
    ASSERT_TRUE(took) << out;
    EXPECT_LT(std::stoi(took[1]), 200) << out;

    ASSERT_TRUE(SimUnit::wait_for([&] { return !bg_running(unit, "player"); }, 15s)) << bg_output(unit, "player");
    const std::string player = bg_output(unit, "player"), server = bg_output(unit, "streamhost");
    EXPECT_NE(player.find("RTSP/1.0 503 Service Unavailable\r\nCSeq: 2\r\n"), std::string::npos) << player;
    EXPECT_LT(server.find("OPTIONS -> 200"), server.find("PLAY -> 503")) << "not answered while the PLAY waited\n"
                                                                          << server;

    unit.sh("kill -CONT " + pid);
    ASSERT_TRUE(SimUnit::wait_for([&] { return log().find("del_decoder(n-0) 127.0.0.1:7000\n") != std::string::npos; },
                                  10s))
        << log() << bg_output(unit, "streamhost");
    const std::string text = log();
    EXPECT_LT(text.find("add_decoder(i-0, n-1) 127.0.0.1:7000\n"), text.find("del_decoder(n-0) 127.0.0.1:7000\n"))
        << text;
    EXPECT_TRUE(rows().empty()) << log();
}

// A hundred sessions on both servers while aucast acknowledges in fits (stopped most of the
// time, so that many PLAYs are given up on with their add posted): torn down at once, or
// dropped with the PLAY unanswered and left to time out. Once the mailbox is quiet, no row
// is left in aucast's table.
TEST_F(RtspServer, HundredSessionsLeaveNoRowWhileTheDaemonIsSlow)
{
    session_timeout = 2;
    server_args = {"--ack-timeout", "600", "--peer-sessions", "32"};
    start_unit({"channel_mode=1", "audio_codec=1", "rate_mode=0"}, "a=rtpmap:98 L16/48000/2");
    ASSERT_TRUE(SimUnit::wait_for([&] { return clearings_done(); }, 10s));
    const std::string pid = aucast_pid();
    ASSERT_FALSE(pid.empty());
    start_bg(unit, "fits", {"/bin/sh", "-c",
                            "while kill -STOP " + pid + "; do sleep 0.6; kill -CONT " + pid + "; sleep 0.3; done"});

    // Each client does ten sessions, one after another, on ports of its own (1D000 to 1D991).
    struct Client {
        const char* port;
        char digit; // of the client ports
        bool drop;  // after the PLAY is sent, unanswered
    };
    const Client clients[] = {{"8554", '0', false}, {"8555", '1', false}, {"8554", '2', false},
                              {"8555", '3', false}, {"8554", '4', false}, {"8555", '5', false},
                              {"8554", '6', false}, {"8555", '7', false}, {"8554", '8', true},
                              {"8555", '9', true}};
    int k = 0;
    for (const Client& c : clients) {
        const std::string url = std::string("rtsp://127.0.0.1:") + c.port + "/audio";
        const std::string ports = std::string("1") + c.digit + "$REPEAT0-1" + c.digit + "$REPEAT1";
        std::vector<std::string> argv{bin_path("rtspreq"), "--port", c.port, "--repeat", "10"};
        // Torn down after a little play, so that removals fall into aucast's pauses too.
        if (c.drop)
            argv.push_back("--drop");
        else
            argv.insert(argv.end(), {"--gap", "400"});
        argv.push_back(req("SETUP", url + "/trackID=0", 1, "Transport: RTP/AVP;unicast;client_port=" + ports + "\r\n"));
        argv.push_back(req("PLAY", url + "/", 2, "Session: $SESSION\r\n"));
        if (!c.drop)
            argv.push_back(req("TEARDOWN", url + "/", 3, "Session: $SESSION\r\n"));
        start_bg(unit, "client" + std::to_string(k++), argv);
    }
    for (int i = 0; i < k; ++i)
        ASSERT_TRUE(SimUnit::wait_for([&] { return !bg_running(unit, "client" + std::to_string(i)); }, 60s)) << i;
    signal_bg(unit, "fits", "KILL");
    unit.sh("kill -CONT " + pid);

    const std::string both = bg_output(unit, "streamhost") + bg_output(unit, "streamhostM");
    EXPECT_EQ(count_of(both, ": SETUP from 127.0.0.1"), 100u) << both;
    EXPECT_NE(both.find("PLAY -> 503"), std::string::npos) << "no PLAY was given up on\n" << both;
    // The mailbox is quiet once neither server has acknowledged anything for a few seconds.
    auto acks = [&] { return count_of(bg_output(unit, "streamhost") + bg_output(unit, "streamhostM"), " acknowledged in "); };
    size_t seen = acks();
    for (int quiet = 0; quiet < 30; ++quiet) {
        std::this_thread::sleep_for(3s);
        size_t now = acks();
        if (now == seen)
            break;
        seen = now;
    }
    EXPECT_TRUE(rows().empty()) << log() << bg_output(unit, "streamhost");
}
