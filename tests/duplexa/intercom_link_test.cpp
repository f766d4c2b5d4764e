// Two simulated units joined by a veth pair, each running duplexa on its own simulated board:
// speech both ways, unicast and multicast. tshark on the link sees the datagrams; sox
// decodes their A-law bytes as the reference for what the other unit played. The kernel
// counts how often each daemon wakes while it talks. Beside them, one unit's sending thread
// held up for seconds, which must not leave it sending stale speech.
#include "duplexa_unit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr size_t kPacket = 776;
constexpr size_t kBlock = 1544;
constexpr int kSamples = 768;
constexpr int kPlayed = 770;
// Enough blocks for the three seconds of tone and some silence after it.
constexpr size_t kBlocksWanted = 36;
const char* const kAddrA = "10.77.0.1";
const char* const kAddrB = "10.77.0.2";
// Wake-ups per second of a whole duplexa process (its threads and the simulator's): about 32
// when it sleeps to the capture's cadence and blocks in its receive, over 900 when it polls.
// Generous for a loaded machine.
constexpr double kMaxWakeupsPerSecond = 100;
// Blocks already waiting on unit A when its capture starts: its sending thread discards them.
constexpr unsigned kBacklogA = 5;

struct Datagram {
    std::string src;
    std::string dst;
    int dport = 0;
    int tos = -1;
    int ttl = -1;
    std::vector<uint8_t> payload;
};

std::vector<uint8_t> from_hex(const std::string& text)
{
    std::vector<uint8_t> out;
    std::string h;
    for (char ch : text)
        if (isxdigit(static_cast<unsigned char>(ch)))
            h += ch;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<uint8_t>(strtoul(h.substr(i, 2).c_str(), nullptr, 16)));
    return out;
}

std::string slurp_host(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<int16_t> read_s16le(const std::string& path)
{
    std::string s = slurp_host(path);
    std::vector<int16_t> out(s.size() / 2);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<int16_t>(static_cast<uint8_t>(s[2 * i]) | static_cast<uint8_t>(s[2 * i + 1]) << 8);
    return out;
}

// sox's A-law decoding of bytes 4 to 773 of every datagram: 770 samples each.
std::vector<int16_t> sox_reference(const std::vector<Datagram>& sent, const std::string& dir)
{
    std::string al = dir + "/sent.al";
    std::string raw = dir + "/sent.raw";
    {
        std::ofstream out(al, std::ios::binary);
        for (const Datagram& d : sent)
            out.write(reinterpret_cast<const char*>(d.payload.data() + 4), kPlayed);
    }
    std::string cmd = "sox -D -t raw -r 8000 -c 1 -e a-law -b 8 " + al + " -t raw -e signed-integer -b 16 -L " + raw;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return read_s16le(raw);
}

struct Blocks {
    std::vector<std::string> blocks; // 1544 bytes each, as the device got them
};

Blocks played_blocks(const SimUnit& unit)
{
    std::string s = slurp_host(unit.host_path("/tmp/played.bin"));
    Blocks b;
    for (size_t at = 0; at + kBlock <= s.size(); at += kBlock)
        b.blocks.push_back(s.substr(at, kBlock));
    return b;
}

// Times the kernel switched to any thread of the unit's duplexa.
long long wakeups(SimUnit& unit)
{
    RunResult r = unit.sh("cat /proc/\"$(pidof duplexa)\"/task/*/schedstat");
    long long total = 0;
    for (const std::string& line : split(r.out, '\n')) {
        std::vector<std::string> f = split(line, ' ');
        if (f.size() >= 3)
            total += atoll(f[2].c_str());
    }
    return total;
}

int16_t sample(const std::string& block, int n)
{
    int16_t s;
    memcpy(&s, block.data() + 4 + 2 * n, 2);
    return s;
}

class Link : public ::testing::Test {
protected:
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    DuplexaUnit a{"link_" + name + "_a"};
    DuplexaUnit b{"link_" + name + "_b"};
    std::vector<int16_t> tone_a, tone_b;

    void SetUp() override
    {
        link_units(a.unit, kAddrA, b.unit, kAddrB);
        a.board({kRoleTransmitter, 0x104, kModel64}); // a transmitter: IN_SRC optional, left out
        b.board({kRoleReceiver, 0x104, kModel64});
        a.store("TOS=b8\nMULTICAST_TTL=7\n");
        b.store("TOS=0xB8\nMULTICAST_TTL=9\n");
        tone_a = make_tone(a, "440");
        tone_b = make_tone(b, "1000");
    }

    std::vector<int16_t> make_tone(DuplexaUnit& d, const std::string& freq)
    {
        std::string path = d.unit.host_path("/tmp/tone.raw");
        std::string cmd = "sox -D -n -r 8000 -c 1 -b 16 -e signed-integer -L " + path + " synth 3 sine " + freq +
                          " vol 0.6";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return read_s16le(path);
    }

    void start_capture()
    {
        a.unit.spawn({"/bin/sh", "-c", "echo $$ > /tmp/tshark.pid; exec tshark -i eth0 -f udp -w /tmp/link.pcap"},
                     "tshark.out");
        ASSERT_TRUE(SimUnit::wait_for(
            [&] { return slurp_host(a.unit.dir() + "/tshark.out").find("Capturing on") != std::string::npos; }, 15s))
            << slurp_host(a.unit.dir() + "/tshark.out");
    }

    void stop_capture()
    {
        a.unit.sh("kill -INT \"$(cat /tmp/tshark.pid)\"");
        ASSERT_TRUE(SimUnit::wait_for([&] { return a.unit.sh("kill -0 \"$(cat /tmp/tshark.pid)\" 2>/dev/null").status != 0; },
                                      20s));
    }

    void start_duplexa(DuplexaUnit& d, unsigned backlog)
    {
        d.start({"--capture", "/tmp/tone.raw", "--played", "/tmp/played.bin", "--backlog", std::to_string(backlog)});
    }

    bool both_played(size_t n)
    {
        return played_blocks(a.unit).blocks.size() >= n && played_blocks(b.unit).blocks.size() >= n;
    }

    // One datagram of 776 bytes with a header no unit sends, from 127.0.0.1 to the unit itself.
    static void inject(DuplexaUnit& d, int port)
    {
        RunResult r = d.unit.run({"bash", "-c",
                                  "exec 3>/dev/udp/127.0.0.1/" + std::to_string(port) +
                                      " && printf '\\x7e\\x7e\\x7e\\x7e%772s' '' >&3"});
        ASSERT_EQ(r.status, 0) << r.out;
    }

    // Both units talk until each has played enough; a stranger sends to each on the way.
    void talk(int port)
    {
        start_capture();
        start_duplexa(a, kBacklogA);
        start_duplexa(b, 0);
        ASSERT_TRUE(SimUnit::wait_for([&] { return both_played(8); }, 30s)) << a.log() << b.log() << a.output();
        long long woke_a = wakeups(a.unit), woke_b = wakeups(b.unit);
        auto since = std::chrono::steady_clock::now();
        inject(a, port);
        inject(b, port);
        ASSERT_TRUE(SimUnit::wait_for([&] { return both_played(kBlocksWanted); }, 30s)) << a.log() << b.log();
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
        double rate_a = static_cast<double>(wakeups(a.unit) - woke_a) / seconds;
        double rate_b = static_cast<double>(wakeups(b.unit) - woke_b) / seconds;
        printf("wake-ups per second over %.1f s of speech: A %.0f, B %.0f\n", seconds, rate_a, rate_b);
        EXPECT_LT(rate_a, kMaxWakeupsPerSecond) << "unit A polls";
        EXPECT_LT(rate_b, kMaxWakeupsPerSecond) << "unit B polls";
        // Both at once, so that neither keeps sending to a unit that no longer plays.
        std::thread stop_a([&] { a.unit.sh("kill -KILL $(pidof duplexa)"); });
        b.unit.sh("kill -KILL $(pidof duplexa)");
        stop_a.join();
        std::this_thread::sleep_for(300ms);
        stop_capture();
    }

    std::vector<Datagram> captured()
    {
        RunResult r = a.unit.run({"tshark", "-r", "/tmp/link.pcap", "-Y", "udp", "-T", "fields", "-e", "ip.src", "-e",
                                  "ip.dst", "-e", "udp.dstport", "-e", "ip.dsfield", "-e", "ip.ttl", "-e", "udp.payload"},
                                 60000);
        EXPECT_EQ(r.status, 0) << r.out;
        std::vector<Datagram> out;
        for (const std::string& line : split(r.out, '\n')) {
            std::vector<std::string> f = split(line, '\t');
            if (f.size() != 6)
                continue;
            Datagram d;
            d.src = f[0];
            d.dst = f[1];
            d.dport = atoi(f[2].c_str());
            d.tos = static_cast<int>(strtol(f[3].c_str(), nullptr, 0));
            d.ttl = atoi(f[4].c_str());
            d.payload = from_hex(f[5]);
            out.push_back(d);
        }
        return out;
    }

    static std::vector<Datagram> from(const std::vector<Datagram>& all, const std::string& src)
    {
        std::vector<Datagram> out;
        for (const Datagram& d : all)
            if (d.src == src)
                out.push_back(d);
        return out;
    }

    // Every datagram of one sender: its size, fixed bytes, block number, the previous
    // packet's counter in its trailer, its type of service and, for multicast, its TTL.
    static void expect_datagrams(const std::vector<Datagram>& sent, const std::string& dst, int port, int ttl,
                                 unsigned backlog, int tos)
    {
        ASSERT_GE(sent.size(), kBlocksWanted);
        for (size_t i = 0; i < sent.size(); ++i) {
            const Datagram& d = sent[i];
            SCOPED_TRACE("datagram " + std::to_string(i) + " from " + d.src);
            ASSERT_EQ(d.payload.size(), kPacket);
            EXPECT_EQ(d.dst, dst);
            EXPECT_EQ(d.dport, port);
            EXPECT_EQ(d.tos, tos);
            if (ttl > 0) {
                EXPECT_EQ(d.ttl, ttl);
            }
            EXPECT_EQ(d.payload[0], 0x02);
            EXPECT_EQ(d.payload[1], static_cast<uint8_t>(i + backlog)); // the simulator's block number
            EXPECT_EQ(d.payload[2], 0x02);
            EXPECT_EQ(d.payload[3], 0xC1);
            unsigned counter = d.payload[772] << 8 | d.payload[773];
            EXPECT_EQ(counter, i == 0 ? 0u : static_cast<unsigned>(i - 1));
            EXPECT_EQ(d.payload[774] | d.payload[775], 0);
        }
    }

    // The sender's tone, from its first block on, within the A-law step of every sample (sox
    // decoding).
    static void expect_tone(const std::vector<int16_t>& reference, const std::vector<int16_t>& tone)
    {
        size_t blocks = tone.size() / kSamples;
        ASSERT_GE(reference.size() / kPlayed, blocks);
        int wrong = 0;
        for (size_t k = 0; k < blocks; ++k)
            for (int n = 0; n < kSamples; ++n) {
                int s = tone[k * kSamples + static_cast<size_t>(n)];
                int got = reference[k * kPlayed + static_cast<size_t>(n)];
                if (abs(got - s) > 8 + abs(s) / 32 && ++wrong <= 3)
                    ADD_FAILURE() << "block " << k << " sample " << n << ": sent " << s << ", carried " << got;
            }
        EXPECT_EQ(wrong, 0);
    }

    // What the receiver played is, block by block and sample for sample, sox's decoding of
    // a contiguous run of the datagrams sent to it, up to the last ones in flight.
    void expect_played(const Blocks& played, const std::vector<Datagram>& sent, const std::vector<int16_t>& ref)
    {
        ASSERT_GE(played.blocks.size(), kBlocksWanted);
        auto matches = [&](const std::string& block, size_t i) {
            if (memcmp(block.data(), sent[i].payload.data(), 4) != 0)
                return false;
            for (int n = 0; n < kPlayed; ++n)
                if (sample(block, n) != ref[i * kPlayed + static_cast<size_t>(n)])
                    return false;
            return true;
        };
        size_t first = 0;
        while (first < sent.size() && !matches(played.blocks[0], first))
            ++first;
        ASSERT_LT(first, sent.size()) << "the first played block was never sent";
        ASSERT_LE(first + played.blocks.size(), sent.size()) << "more played than sent";
        for (size_t i = 0; i < played.blocks.size(); ++i)
            ASSERT_TRUE(matches(played.blocks[i], first + i)) << "played block " << i << ", datagram " << first + i;
        EXPECT_LE(sent.size() - first - played.blocks.size(), 4u) << "datagrams sent but not played";
    }

    void check(int port, const std::string& to_a, const std::string& to_b, int ttl_a, int ttl_b, int tos = 0xB8)
    {
        std::vector<Datagram> all = captured();
        std::vector<Datagram> a_sent = from(all, kAddrA);
        std::vector<Datagram> b_sent = from(all, kAddrB);
        {
            SCOPED_TRACE("from A");
            expect_datagrams(a_sent, to_b, port, ttl_a, kBacklogA, tos);
        }
        {
            SCOPED_TRACE("from B");
            expect_datagrams(b_sent, to_a, port, ttl_b, 0, tos);
        }
        std::vector<int16_t> ref_a = sox_reference(a_sent, a.unit.dir());
        std::vector<int16_t> ref_b = sox_reference(b_sent, b.unit.dir());
        expect_tone(ref_a, tone_a);
        expect_tone(ref_b, tone_b);

        // B has IN_SRC = A: the stranger's datagram is dropped with its line.
        EXPECT_TRUE(b.log_has("audio recevied from unknown device(127.0.0.1)!\n")) << b.log();
        Blocks at_b = played_blocks(b.unit);
        {
            SCOPED_TRACE("played at B");
            expect_played(at_b, a_sent, ref_a);
        }
        // A, a transmitter without IN_SRC, plays every sender: the stranger's block too.
        Blocks at_a = played_blocks(a.unit);
        Blocks from_b;
        int strangers = 0;
        for (const std::string& blk : at_a.blocks) {
            if (blk.compare(0, 4, "\x7e\x7e\x7e\x7e") == 0)
                ++strangers;
            else
                from_b.blocks.push_back(blk);
        }
        EXPECT_EQ(strangers, 1);
        EXPECT_FALSE(a.log_has("unknown device"));
        {
            SCOPED_TRACE("played at A");
            expect_played(from_b, b_sent, ref_b);
        }
    }
};

} // namespace

TEST_F(Link, UnicastBothWays)
{
    a.para(std::string("OUT_DEST=") + kAddrB + "\nOUT_SRC=" + kAddrA + "\nIN_DEST=" + kAddrA + "\n");
    b.para(std::string("OUT_DEST=") + kAddrA + "\nOUT_SRC=" + kAddrB + "\nIN_DEST=" + kAddrB + "\nIN_SRC=" + kAddrA + "\n");
    ASSERT_NO_FATAL_FAILURE(talk(4956));
    EXPECT_TRUE(a.log_has("multicast=10.77.0.2:4956,A4D0002,A4D0002\n")) << a.log();
    check(4956, kAddrA, kAddrB, 0, 0);
}

// Each unit receives on its own group and sends to the other's.
TEST_F(Link, MulticastBothWays)
{
    a.para(std::string("OUT_DEST=239.9.0.2\nOUT_SRC=") + kAddrA + "\nIN_DEST=239.9.0.1\n");
    b.para(std::string("OUT_DEST=239.9.0.1\nOUT_SRC=") + kAddrB + "\nIN_DEST=239.9.0.2\nIN_SRC=" + kAddrA + "\n");
    ASSERT_NO_FATAL_FAILURE(talk(49501));
    EXPECT_TRUE(a.log_has("multicast=239.9.0.2:49501,EF090002,EF090002\nRecv Ip=239.9.0.1:49501\n")) << a.log();
    check(49501, "239.9.0.1", "239.9.0.2", 7, 9);
}

// Both units send to and receive on one group: each hears only the other, never itself.
TEST_F(Link, PartyLineBothWays)
{
    const std::string group = "239.9.0.3";
    a.para("OUT_DEST=" + group + "\nOUT_SRC=" + kAddrA + "\nIN_DEST=" + group + "\n");
    b.para("OUT_DEST=" + group + "\nOUT_SRC=" + kAddrB + "\nIN_DEST=" + group + "\nIN_SRC=" + kAddrA + "\n");
    ASSERT_NO_FATAL_FAILURE(talk(49501));
    EXPECT_FALSE(b.log_has(std::string("unknown device(") + kAddrB + ")")) << b.log();
    EXPECT_FALSE(b.log_has("joining")) << b.log();
    // A plays nothing but B's datagrams and the stranger's (check), B nothing but A's.
    check(49501, group, group, 7, 9);
}

// Without TOS and MULTICAST_TTL in the stores: type of service 0, time to live 1.
TEST_F(Link, DefaultsBothWays)
{
    a.store("");
    b.store("");
    a.para(std::string("OUT_DEST=239.9.0.2\nOUT_SRC=") + kAddrA + "\nIN_DEST=239.9.0.1\n");
    b.para(std::string("OUT_DEST=239.9.0.1\nOUT_SRC=") + kAddrB + "\nIN_DEST=239.9.0.2\nIN_SRC=" + kAddrA + "\n");
    ASSERT_NO_FATAL_FAILURE(talk(49501));
    check(49501, "239.9.0.1", "239.9.0.2", 1, 1, 0);
}

// The sending thread held up in a capture request for longer than the burst its guard
// allows (32 blocks, about 3 s): once it runs again, what it sends is fresh within a second,
// the blocks that waited meanwhile dropped rather than sent late.
TEST(Sender, DropsStaleSpeechAfterAStall)
{
    DuplexaUnit d("link_sender_stall");
    d.board({kRoleReceiver, 0x104, kModel64});
    d.store("TOS=0xB8\n");
    d.para("OUT_DEST=127.0.0.1\nOUT_SRC=127.0.0.1\nIN_DEST=127.0.0.1\nIN_SRC=127.0.0.1\n");
    d.start({"--capture-stall", "1500:6500"});
    ASSERT_TRUE(SimUnit::wait_for([&] { return d.sim_log().find("audio capture stall over") != std::string::npos; },
                                  40s))
        << d.log() << d.output() << d.sim_log();
    std::this_thread::sleep_for(3s);
    std::string log = d.sim_log();

    auto stamp = [](const std::string& rest) { return atoll(rest.substr(rest.find("t_us=") + 5).c_str()) / 1e6; };
    std::vector<std::string> over = sim_lines(log, "audio capture stall over ");
    ASSERT_EQ(over.size(), 1u) << log;
    double resumed = stamp(over[0]);
    std::vector<double> made;
    for (const std::string& rest : sim_lines(log, "audio block=")) {
        size_t k = strtoul(rest.c_str(), nullptr, 10);
        if (made.size() <= k)
            made.resize(k + 1, -1);
        made[k] = stamp(rest);
    }
    int fresh = 0;
    double worst = 0;
    for (const std::string& rest : sim_lines(log, "audio capture block=")) {
        size_t k = strtoul(rest.c_str(), nullptr, 10);
        double read = stamp(rest);
        if (read < resumed + 1.0 || k >= made.size() || made[k] < 0)
            continue;
        ++fresh;
        worst = std::max(worst, read - made[k]);
    }
    printf("blocks read from 1 s after the stall: %d, longest capture to send %.3f s\n", fresh, worst);
    EXPECT_GE(fresh, 15) << log;
    EXPECT_LT(worst, 0.2);
}

// A unit that sends to itself on a board that misbehaves: every block it plays back was made
// less than the stale limit (and the loopback's way) before, and no read finds nothing.
struct FaultyCapture {
    const char* name;
    std::vector<std::string> options;
};

class SenderOnFaultyBoard : public ::testing::TestWithParam<FaultyCapture> {};

TEST_P(SenderOnFaultyBoard, SendsOnlyFreshSpeech)
{
    DuplexaUnit d(std::string("link_faulty_") + GetParam().name);
    d.board({kRoleReceiver, 0x104, kModel64});
    d.store("TOS=0xB8\n");
    d.para("OUT_DEST=127.0.0.1\nOUT_SRC=127.0.0.1\nIN_DEST=127.0.0.1\nIN_SRC=127.0.0.1\n");
    std::vector<std::string> options = GetParam().options;
    options.push_back("--realtime-clock");
    d.start(options);
    std::this_thread::sleep_for(12s);
    std::string log = d.sim_log();
    auto stamp = [](const std::string& rest) { return atoll(rest.substr(rest.find("t_us=") + 5).c_str()) / 1e6; };
    std::vector<double> made;
    for (const std::string& rest : sim_lines(log, "audio block=")) {
        size_t k = strtoul(rest.c_str(), nullptr, 10);
        if (made.size() <= k)
            made.resize(k + 1, -1);
        made[k] = stamp(rest);
    }
    // A played block carries its number's low byte: the newest block made with it.
    int played = 0;
    double worst = 0;
    for (const std::string& rest : sim_lines(log, "audio play block=")) {
        size_t low = strtoul(rest.c_str(), nullptr, 10);
        double at = stamp(rest);
        double age = -1;
        for (size_t k = low; k < made.size(); k += 256)
            if (made[k] >= 0 && made[k] <= at)
                age = at - made[k];
        ASSERT_GE(age, 0) << "played block " << low << " never made";
        ++played;
        worst = std::max(worst, age);
    }
    printf("%s: %d blocks played, the oldest %.3f s after it was made\n", GetParam().name, played, worst);
    EXPECT_GE(played, 15) << d.log() << log.substr(0, 4000); // start-up and the faults take the rest
    EXPECT_LT(worst, 0.45);
    EXPECT_TRUE(sim_lines(log, "audio capture: nothing waiting").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Boards, SenderOnFaultyBoard,
    ::testing::Values(FaultyCapture{"fast_clock", {"--clock-ppm", "5000"}},
                      FaultyCapture{"slow_clock", {"--clock-ppm", "-5000", "--jitter", "2000"}},
                      FaultyCapture{"stop_then_burst", {"--capture-stop", "2000:5000:burst"}},
                      FaultyCapture{"indices_ahead", {"--indices", "ahead"}},
                      FaultyCapture{"backlog_zero_stall", {"--backlog-reads", "0", "--capture-stall", "2000:4000"}}),
    [](const ::testing::TestParamInfo<FaultyCapture>& i) { return std::string(i.param.name); });
