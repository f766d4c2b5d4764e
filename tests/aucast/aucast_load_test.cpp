// aucast under load and faults on a simulated unit: a flood of the intake, receiver churn
// through the command slot, receivers that never read or cannot be reached, and the log under a
// burst of faults. The test's own sockets and its view of the segment are made inside the
// unit's namespaces, so that traffic and commands need no process start each. Every test
// prints its figures: counts, the daemon's descriptors and resident memory before and after.
#include "aucast_on_unit.h"
#include "dbg.h"
#include "segment_post.h"
#include "shared_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <random>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/shm.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr uint16_t kIntakePort = 18005;
// 10 ms of 16-bit stereo at 48 kHz: one frame of the capture process, 100 a second.
constexpr int kFrameBytes = 1920;
constexpr int kFramesPerSecond = 100;
// The logger moves its file aside past 8192 bytes, so a file can hold that much, then one
// more message (cut at 4094 characters) and the time stamp in front of it.
constexpr long kLogBound = 8192 + 4094 + 32;

uint32_t test_seed()
{
    const char* env = getenv("AUCAST_LOAD_SEED");
    uint32_t seed = env ? static_cast<uint32_t>(strtoul(env, nullptr, 0)) : std::random_device{}();
    printf("[seed] AUCAST_LOAD_SEED=%u replays this run\n", seed);
    fflush(stdout);
    return seed;
}

// Runs fn on this thread inside one namespace of the unit (net or ipc). What fn opens there
// (sockets, segment attachments) stays usable once the thread is back in its own.
void in_unit_ns(const SimUnit& unit, const char* kind, int nstype, const std::function<void()>& fn)
{
    std::ifstream in(unit.dir() + "/holder.pid");
    std::string holder;
    in >> holder;
    std::string own_path = std::string("/proc/thread-self/ns/") + kind;
    std::string unit_path = "/proc/" + std::to_string(atoi(holder.c_str())) + "/ns/" + kind;
    int own = open(own_path.c_str(), O_RDONLY | O_CLOEXEC);
    int target = open(unit_path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(own, 0) << own_path << ": " << strerror(errno);
    ASSERT_GE(target, 0) << unit_path << ": " << strerror(errno);
    ASSERT_EQ(setns(target, nstype), 0) << "entering the unit's " << kind << " namespace: " << strerror(errno);
    fn();
    int back = setns(own, nstype);
    close(own);
    close(target);
    ASSERT_EQ(back, 0) << strerror(errno);
}

// A UDP socket on the unit's loopback, bound to port when it is not 0.
int unit_socket(const SimUnit& unit, uint16_t port, int rcvbuf)
{
    int s = -1;
    in_unit_ns(unit, "net", CLONE_NEWNET, [&] { s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    if (s < 0)
        return -1;
    // The forced size ignores the host's limit: good receivers must hold a whole burst.
    if (rcvbuf > 0 && setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0)
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (port != 0) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(s);
            return -1;
        }
    }
    return s;
}

void send_to(int s, uint16_t port, const void* data, size_t len)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(s, data, len, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// What the daemon holds, read in its /proc directory inside the unit; how it ended when it
// is gone.
struct DaemonFigures {
    bool alive = false;
    int fds = -1;
    long rss_kib = -1;
    std::string end;
};

DaemonFigures daemon_figures(SimUnit& unit)
{
    // By the daemon's own id: by name, a child it has just forked to look for the RTSP
    // servers would be listed too until that child execs, and the figures would be lost.
    // The fewest descriptors of three looks 50 ms apart: a look may catch the log or the
    // status file open for a moment; a leaked descriptor stays in all three.
    std::string pid = std::to_string(aucast_pid(unit));
    RunResult r = unit.sh("p=" + pid + "; [ $p -gt 0 ] && [ -d /proc/$p ] || exit 1; n=; "
                          "for i in 1 2 3; do c=$(ls /proc/$p/fd | wc -l); "
                          "[ -z \"$n\" ] || [ $c -lt $n ] && n=$c; sleep 0.05; done; "
                          "echo $n $(awk '/^VmRSS/ {print $2}' /proc/$p/status)");
    DaemonFigures f;
    if (r.status == 0 && sscanf(r.out.c_str(), "%d %ld", &f.fds, &f.rss_kib) == 2)
        f.alive = true;
    else
        SimUnit::wait_for([&] { return !(f.end = aucast_end(unit)).empty(); }, 2s);
    if (!f.alive && f.end.empty())
        f.end = "no end recorded; the look at its figures said: " + r.out;
    return f;
}

void print_figures(const char* what, const DaemonFigures& before, const DaemonFigures& after)
{
    printf("[figures] %s: descriptors %d -> %d, RSS %ld KiB -> %ld KiB, alive %s\n", what, before.fds, after.fds,
           before.rss_kib, after.rss_kib, after.alive ? "yes" : ("NO, " + after.end).c_str());
    fflush(stdout);
}

// The control application's side of the segment's command slot, attached from here.
// A wake-up datagram after each command lets the loop's select return at once instead of
// after its 100 ms time-out; it must only be used while frames are dropped unheard.
class CommandSlot {
public:
    CommandSlot(SimUnit& unit, bool wake) : wake_(wake)
    {
        char why[160] = "";
        in_unit_ns(unit, "ipc", CLONE_NEWIPC, [&] { cfg_ = segment_attach(why, sizeof why); });
        if (!cfg_)
            ADD_FAILURE() << why;
        if (wake_)
            wake_sock_ = unit_socket(unit, 0, 0);
    }
    ~CommandSlot()
    {
        if (cfg_)
            shmdt(cfg_);
        if (wake_sock_ >= 0)
            close(wake_sock_);
    }

    // addr: the 16 bytes of the command's address field as they are written (no terminator
    // is added). True when the service acknowledged within 5 s.
    bool post(int32_t code, const char (&addr)[16] = {}, uint16_t rtp = 0, uint16_t rtcp = 0, const char* tag = "")
    {
        if (!cfg_ || !segment_acknowledged(cfg_, SegmentOrder::Native))
            return false;
        // Written here, not by the library's writer, which would terminate the address.
        memcpy(cfg_->cmd_addr, addr, sizeof cfg_->cmd_addr);
        shm_store(cfg_->cmd_rtp_port, rtp);
        shm_store(cfg_->cmd_rtcp_port, rtcp);
        memset(cfg_->cmd_tag, 0, sizeof cfg_->cmd_tag);
        strncpy(cfg_->cmd_tag, tag, sizeof cfg_->cmd_tag - 1);
        if (!segment_try_post(cfg_, code, nullptr, SegmentOrder::Native))
            return false;
        auto start = std::chrono::steady_clock::now();
        auto last_wake = start - 1s;
        static const uint8_t silence[64] = {};
        while (!segment_acknowledged(cfg_, SegmentOrder::Native)) {
            auto now = std::chrono::steady_clock::now();
            if (now - start > 5s)
                return false;
            if (wake_ && now - last_wake > 20ms) {
                send_to(wake_sock_, kIntakePort, silence, sizeof silence);
                last_wake = now;
            }
            usleep(20);
        }
        return true;
    }

    bool add(const char* text, uint16_t rtp, uint16_t rtcp, const char* tag = "RTSP")
    {
        char addr[16] = {};
        strncpy(addr, text, sizeof addr);
        return post(CMD_ADD_DECODER, addr, rtp, rtcp, tag);
    }

    SharedConfig* cfg() { return cfg_; }

private:
    SharedConfig* cfg_ = nullptr;
    bool wake_;
    int wake_sock_ = -1;
};

// The rows of the last dump in the log: "INDEX : ADDR:RTP-RTCP ..." lines, stamps removed.
std::vector<std::string> last_dump(const SimUnit& unit)
{
    std::string log = aucast_log(unit, true);
    size_t start = log.rfind("[Audio RTSP] Start\n");
    size_t end = start == std::string::npos ? start : log.find("[Audio RTSP] End\n", start);
    std::vector<std::string> rows;
    if (end == std::string::npos)
        return {"(no complete dump in the log)"};
    for (const std::string& line : split(log.substr(start, end - start), '\n')) {
        size_t tag = line.find("[Audio RTSP] ");
        if (tag != std::string::npos && line.find("Start", tag) == std::string::npos)
            rows.push_back(line.substr(tag + 13));
    }
    return rows;
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string s;
    for (const std::string& l : lines)
        s += l + "\n";
    return s;
}

struct RtpPacket {
    uint16_t seq;
    uint32_t timestamp;
    uint32_t ssrc;
    std::vector<uint8_t> payload;
};

// Takes every datagram waiting on s (RTP only) without blocking.
size_t drain(int s, std::vector<RtpPacket>* into)
{
    static uint8_t buf[65536];
    size_t n = 0;
    for (;;) {
        ssize_t len = recv(s, buf, sizeof buf, MSG_DONTWAIT);
        if (len < 0)
            return n;
        ++n;
        if (into && len >= 12 && buf[0] == 0x80 && (buf[1] & 0x7F) == 98)
            into->push_back({static_cast<uint16_t>(buf[2] << 8 | buf[3]),
                             static_cast<uint32_t>(buf[4]) << 24 | buf[5] << 16 | buf[6] << 8 | buf[7],
                             static_cast<uint32_t>(buf[8]) << 24 | buf[9] << 16 | buf[10] << 8 | buf[11],
                             std::vector<uint8_t>(buf + 12, buf + len)});
    }
}

// Drains s into got until its payloads hold bytes (or 10 s have passed), then a little
// longer, so that a packet too many shows as well.
void receive_payload(int s, std::vector<RtpPacket>* got, size_t bytes)
{
    auto have = [&] {
        size_t n = 0;
        for (const RtpPacket& p : *got)
            n += p.payload.size();
        return n;
    };
    SimUnit::wait_for([&] { drain(s, got); return have() >= bytes; }, 10s);
    std::this_thread::sleep_for(100ms);
    drain(s, got);
}

// Drains s until nothing has come for quiet; at most limit in all.
size_t drain_until_quiet(int s, std::chrono::milliseconds quiet, std::chrono::seconds limit)
{
    size_t n = 0;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0)
            break;
        n += drain(s, nullptr);
    }
    return n;
}

// Frames of a known, never repeating content, and the payload bytes a receiver must get
// for them: each 16-bit sample turned from little-endian into network order.
struct KnownAudio {
    std::vector<std::vector<uint8_t>> frames;
    std::vector<uint8_t> expected;

    KnownAudio(int count, uint32_t seed)
    {
        std::mt19937 rng(seed);
        for (int f = 0; f < count; ++f) {
            std::vector<uint8_t> frame(kFrameBytes);
            for (uint8_t& b : frame)
                b = static_cast<uint8_t>(rng());
            for (int i = 0; i < kFrameBytes; i += 2) {
                expected.push_back(frame[i + 1]);
                expected.push_back(frame[i]);
            }
            frames.push_back(std::move(frame));
        }
    }

    // Sends the frames at real time (so that no frame waits behind another in the intake).
    void send(int s) const
    {
        auto next = std::chrono::steady_clock::now();
        for (const auto& frame : frames) {
            send_to(s, kIntakePort, frame.data(), frame.size());
            next += 10ms;
            std::this_thread::sleep_until(next);
        }
    }
};

// The packets of one receiver carry exactly the expected bytes, with sequence numbers that
// run on by one and timestamps that never go back.
::testing::AssertionResult intact(const std::vector<RtpPacket>& got, const std::vector<uint8_t>& expected)
{
    std::vector<uint8_t> payload;
    for (size_t i = 0; i < got.size(); ++i) {
        if (i > 0 && got[i].seq != static_cast<uint16_t>(got[i - 1].seq + 1))
            return ::testing::AssertionFailure() << "sequence gap after packet " << i - 1 << ": " << got[i - 1].seq
                                                 << " then " << got[i].seq;
        if (i > 0 && static_cast<int32_t>(got[i].timestamp - got[i - 1].timestamp) < 0)
            return ::testing::AssertionFailure() << "timestamp went back at packet " << i;
        if (got[i].ssrc != got[0].ssrc)
            return ::testing::AssertionFailure() << "SSRC changed at packet " << i;
        payload.insert(payload.end(), got[i].payload.begin(), got[i].payload.end());
    }
    if (payload.size() != expected.size())
        return ::testing::AssertionFailure() << payload.size() << " payload bytes in " << got.size()
                                             << " packets, " << expected.size() << " expected";
    auto diff = std::mismatch(payload.begin(), payload.end(), expected.begin());
    if (diff.first != payload.end())
        return ::testing::AssertionFailure() << "payload differs at byte " << diff.first - payload.begin();
    return ::testing::AssertionSuccess();
}

// A unit whose control application has set 16-bit stereo at 48 kHz, RTP delivery and
// reports, with aucast running and the format applied.
class AucastLoad : public ::testing::Test {
protected:
    SimUnit unit{::testing::UnitTest::GetInstance()->current_test_info()->name()};

    void ctl(const std::vector<std::string>& args)
    {
        RunResult r = unitctl_run(unit, args);
        ASSERT_EQ(r.status, 0) << r.out;
    }

    void start_streaming()
    {
        ctl({"create"});
        ctl({"set", "mtu=1500", "delivery_mode=1", "rtcp_enable=1", "audio_source_select=0", "ssrc_seed=0x123456",
             "channel_mode=1", "audio_codec=1", "rate_mode=0"});
        std::string why;
        ASSERT_TRUE(start_aucast(unit, &why)) << why;
        // A format applies after three checks that agree: three forced checks bring it at
        // once instead of after the monitor's four seconds.
        CommandSlot mbx(unit, false);
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(mbx.post(CMD_CHECK_FORMAT));
        ASSERT_TRUE(SimUnit::wait_for([&] { return !unit.read_file("/tmp/audio_auxSDPLine").empty(); }, 15s))
            << aucast_log(unit);
    }
};

} // namespace

// Datagrams of every size from 0 to 65507 bytes at twenty times the capture process's rate
// for a minute, every tenth a real frame: the service stays up, holds no more descriptors or
// memory than before, and real audio comes through intact before and after.
TEST_F(AucastLoad, IntakeFloodLeavesTheServiceWhole)
{
    ASSERT_NO_FATAL_FAILURE(start_streaming());
    const uint32_t seed = test_seed();
    int rtp = unit_socket(unit, 5004, 16 << 20);
    int rtcp = unit_socket(unit, 5005, 0);
    int feed = unit_socket(unit, 0, 0);
    ASSERT_TRUE(rtp >= 0 && rtcp >= 0 && feed >= 0);
    CommandSlot mbx(unit, false);
    ASSERT_TRUE(mbx.add("127.0.0.1", 5004, 5005));

    KnownAudio before_audio(50, seed), after_audio(50, seed + 1);
    std::vector<RtpPacket> got;
    before_audio.send(feed);
    receive_payload(rtp, &got, before_audio.expected.size());
    EXPECT_TRUE(intact(got, before_audio.expected)) << "before the flood";

    // A short flood first, so that what the flood's paths touch once (pages of the buffers,
    // the emulator's translated code) is counted before, not as growth.
    std::mt19937 rng(seed);
    std::vector<uint8_t> noise(65507);
    for (uint8_t& b : noise)
        b = static_cast<uint8_t>(rng());
    const std::vector<uint8_t>& frame = before_audio.frames[0];
    // Sizes at the edges come often; the others evenly from the whole range.
    const int edges[] = {0, 1, 63, 64, 65, 3079, 3080, 3081, 65507};
    long long sent = 0, bytes = 0, frames_sent = 0, received = 0;
    auto flood = [&](std::chrono::seconds length) {
        const int per_ms = 20 * kFramesPerSecond / 1000;
        auto next = std::chrono::steady_clock::now();
        auto end = next + length;
        while (next < end) {
            for (int i = 0; i < per_ms; ++i, ++sent) {
                if (sent % 10 == 0) {
                    send_to(feed, kIntakePort, frame.data(), frame.size());
                    ++frames_sent;
                    continue;
                }
                size_t len = rng() % 4 == 0 ? edges[rng() % std::size(edges)] : rng() % (noise.size() + 1);
                size_t at = rng() % (noise.size() - len + 1);
                send_to(feed, kIntakePort, noise.data() + at, len);
                bytes += static_cast<long long>(len);
            }
            received += static_cast<long long>(drain(rtp, nullptr));
            drain(rtcp, nullptr);
            next += 1ms;
            std::this_thread::sleep_until(next);
        }
    };
    flood(std::chrono::seconds(2));
    drain_until_quiet(rtp, 500ms, 20s);
    DaemonFigures before = daemon_figures(unit);
    ASSERT_TRUE(before.alive) << before.end;

    flood(std::chrono::seconds(60));
    received += static_cast<long long>(drain_until_quiet(rtp, 500ms, 60s));
    DaemonFigures after = daemon_figures(unit);
    printf("[figures] flood: %lld datagrams (%lld frames among them, %lld bytes of noise), %lld RTP packets out\n",
           sent, frames_sent, bytes, received);
    print_figures("flood", before, after);
    ASSERT_TRUE(after.alive) << after.end << "\n" << aucast_log(unit);
    EXPECT_EQ(after.fds, before.fds);
#ifndef SANITIZED_DAEMONS
    // Sanitized, the logger's freed streams stay in quarantine and the figure grows with
    // every log line; the native and emulated runs judge the memory.
    EXPECT_LE(after.rss_kib, before.rss_kib + 256) << "resident memory grew";
#endif
    EXPECT_GT(received, frames_sent) << "nothing came through during the flood";

    got.clear();
    after_audio.send(feed);
    receive_payload(rtp, &got, after_audio.expected.size());
    EXPECT_TRUE(intact(got, after_audio.expected)) << "after the flood";

    // An empty datagram is no receive error; the service has none to report.
    std::string log = aucast_log(unit, true);
    size_t bogus = log.find("main:1312");
    EXPECT_EQ(bogus, std::string::npos) << log.substr(bogus == std::string::npos ? 0 : bogus, 200);
    for (int s : {rtp, rtcp, feed})
        close(s);
}

// Ten thousand empty datagrams in a few seconds, a frame too short each: the intake's line
// for them is written a few times only, so that the start-up lines stay in the log or its
// backup, and audio flows on byte for byte.
TEST_F(AucastLoad, EmptyDatagramFloodKeepsTheStartUpLines)
{
    ASSERT_NO_FATAL_FAILURE(start_streaming());
    const uint32_t seed = test_seed();
    int rtp = unit_socket(unit, 5004, 16 << 20);
    int rtcp = unit_socket(unit, 5005, 0);
    int feed = unit_socket(unit, 0, 0);
    ASSERT_TRUE(rtp >= 0 && rtcp >= 0 && feed >= 0);
    CommandSlot mbx(unit, false);
    ASSERT_TRUE(mbx.add("127.0.0.1", 5004, 5005));
    const std::string startup = "RX-127.0.0.1:18005";
    ASSERT_TRUE(aucast_log_has(unit, startup));

    for (int i = 0; i < 10000; ++i) {
        send_to(feed, kIntakePort, "", 0);
        // Paced a little, so that the intake's queue takes them rather than the kernel dropping them.
        if (i % 50 == 49)
            std::this_thread::sleep_for(10ms);
    }
    // Frames behind the flood come out only once the service has taken every datagram before.
    KnownAudio audio(50, seed);
    std::vector<RtpPacket> got;
    audio.send(feed);
    receive_payload(rtp, &got, audio.expected.size());
    EXPECT_TRUE(intact(got, audio.expected)) << "after the flood";

    std::string log = aucast_log(unit, true);
    EXPECT_NE(log.find(startup), std::string::npos) << "the start-up lines were washed out";
    int lines = 0;
    for (size_t at = 0; (at = log.find("] invalid audio length(0)\n", at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_GT(lines, 0);
    EXPECT_LE(lines, kDbgRepeatBurst) << log.substr(log.size() > 1500 ? log.size() - 1500 : 0);
    EXPECT_TRUE(daemon_figures(unit).alive);
    for (int s : {rtp, rtcp, feed})
        close(s);
}

// Ten thousand add/remove cycles through the command slot with good, repeated, overlong,
// unterminated and malformed addresses and the ports at both ends of the range. The table
// as dumped follows the commands exactly, never holds one receiver twice, and the service
// holds no more descriptors afterwards.
TEST_F(AucastLoad, ReceiverChurnKeepsTheTableTrue)
{
    ctl({"create"});
    ctl({"set", "ssrc_seed=0x123456", "mtu=1500"});
    std::string why;
    ASSERT_TRUE(start_aucast(unit, &why)) << why;
    // No channels are set: the wake-up frames are dropped without a word.
    CommandSlot mbx(unit, true);
    ASSERT_NE(mbx.cfg(), nullptr);

    // The 16 bytes of the address field, and which receiver they name (-1: none).
    struct AddrCase {
        char bytes[16];
        int receiver;
    };
    const AddrCase addrs[] = {
        {"127.0.0.1", 1},
        {"127.0.0.2", 2},
        {"127.000.000.001", 1},                                                        // the first, spelt long
        {{'1', '2', '7', '.', '0', '0', '0', '.', '0', '0', '0', '.', '0', '0', '2', '9'}, 2}, // 16, unterminated
        {{'1', '2', '7', '.', '0', '.', '0', '.', '1', 'x', 'x', 'x', 'x', 'x', 'x', 'x'}, -1},
        {"127.0.0.1 junk", -1},
        {"127.1", -1},
        {"0x7f.0.0.1", -1},
        {"abc", -1},
        {"", -1},
        {"1.2.3.4.5", -1},
        {"300.0.0.1", -1},
        {"127.0.0.", -1},
    };
    const uint16_t ports[] = {0, 5004, 5006, 65535};
    const char* const tags[] = {"RTSP", "RTSPx", "TS1", "", "pcmtap2", "other"};

    // The table the commands must leave.
    struct Row {
        std::string text;
        int receiver;
        uint16_t rtp, rtcp;
        int kind;
        bool rx;
    };
    std::optional<Row> rows[32];
    auto text_of = [](const AddrCase& a) { return std::string(a.bytes, strnlen(a.bytes, 15)); };
    auto find = [&](int receiver, uint16_t rtp) {
        for (int i = 0; i < 32; ++i)
            if (rows[i] && rows[i]->receiver == receiver && rows[i]->rtp == rtp)
                return i;
        return -1;
    };
    auto add = [&](const AddrCase& a, uint16_t rtp, uint16_t rtcp, const char* tag) {
        EXPECT_TRUE(mbx.post(CMD_ADD_DECODER, a.bytes, rtp, rtcp, tag));
        if (a.receiver < 0 || find(a.receiver, rtp) >= 0)
            return;
        std::string t = tag;
        bool rx = t.rfind("pcmtap", 0) == 0;
        // A row that sends needs both ports.
        if (!rx && (rtp == 0 || rtcp == 0))
            return;
        for (auto& r : rows)
            if (!r) {
                int kind = t.rfind("RTSP", 0) == 0 ? 1 : t.rfind("TS", 0) == 0 ? 2 : 0;
                r = Row{text_of(a), a.receiver, rtp, rtcp, kind, rx};
                return;
            }
    };
    auto del = [&](const AddrCase& a, uint16_t rtp) {
        EXPECT_TRUE(mbx.post(CMD_DEL_DECODER, a.bytes, rtp));
        if (a.receiver >= 0 && find(a.receiver, rtp) >= 0)
            rows[find(a.receiver, rtp)].reset();
    };
    auto clear_rtsp = [&] {
        EXPECT_TRUE(mbx.post(CMD_REMOVE_RTSP));
        for (auto& r : rows)
            if (r && r->kind == 1)
                r.reset();
    };
    auto check_dump = [&](long cycle) {
        std::vector<std::string> dump = last_dump(unit);
        std::vector<std::string> want;
        for (int i = 0; i < 32; ++i) {
            if (!rows[i])
                continue;
            char line[96];
            snprintf(line, sizeof line, "%d : %s:%u-%u ", i, rows[i]->text.c_str(), rows[i]->rtp, rows[i]->rtcp);
            want.push_back(std::string(line) + (rows[i]->rx ? "" : "RTSP sock:"));
        }
        bool same = dump.size() == want.size();
        for (size_t i = 0; same && i < dump.size(); ++i) {
            bool rx = want[i].find("RTSP sock:") == std::string::npos;
            same = dump[i].rfind(want[i], 0) == 0 && rx == (dump[i].size() > 3 && dump[i].ends_with(" RX"));
        }
        EXPECT_TRUE(same) << "after cycle " << cycle << ", the dump:\n" << joined(dump) << "the commands:\n" << joined(want);
        // Whatever the spelling, one receiver (the address its socket sends to, read in
        // decimal as the service reads it, and the RTP port) stands in one row.
        std::set<std::pair<uint32_t, unsigned>> seen;
        for (const std::string& line : dump) {
            char text[32] = "";
            unsigned row = 0, rtp = 0, b[4];
            if (sscanf(line.c_str(), "%u : %31[^:]:%u-", &row, text, &rtp) != 3
                || sscanf(text, "%u.%u.%u.%u", &b[0], &b[1], &b[2], &b[3]) != 4)
                continue;
            uint32_t dest = b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3];
            EXPECT_TRUE(seen.insert({dest, rtp}).second)
                << "after cycle " << cycle << ", receiver " << text << ":" << rtp << " twice:\n" << joined(dump);
        }
        return same;
    };

    const uint32_t seed = test_seed();
    std::mt19937 rng(seed);
    auto pick_addr = [&]() -> const AddrCase& { return addrs[rng() % std::size(addrs)]; };
    auto pick_port = [&] { return ports[rng() % std::size(ports)]; };

    // One cycle first: the emulator of the cross build settles its own descriptors early on.
    add(addrs[0], 5004, 5005, "RTSP");
    del(addrs[0], 5004);
    DaemonFigures before = daemon_figures(unit);
    ASSERT_TRUE(before.alive) << before.end;

    const long kCycles = 10000;
    long commands = 2;
    auto started = std::chrono::steady_clock::now();
    for (long cycle = 1; cycle <= kCycles; ++cycle) {
        const AddrCase& a = pick_addr();
        uint16_t rtp = pick_port();
        uint16_t rtcp = static_cast<uint16_t>(rtp + 1);
        add(a, rtp, rtcp, tags[rng() % std::size(tags)]);
        ++commands;
        if (rng() % 4 == 0) {
            add(a, rtp, static_cast<uint16_t>(rtcp + 7), tags[rng() % std::size(tags)]); // again: no change
            ++commands;
        }
        int used = 0;
        for (auto& r : rows)
            used += r.has_value();
        unsigned what = rng() % 20;
        if (what == 0) {
            clear_rtsp();
        } else if (what < 4 && used < 8) {
            del(pick_addr(), pick_port()); // mostly nobody
        } else {
            // A receiver that is there, named by any spelling of its address.
            int row = -1;
            for (int i = 0, n = static_cast<int>(rng() % 32); i < 64 && row < 0; ++i)
                if (rows[(n + i) % 32])
                    row = (n + i) % 32;
            if (row < 0) {
                del(a, rtp);
            } else {
                std::vector<const AddrCase*> spellings;
                for (const AddrCase& s : addrs)
                    if (s.receiver == rows[row]->receiver)
                        spellings.push_back(&s);
                del(*spellings[rng() % spellings.size()], rows[row]->rtp);
            }
        }
        ++commands;
        if (cycle % 500 == 0 && !check_dump(cycle))
            break;
        if (::testing::Test::HasFailure())
            break;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    check_dump(kCycles);
    DaemonFigures after = daemon_figures(unit);
    printf("[figures] churn: %ld cycles, %ld commands in %.1f s\n", kCycles, commands, seconds);
    print_figures("churn", before, after);
    ASSERT_TRUE(after.alive) << after.end;
    // Rows still in the table hold two sockets each, receive-only rows none.
    int held = 0;
    for (auto& r : rows)
        held += r && !r->rx ? 2 : 0;
    EXPECT_EQ(after.fds, before.fds + held);
}

// Formats applied one after another while the daemon's figures are taken, the first with no
// channels at all (as on a unit whose control application has set none). Each new format
// restarts the RTSP servers, for which the daemon forks a child that runs pidof; until it
// execs, that child carries the daemon's name, so that a look by name sees two processes.
// The daemon lives through every change, and its figures, taken by its own id, never lose it.
TEST_F(AucastLoad, FormatChangesLeaveTheDaemonAndItsFigures)
{
    ctl({"create"});
    ctl({"set", "ssrc_seed=0x123456", "mtu=1500"});
    std::string why;
    ASSERT_TRUE(start_aucast(unit, &why)) << why;
    CommandSlot mbx(unit, true);
    ASSERT_NE(mbx.cfg(), nullptr);

    // A look at the daemon as often as a shell inside the unit manages: by its id, and by
    // its name.
    unit.spawn({"/bin/sh", "-c",
                "p=$0; n=0; lost=0; more=0; while [ ! -f /tmp/looks.stop ]; do n=$((n+1)); "
                "[ -d /proc/$p ] || lost=$((lost+1)); case \"$(pidof aucast)\" in *' '*) more=$((more+1));; esac; "
                "done; echo $n $lost $more > /tmp/looks.txt",
                std::to_string(aucast_pid(unit))},
               "looks.out");
    const int kChanges = 12;
    int applied = 0;
    auto applies = [&] {
        std::string log = aucast_log(unit, true);
        int n = 0;
        for (size_t at = log.find("[Fix Audio] "); at != std::string::npos; at = log.find("[Fix Audio] ", at + 1))
            ++n;
        return n;
    };
    for (int i = 0; i < kChanges && !::testing::Test::HasFailure(); ++i) {
        // No channels first; then stereo and mono in turn.
        if (i > 0)
            shm_store(mbx.cfg()->channel_mode, int32_t{i % 2 ? CHANNEL_MODE_STEREO : CHANNEL_MODE_MONO});
        for (int k = 0; k < 3; ++k)
            EXPECT_TRUE(mbx.post(CMD_CHECK_FORMAT));
        EXPECT_TRUE(SimUnit::wait_for([&] { return applies() > i; }, 5s)) << aucast_log(unit, true);
        applied = applies();
        std::this_thread::sleep_for(200ms);
    }
    std::ofstream(unit.host_path("/tmp/looks.stop")).put('\n');
    long looks = 0, lost = -1, by_name_more = 0;
    EXPECT_TRUE(SimUnit::wait_for([&] {
        return sscanf(unit.read_file("/tmp/looks.txt").c_str(), "%ld %ld %ld", &looks, &lost, &by_name_more) == 3;
    }, 5s));
    DaemonFigures after = daemon_figures(unit);
    printf("[figures] format changes: %d applied; %ld looks at the daemon, %ld missed it by its id, %ld found "
           "more than one aucast by name\n", applied, looks, lost, by_name_more);
    print_figures("format changes", after, after);
    EXPECT_TRUE(aucast_log_has(unit, "[Fix Audio] Unknown 0 0 Hz Ch-0 => HDSDI-I2S 0 48000 Hz Ch-0\n"))
        << aucast_log(unit, true);
    EXPECT_EQ(applied, kChanges);
    EXPECT_EQ(lost, 0);
    EXPECT_TRUE(after.alive) << after.end;
}

// Among good receivers, one that never reads and one whose port answers "unreachable": the
// good ones get every packet, in order, with their content intact.
TEST_F(AucastLoad, BadReceiversCostTheGoodOnesNothing)
{
    ASSERT_NO_FATAL_FAILURE(start_streaming());
    const uint32_t seed = test_seed();
    int good_a = unit_socket(unit, 5004, 16 << 20);
    int good_b = unit_socket(unit, 5020, 16 << 20);
    // The smallest buffer the kernel allows, never read: it is full after a packet or two.
    int slow = unit_socket(unit, 5010, 1);
    std::vector<int> rtcp;
    for (uint16_t port : {5005, 5011, 5021})
        rtcp.push_back(unit_socket(unit, port, 0));
    int feed = unit_socket(unit, 0, 0);
    ASSERT_TRUE(good_a >= 0 && good_b >= 0 && slow >= 0 && feed >= 0);
    CommandSlot mbx(unit, false);
    // The bad ones sit between the good ones in the table; nobody listens on 5030.
    ASSERT_TRUE(mbx.add("127.0.0.1", 5004, 5005));
    ASSERT_TRUE(mbx.add("127.0.0.1", 5010, 5011));
    ASSERT_TRUE(mbx.add("127.0.0.1", 5030, 5031, "TS"));
    ASSERT_TRUE(mbx.add("127.0.0.1", 5020, 5021, ""));
    DaemonFigures before = daemon_figures(unit);

    KnownAudio audio(200, seed);
    audio.send(feed);
    std::vector<RtpPacket> got_a, got_b;
    receive_payload(good_a, &got_a, audio.expected.size());
    receive_payload(good_b, &got_b, audio.expected.size());
    DaemonFigures after = daemon_figures(unit);
    printf("[figures] bad receivers: %zu frames sent, %zu and %zu packets to the good receivers\n",
           audio.frames.size(), got_a.size(), got_b.size());
    print_figures("bad receivers", before, after);
    EXPECT_TRUE(intact(got_a, audio.expected)) << "first good receiver";
    EXPECT_TRUE(intact(got_b, audio.expected)) << "second good receiver";
    EXPECT_TRUE(after.alive) << after.end;
    EXPECT_EQ(after.fds, before.fds);
    EXPECT_TRUE(aucast_log_has(unit, "[DBG] send_audio_RTP:464 send ::: Connection refused"));
    for (int s : rtcp)
        close(s);
    for (int s : {good_a, good_b, slow, feed})
        close(s);
}

// A burst of logged faults (short frames, refused receivers, failed sends): the log and its
// backup never hold more than the logger's bound, however fast the lines come. Short frames
// and failed sends have a repeat limit; the receiver table's refusals, which have none,
// bring the lines fast enough.
TEST_F(AucastLoad, LogStaysBoundedUnderAFaultBurst)
{
    ASSERT_NO_FATAL_FAILURE(start_streaming());
    const std::string log_path = unit.host_path(kAucastLogPath);
    const std::string bak_path = log_path + ".bak";
    std::atomic<bool> done{false};
    long max_log = 0, max_bak = 0, samples = 0;
    std::thread watch([&] {
        while (!done) {
            max_log = std::max(max_log, file_size(log_path));
            max_bak = std::max(max_bak, file_size(bak_path));
            ++samples;
            std::this_thread::sleep_for(200us);
        }
    });

    int feed = unit_socket(unit, 0, 0);
    ASSERT_GE(feed, 0);
    CommandSlot mbx(unit, false);
    // Unreachable: every tenth packet is a failed send, logged.
    ASSERT_TRUE(mbx.add("127.0.0.1", 5030, 5031));
    std::vector<uint8_t> frame(kFrameBytes, 0x11);
    long lines = 0;
    auto until = std::chrono::steady_clock::now() + 3s;
    for (int n = 0; std::chrono::steady_clock::now() < until; ++n) {
        for (int len = 0; len < 64; len += 7)
            send_to(feed, kIntakePort, frame.data(), static_cast<size_t>(len));
        send_to(feed, kIntakePort, frame.data(), frame.size());
        if (n % 5 == 0) {
            // No route from the unit to 10.0.0.5: the receiver is refused with a report.
            mbx.add("10.0.0.5", static_cast<uint16_t>(6000 + n), 6001);
            lines += 4;
        }
        std::this_thread::sleep_for(1ms);
    }
    // Last an empty datagram, after failed sends have left their error behind: it is a
    // frame too short like the others, no failed receive.
    send_to(feed, kIntakePort, frame.data(), 0);
    std::this_thread::sleep_for(500ms);
    done = true;
    watch.join();
    DaemonFigures after = daemon_figures(unit);
    printf("[figures] log burst: some %ld receiver table lines, %ld size samples; largest log %ld bytes, largest backup "
           "%ld bytes, bound %ld\n", lines, samples, max_log, max_bak, kLogBound);
    EXPECT_TRUE(after.alive) << after.end;
    EXPECT_GT(max_bak, 8192) << "the burst never made the log rotate";
    EXPECT_LE(max_log, kLogBound);
    EXPECT_LE(max_bak, kLogBound);
    std::string log = aucast_log(unit, true);
    size_t bogus = log.find("main:1312");
    EXPECT_EQ(bogus, std::string::npos) << log.substr(bogus == std::string::npos ? 0 : bogus, 200);
    close(feed);
}
