// duplexa on a simulated board under garbage: datagrams of random size and content from the
// configured peer and from strangers, at ten times the rate of the intercom's own packets.
// The peer and the strangers are addresses on the unit's loopback.
#include "background.h"
#include "duplexa_unit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr size_t kBlock = 1544;
constexpr int kPlayed = 770;
const char* const kSelf = "10.77.0.2";
const char* const kPeer = "10.77.0.1";
const char* const kStranger = "10.77.0.9";
// The daemon's own packets go to an address routed onto the loopback that no interface
// holds, where they vanish: it receives on every local address, and its own packets to a
// local one would come back to it.
const char* const kOutSrc = "10.77.0.3";
const char* const kOutDest = "10.77.1.1";

// The intercom sends 8000 / 768 packets a second; the flood sends ten times as many from the
// peer and as many again from each stranger, for kSeconds. Every peer datagram of at least
// three bytes begins with 0xB5 and its number, so that each played block names its datagram.
constexpr int kSeconds = 4;
const char* const kFlood = R"(
import os, random, socket, sys, time
rate, seconds, self_addr, peer, strangers = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5:]
def sock(addr):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, 0))
    return s
p = sock(peer)
others = [sock(a) for a in strangers]
log = open('/tmp/peer_sent.txt', 'w')
counts = {'peer': 0, 'stranger': 0}
end = time.monotonic() + seconds
seq = 0
while time.monotonic() < end:
    data = bytearray(os.urandom(random.randint(0, 2000)))
    if len(data) >= 3:
        data[0:3] = bytes([0xB5, seq >> 8 & 0xFF, seq & 0xFF])
    p.sendto(data, (self_addr, 4956))
    log.write('%d %s\n' % (seq, data[:1544].hex()))
    seq += 1
    counts['peer'] += 1
    for o in others:
        junk = bytearray(os.urandom(random.randint(0, 2000)))
        if junk[:1] == b'\xb5':
            junk[0] = 0x5A
        o.sendto(junk, (self_addr, 4956))
        counts['stranger'] += 1
    time.sleep(1.0 / rate)
print(counts['peer'], counts['stranger'])
)";

int16_t alaw_decode(uint8_t code)
{
    int a = code ^ 0x55;
    int q = a & 0x0F;
    int k = (a >> 4) & 0x07;
    int t = k == 0 ? (q << 4) + 8 : k == 1 ? (q << 4) + 0x108 : ((q << 4) + 0x108) << (k - 1);
    return static_cast<int16_t>((a & 0x80) ? t : -t);
}

std::vector<uint8_t> from_hex(const std::string& h)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<uint8_t>(strtoul(h.substr(i, 2).c_str(), nullptr, 16)));
    return out;
}

struct Figures {
    int fds = 0;
    long rss_kb = 0;
    std::string fd_list;
};

Figures figures(DuplexaUnit& d)
{
    RunResult r = d.unit.sh("p=$(pidof duplexa); ls /proc/$p/fd | wc -l; sed -n 's/^VmRSS:[[:space:]]*\\([0-9]*\\).*/\\1/p' /proc/$p/status");
    Figures f;
    std::istringstream in(r.out);
    in >> f.fds >> f.rss_kb;
    f.fd_list = d.unit.sh("ls -l /proc/$(pidof duplexa)/fd").out;
    return f;
}

class DuplexaGarbage : public ::testing::Test {
protected:
    DuplexaUnit d{"duplexa_garbage_" +
                  std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())};

    void SetUp() override
    {
        RunResult net = d.unit.sh(std::string("ip addr add ") + kSelf + "/32 dev lo && ip addr add " + kPeer +
                                  "/32 dev lo && ip addr add " + kStranger + "/32 dev lo && ip link set lo up && ip addr add " +
                                  kOutSrc + "/32 dev lo && ip route add 10.77.1.0/24 dev lo");
        ASSERT_EQ(net.status, 0) << net.out;
        d.board({kRoleReceiver, 0x104, kModel64});
        d.store("TOS=0xB8\n");
        d.para(std::string("OUT_DEST=") + kOutDest + "\nOUT_SRC=" + kOutSrc + "\nIN_DEST=" + kSelf +
               "\nIN_SRC=" + kPeer + "\n");
        d.start({"--played", "/tmp/played.bin"});
        ASSERT_TRUE(d.wait_log("Recv Ip=", 20s)) << d.log() << d.output();
        std::this_thread::sleep_for(500ms);
        ASSERT_TRUE(d.alive()) << d.log() << d.output();
    }

    std::vector<std::string> played()
    {
        std::string all = d.unit.read_file("/tmp/played.bin");
        std::vector<std::string> out;
        for (size_t at = 0; at + kBlock <= all.size(); at += kBlock)
            out.push_back(all.substr(at, kBlock));
        return out;
    }
};

} // namespace

// A stranger's datagram leaves nothing behind that a later datagram of the peer could
// carry into playback: here an empty one and one of two bytes, which play what the
// buffer held before.
TEST_F(DuplexaGarbage, StrangerBytesNeverPlayed)
{
    const char* script = R"(
import socket, sys, time
self_addr, peer, stranger = sys.argv[1:4]
def sock(addr):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, 0))
    return s
p, o = sock(peer), sock(stranger)
for i in range(3):
    p.sendto(bytes([0xB5, 0, i, 0]) + bytes([0xD5]) * 772, (self_addr, 4956))
    o.sendto(bytes([0x11]) * 1544, (self_addr, 4956))
    p.sendto(b'', (self_addr, 4956))
    o.sendto(bytes([0x11]) * 1544, (self_addr, 4956))
    p.sendto(bytes([0xB5, 1]), (self_addr, 4956))
    time.sleep(0.3)
)";
    std::ofstream(d.unit.host_path("/tmp/short.py")) << script;
    RunResult r = d.unit.run({"python3", "/tmp/short.py", kSelf, kPeer, kStranger});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(SimUnit::wait_for([&] { return played().size() >= 9; }, 10s)) << played().size();
    std::this_thread::sleep_for(300ms);
    std::vector<std::string> blocks = played();
    const int16_t stranger_sample = alaw_decode(0x11);
    int tainted = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const std::string& b = blocks[i];
        int16_t s;
        memcpy(&s, b.data() + 4 + 2 * 100, 2);
        bool stranger = b.compare(0, 4, std::string(4, '\x11')) == 0 || b.compare(2, 2, std::string(2, '\x11')) == 0
                        || s == stranger_sample;
        tainted += stranger;
    }
    printf("short peer datagrams after strangers: %zu blocks played, %d with a stranger's bytes\n", blocks.size(),
           tainted);
    EXPECT_EQ(blocks.size(), 9u);
    EXPECT_EQ(tainted, 0);
}

TEST_F(DuplexaGarbage, OnlyThePeerIsPlayedAndTheDaemonLives)
{
    // One block played first: the simulator opens its playback file at the first one.
    RunResult one = d.unit.run({"python3", "-c",
                                "import socket,sys; s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); "
                                "s.bind((sys.argv[2],0)); s.sendto(bytes([0xB5,0xFF,0xFF,0])+bytes(772),(sys.argv[1],4956))",
                                kSelf, kPeer});
    ASSERT_EQ(one.status, 0) << one.out;
    ASSERT_TRUE(SimUnit::wait_for([&] { return played().size() == 1; }, 5s));
    Figures before = figures(d);

    std::ofstream(d.unit.host_path("/tmp/flood.py")) << kFlood;
    RunResult flood = d.unit.run({"python3", "/tmp/flood.py", std::to_string(8000 * 10 / 768), std::to_string(kSeconds),
                                  kSelf, kPeer, kStranger, "127.0.0.1"},
                                 60000);
    ASSERT_EQ(flood.status, 0) << flood.out;
    int peer_sent = 0, stranger_sent = 0;
    std::istringstream(flood.out) >> peer_sent >> stranger_sent;
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(d.alive()) << d.log() << d.output();
    Figures after = figures(d);

    // Strangers: dropped, the first few of a minute with a line each (a flood must not wash
    // the log out; the unit's own blocks looped back count among them, so which strangers
    // are named is left open: that none is played shows below). The daemon plays in real
    // time, so at ten times the rate its socket's queue overflows and the kernel drops the
    // rest unseen.
    // The log rotates within its size bound: the lines of the backup count too.
    std::string log = d.unit.read_file("/tmp/.print_duplexa.bak") + d.log();
    int dropped = 0;
    for (size_t at = 0; (at = log.find("audio recevied from unknown device(", at)) != std::string::npos; ++at)
        ++dropped;
    int peer_logged = static_cast<int>(log.find(std::string("unknown device(") + kPeer) != std::string::npos);

    // Played: the blocks are, in order, a run of the peer's datagrams (the kernel may drop
    // some on the way), each decoded as far as it reached. A datagram of fewer than three
    // bytes plays what the buffer held before: only its own bytes are compared.
    std::vector<std::vector<uint8_t>> sent;
    {
        std::istringstream in(d.unit.read_file("/tmp/peer_sent.txt"));
        int seq;
        std::string hex;
        while (in >> seq) {
            std::getline(in, hex);
            sent.push_back(from_hex(hex.size() > 1 ? hex.substr(1) : ""));
        }
    }
    auto matches = [](const uint8_t* b, const std::vector<uint8_t>& dg) {
        if (dg.size() < 3)
            return std::equal(dg.begin(), dg.end(), b);
        if (memcmp(b, dg.data(), std::min<size_t>(dg.size(), 4)) != 0)
            return false;
        for (size_t n = 0; n < static_cast<size_t>(kPlayed) && 4 + n < dg.size(); ++n) {
            int16_t s;
            memcpy(&s, b + 4 + 2 * n, 2);
            if (s != alaw_decode(dg[4 + n]))
                return false;
        }
        return true;
    };
    std::string played = d.unit.read_file("/tmp/played.bin");
    int blocks = 0, matched = 0, foreign = 0;
    size_t next = 0;
    for (size_t at = kBlock; at + kBlock <= played.size(); at += kBlock, ++blocks) {
        const uint8_t* b = reinterpret_cast<const uint8_t*>(played.data() + at);
        size_t j = next;
        while (j < sent.size() && !matches(b, sent[j]))
            ++j;
        if (j == sent.size()) {
            if (++foreign <= 3)
                ADD_FAILURE() << "played block " << blocks << " follows no peer datagram from " << next << " on";
            continue;
        }
        ++matched;
        next = j + 1;
    }
    printf("garbage: peer sent %d, strangers sent %d, dropped and logged %d; played %d blocks, %d from peer "
           "datagrams in order, %d not; descriptors %d -> %d, RSS %ld -> %ld kB\n",
           peer_sent, stranger_sent, dropped, blocks, matched, foreign, before.fds, after.fds, before.rss_kb,
           after.rss_kb);
    EXPECT_GT(peer_sent, kSeconds * 80);
    EXPECT_GT(dropped, 0);
    EXPECT_LE(dropped, 5) << "five lines a minute at most";
    EXPECT_EQ(peer_logged, 0);
    EXPECT_GT(blocks, 0);
    EXPECT_EQ(foreign, 0);
    EXPECT_EQ(before.fds, after.fds) << before.fd_list << after.fd_list;
#ifndef SANITIZED_DAEMONS
    // Sanitized, freed memory stays in quarantine and the figure grows with every log line.
    EXPECT_LE(after.rss_kb, before.rss_kb + 1024);
#endif
}

namespace {

// The intercom's own packets, as tshark saw them leave (UDP payloads in hex), counted and
// checked for what a silent capture must give: every A-law byte 0xD5.
struct SentPackets {
    int count = 0;
    int not_silence = 0;
};

SentPackets sent_packets(const std::string& hex_lines)
{
    SentPackets s;
    for (const std::string& line : split(hex_lines, '\n')) {
        // tshark's own lines (capturing, counts) share the file.
        if (line.empty() || line.find_first_not_of("0123456789abcdef") != std::string::npos)
            continue;
        std::vector<uint8_t> p = from_hex(line);
        ++s.count;
        bool silent = p.size() == 776;
        for (size_t i = 4; silent && i < 772; ++i)
            silent = p[i] == 0xD5;
        s.not_silence += !silent;
    }
    return s;
}

// Processor time of the daemon so far, in seconds.
double cpu_seconds(DuplexaUnit& d)
{
    RunResult r = d.unit.sh("cut -d' ' -f14,15 /proc/$(pidof duplexa)/stat; getconf CLK_TCK");
    std::istringstream in(r.out);
    double user = 0, system = 0, tick = 100;
    in >> user >> system >> tick;
    return (user + system) / tick;
}

struct FaultCase {
    const char* name;
    std::vector<std::string> sim_options;
};

class DuplexaFaultyBoard : public ::testing::TestWithParam<FaultCase> {
protected:
    DuplexaUnit d{std::string("duplexa_faulty_board_") + GetParam().name};

    std::string from_dir(const std::string& file) const
    {
        std::ifstream in(d.unit.dir() + "/" + file);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

// The peer talks at the intercom's own rate: 776-byte packets, each numbered in its first
// bytes and filled with one A-law byte of its own.
const char* const kTalk = R"(
import socket, sys, time
self_addr, peer, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((peer, 0))
end = time.monotonic() + seconds
seq = 0
while time.monotonic() < end:
    s.sendto(bytes([0xB5, seq >> 8 & 0xFF, seq & 0xFF, 0]) + bytes([(seq * 7 + 1) & 0xFF]) * 772, (self_addr, 4956))
    seq += 1
    time.sleep(0.096)
print(seq)
)";

} // namespace

// Failed opens and requests of the board's devices, and capture index registers that jump:
// the daemon lives, sends no more than the capture makes and nothing but what it captured
// (silence here), spends little processor time, and plays only the peer's packets.
TEST_P(DuplexaFaultyBoard, LivesCalmlyAndPlaysOnlyThePeer)
{
    RunResult net = d.unit.sh(std::string("ip addr add ") + kSelf + "/32 dev lo && ip addr add " + kPeer +
                              "/32 dev lo && ip link set lo up && ip addr add " + kOutSrc +
                              "/32 dev lo && ip route add 10.77.1.0/24 dev lo");
    ASSERT_EQ(net.status, 0) << net.out;
    d.board({kRoleReceiver, 0x104, kModel64});
    d.store("TOS=0xB8\n");
    d.para(std::string("OUT_DEST=") + kOutDest + "\nOUT_SRC=" + kOutSrc + "\nIN_DEST=" + kSelf + "\nIN_SRC=" +
           kPeer + "\n");
    start_bg(d.unit, "tshark", {"tshark", "-i", "lo", "-l", "-f", std::string("udp and dst host ") + kOutDest, "-T",
                                "fields", "-e", "udp.payload"});
    ASSERT_TRUE(SimUnit::wait_for([&] { return from_dir("tshark.out").find("Capturing on") != std::string::npos; },
                                  10s))
        << from_dir("tshark.out");
    auto started = std::chrono::steady_clock::now();
    std::vector<std::string> options = GetParam().sim_options;
    options.insert(options.end(), {"--played", "/tmp/played.bin"});
    d.start(options);
    ASSERT_TRUE(d.wait_log("Recv Ip=", 20s)) << d.log() << d.output() << d.sim_log();
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(d.alive()) << d.log() << d.output();

    double cpu_before = cpu_seconds(d);
    auto window_start = std::chrono::steady_clock::now();
    std::ofstream(d.unit.host_path("/tmp/talk.py")) << kTalk;
    RunResult talk = d.unit.run({"python3", "/tmp/talk.py", kSelf, kPeer, std::to_string(kSeconds)}, 60000);
    ASSERT_EQ(talk.status, 0) << talk.out;
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(d.alive()) << d.log() << d.output();
    double cpu = cpu_seconds(d) - cpu_before;
    double window = std::chrono::duration<double>(std::chrono::steady_clock::now() - window_start).count();
    double running = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    d.unit.sh("kill \"$(cat /tmp/tshark.pid)\"");
    std::string sim_log = d.sim_log();
    int failed = 0, jumps = 0;
    for (size_t at = 0; (at = sim_log.find("failed (fault)", at)) != std::string::npos; ++at)
        ++failed;
    for (size_t at = 0; (at = sim_log.find("capture index jump:", at)) != std::string::npos; ++at)
        ++jumps;

    // Played: the peer's packets, in order, each decoded whole.
    std::string all = d.unit.read_file("/tmp/played.bin");
    int played = 0, foreign = 0, last_seq = -1;
    for (size_t at = 0; at + kBlock <= all.size(); at += kBlock, ++played) {
        const auto* b = reinterpret_cast<const uint8_t*>(all.data() + at);
        int seq = b[1] << 8 | b[2];
        bool ok = b[0] == 0xB5 && b[3] == 0 && seq > last_seq;
        int16_t want = alaw_decode(static_cast<uint8_t>(seq * 7 + 1));
        for (int n = 0; ok && n < kPlayed; ++n) {
            int16_t s;
            memcpy(&s, b + 4 + 2 * n, 2);
            ok = s == want;
        }
        foreign += !ok;
        if (ok)
            last_seq = seq;
    }
    SentPackets sent = sent_packets(from_dir("tshark.out"));
    // The capture makes a block every 96 ms; a small margin for a backlog caught up.
    const int sent_bound = static_cast<int>(running / 0.096 * 1.1) + 40;
    printf("faulty board (%s): %d failed device requests, %d index jumps; CPU %.2f s in %.2f s (%.1f %%); sent %d "
           "packets in %.1f s (bound %d), %d not silence; peer sent %s packets, played %d, %d not the peer's\n",
           GetParam().name, failed, jumps, cpu, window, 100 * cpu / window, sent.count, running, sent_bound,
           sent.not_silence, talk.out.substr(0, talk.out.find('\n')).c_str(), played, foreign);
    EXPECT_LT(cpu / window, 0.15) << "a busy loop";
    EXPECT_LE(sent.count, sent_bound);
    EXPECT_GT(sent.count, 0);
    EXPECT_EQ(sent.not_silence, 0);
    EXPECT_GT(played, kSeconds * 5);
    EXPECT_EQ(foreign, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DuplexaFaultyBoard,
    ::testing::Values(
        FaultCase{"FailedRequests",
                  {"--fail", "/dev/codec_audioBi:3", "--fail", "/dev/i2c-sw:2", "--fail", "/dev/codec-gpio1:2"}},
        FaultCase{"IndexJumps", {"--index-jumps", "40", "--seed", "7"}},
        FaultCase{"Both", {"--fail", "/dev/codec_audioBi:4", "--index-jumps", "25", "--seed", "11"}}),
    [](const ::testing::TestParamInfo<FaultCase>& p) { return std::string(p.param.name); });
