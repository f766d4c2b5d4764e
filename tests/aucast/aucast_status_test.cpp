// aucast's status file on a simulated unit: what it says against what the receivers got, a
// file that readers always find whole, and names planted where it is written.
#include "aucast_on_unit.h"
#include "background.h"
#include "text_match.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

constexpr const char* kStatus = "/var/run/aucast.status";

// Reads the status with Python's JSON parser (a real judge of the format) and prints it flat:
// "intake FRAMES DROPPED", "updated SECONDS", then one line per receiver.
constexpr const char* kFlatten = R"(
import json, sys
s = json.load(open(sys.argv[1]))
print("intake", s["intake"]["frames"], s["intake"]["dropped"])
print("updated", s["updated"])
print("mode", s["delivery_mode"], s["pid"] > 0, s["started"] > 0, s["version"] != "")
for r in s["receivers"]:
    print("rx", r["rtp_port"], r["rtcp_port"], r["addr"], r["kind"], r["packets"], r["octets"],
          r["send_failures"], json.dumps(r["last_error"]), json.dumps(r["tag"]))
)";

// Parses the status again and again for SECONDS; fails on the first text that does not parse.
// Prints the reads and the distinct rewrites it saw.
constexpr const char* kReader = R"(
import json, sys, time
end = time.monotonic() + float(sys.argv[2])
reads, seen = 0, set()
while time.monotonic() < end:
    with open(sys.argv[1], "rb") as f:
        text = f.read()
    try:
        seen.add(json.loads(text)["updated"])
    except Exception as e:
        print("unparsable after", reads, "reads:", e, repr(text[:200]), repr(text[-200:]))
        sys.exit(1)
    reads += 1
print("reads", reads, "rewrites", len(seen))
)";

class AucastStatus : public ::testing::Test {
protected:
    SimUnit unit{::testing::UnitTest::GetInstance()->current_test_info()->name()};

    void ctl(const std::vector<std::string>& args)
    {
        RunResult r = unitctl_run(unit, args);
        ASSERT_EQ(r.status, 0) << r.out;
    }

    void configure()
    {
        ctl({"create"});
        ctl({"set", "mtu=1500", "delivery_mode=1", "rtcp_enable=1", "audio_source_select=0", "channel_mode=1",
             "audio_codec=1", "rate_mode=0"});
    }

    void start_service()
    {
        configure();
        std::string why;
        ASSERT_TRUE(start_aucast(unit, &why)) << why;
    }

    RunResult flat_status()
    {
        return unit.run({"/usr/bin/python3", "-c", kFlatten, kStatus});
    }
};

bool udp_port_bound(SimUnit& unit, int port)
{
    char hex[8];
    snprintf(hex, sizeof hex, "%04X", port);
    return unit.sh(std::string("grep -q ':") + hex + " ' /proc/net/udp").status == 0;
}

} // namespace

// Three sending receivers (one on a port nobody listens on) and a receive-only one. Frames of
// one payload and of two (sent in one train where the kernel segments, else packet by packet).
// Each reachable receiver's packets and octets are what its listener got, datagram for
// datagram; the unreachable one shows its failures and why.
TEST_F(AucastStatus, ListsEveryReceiverWithWhatItGot)
{
    start_service();
    start_bg(unit, "udpsink", {bin_path("udpsink"), "5004", "5005", "5020", "5021"});
    ASSERT_TRUE(SimUnit::wait_for([&] { return udp_port_bound(unit, 5021); }, 5s));
    ctl({"add", "127.0.0.1", "5004", "5005", "RTSP"});
    ctl({"add", "127.0.0.1", "5010", "5011", "cam \"2\"\\"});
    ctl({"add", "127.0.0.1", "5020", "5021", "TS"});
    ctl({"add", "127.0.0.2", "6000", "6001", "pcmtap"});

    RunResult r = unit.sh("head -c 146000 /dev/urandom > /tmp/noise.raw");
    ASSERT_EQ(r.status, 0) << r.out;
    r = unit.run({bin_path("pcmsend"), "--file", "/tmp/noise.raw", "--frame", "1460", "--count", "30", "--speed", "4"});
    ASSERT_EQ(r.status, 0) << r.out;
    r = unit.run({bin_path("pcmsend"), "--file", "/tmp/noise.raw", "--frame", "2920", "--count", "20", "--speed", "4"});
    ASSERT_EQ(r.status, 0) << r.out;

    // What each listening port got: datagrams and their bytes.
    std::map<int, std::pair<long, long>> got;
    auto count_got = [&] {
        got.clear();
        for (const std::string& line : split(bg_output(unit, "udpsink"), '\n')) {
            std::vector<std::string> f = split(line, ' ');
            if (f.size() >= 4 && (f[0] == "5004" || f[0] == "5020")) {
                got[std::stoi(f[0])].first += 1;
                got[std::stoi(f[0])].second += std::stol(f[1]);
            }
        }
        return got[5004].first == 70 && got[5020].first == 70;
    };
    ASSERT_TRUE(SimUnit::wait_for(count_got, 5s)) << bg_output(unit, "udpsink");

    // A rewrite after the last frame.
    RunResult flat;
    ASSERT_TRUE(SimUnit::wait_for([&] {
        flat = flat_status();
        return flat.status == 0 && flat.out.find("intake 50 0\n") != std::string::npos;
    }, 5s)) << flat.out << unit.read_file("/tmp/.print_aucast");
    EXPECT_NE(flat.out.find("mode rtp True True True\n"), std::string::npos) << flat.out;

    std::map<int, std::vector<std::string>> rows;
    for (const std::string& line : split(flat.out, '\n')) {
        std::vector<std::string> f = split(line, ' ');
        if (f.size() >= 10 && f[0] == "rx")
            rows[std::stoi(f[1])] = f;
    }
    ASSERT_EQ(rows.size(), 4u) << flat.out;
    for (int port : {5004, 5020}) {
        const std::vector<std::string>& f = rows[port];
        EXPECT_EQ(f[5], std::to_string(got[port].first)) << flat.out;
        EXPECT_EQ(f[6], std::to_string(got[port].second)) << flat.out;
        EXPECT_EQ(f[7], "0") << flat.out;
        EXPECT_EQ(f[8], "null") << flat.out;
    }
    EXPECT_EQ(rows[5004][4], "rtsp");
    EXPECT_EQ(rows[5004][9], "\"RTSP\"");
    EXPECT_EQ(rows[5020][4], "ts");
    // The unreachable receiver: every refused send counted, the last one's reason; the tag's
    // quotes and backslash come back as they were sent.
    const std::vector<std::string>& dead = rows[5010];
    EXPECT_EQ(dead[2], "5011");
    EXPECT_EQ(dead[4], "other");
    EXPECT_NE(dead[7], "0") << flat.out;
    EXPECT_EQ(dead[8] + " " + dead[9], "\"Connection refused\"") << flat.out;
    EXPECT_NE(flat.out.find(" \"cam \\\"2\\\"\\\\\"\n"), std::string::npos) << flat.out;
    const std::vector<std::string>& tap = rows[6000];
    EXPECT_EQ(tap[3], "127.0.0.2");
    EXPECT_EQ(tap[4], "receive-only");
    EXPECT_EQ(tap[5], "0");

    // The same at a glance: one row per receiver.
    RunResult table = unitctl_run(unit, {"status"});
    ASSERT_EQ(table.status, 0) << table.out;
    for (const std::string& row :
         {"^ +0 127\\.0\\.0\\.1 +5004 +5005 rtsp +RTSP +" + rows[5004][5] + " +" + rows[5004][6] + " +0 -$",
          "^ +1 127\\.0\\.0\\.1 +5010 +5011 other +cam \"2\"\\\\ +[0-9]+ +[0-9]+ +" + dead[7] +
              " Connection refused$",
          std::string("^ +3 127\\.0\\.0\\.2 +6000 +6001 receive-only +pcmtap +0 +0 +0 -$")})
        EXPECT_TRUE(search_text(table.out, row, {.multiline = true})) << row << "\n" << table.out;
    EXPECT_NE(table.out.find("intake    50 frames, 0 dropped"), std::string::npos) << table.out;
}

// 32 receivers with long tags make a file of some kilobytes. A reader that parses it again and
// again for seconds always finds it whole; the name only ever arrives by a rename (never
// created, written or truncated in place), and the file is root's, mode 0644.
TEST_F(AucastStatus, ReadersNeverSeeItHalfWritten)
{
    start_service();
    for (int i = 0; i < 32; ++i)
        ctl({"add", "127.0.0.1", std::to_string(7000 + 2 * i), std::to_string(7001 + 2 * i),
             "tag-\"" + std::to_string(i) + "\"-xxxxx"});
    unit.spawn({bin_path("pcmsend"), "--seconds", "6"}, "pcmsend.out");
    ASSERT_TRUE(SimUnit::wait_for([&] { return flat_status().out.find("rx 7062 ") != std::string::npos; }, 5s))
        << flat_status().out;

    std::string dir = unit.host_path("/var/run");
    int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(in, 0);
    ASSERT_GE(inotify_add_watch(in, dir.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO), 0);

    RunResult reader = unit.run({"/usr/bin/python3", "-c", kReader, kStatus, "3.5"});
    ASSERT_EQ(reader.status, 0) << reader.out;
    std::vector<std::string> f = split(reader.out, ' ');
    ASSERT_GE(f.size(), 4u) << reader.out;
    EXPECT_GE(std::stol(f[1]), 100) << reader.out;
    EXPECT_GE(std::stoi(f[3]), 3) << "at least one rewrite a second: " << reader.out;

    int renames = 0;
    alignas(inotify_event) char buf[8192];
    ssize_t n;
    while ((n = read(in, buf, sizeof buf)) > 0) {
        for (char* p = buf; p < buf + n;) {
            const inotify_event* e = reinterpret_cast<const inotify_event*>(p);
            if (e->len > 0 && std::string(e->name) == "aucast.status") {
                EXPECT_EQ(e->mask & ~IN_ISDIR, static_cast<uint32_t>(IN_MOVED_TO)) << std::hex << e->mask;
                ++renames;
            }
            p += sizeof(inotify_event) + e->len;
        }
    }
    close(in);
    EXPECT_GE(renames, 3);

    struct stat st;
    ASSERT_EQ(lstat(unit.host_path(kStatus).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, geteuid()) << "the unit's root is the host's user that runs the units";
    EXPECT_EQ(st.st_nlink, 1u);
}

// The status is rewritten after the pass's frame has gone out, never between the wait that
// saw the frame and its delivery: a rename can take a millisecond on a disk file system, and
// the frame would wait for it once a second. strace starts the daemon and follows its calls
// (as the daemon's parent it needs no right to trace beyond that).
TEST_F(AucastStatus, RewriteWaitsUntilThePassFrameHasGone)
{
    configure();
    unit.spawn({"/usr/bin/strace", "-o", "/tmp/calls", "-e",
                "trace=pselect6,recvfrom,sendto,sendmsg,sendmmsg,rename,renameat,renameat2", bin_path("aucast")},
               "strace.out");
    ASSERT_TRUE(SimUnit::wait_for([&] { return aucast_log_has(unit, "RX-127.0.0.1:18005"); }, 10s))
        << aucast_log(unit);
    ctl({"add", "127.0.0.1", "7000", "7001"});
    RunResult fed = unit.run({bin_path("pcmsend"), "--seconds", "3.5"});
    ASSERT_EQ(fed.status, 0) << fed.out;
    // strace writes its last lines as it ends, which it does with the daemon (its child).
    RunResult stop = unit.sh("pkill -TERM -P " + std::to_string(unit.spawned_pid("strace.out")));
    ASSERT_EQ(stop.status, 0) << stop.out;
    ASSERT_TRUE(SimUnit::wait_for([&] { return !unit.spawned_end("strace.out").empty(); }, 10s));
    std::string calls = unit.read_file("/tmp/calls");
    ASSERT_NE(calls.find("recvfrom("), std::string::npos) << calls;

    // Each pass begins with its wait; in a pass that received a frame and rewrote the status,
    // the frame's send comes between the two.
    int passes_seen = 0;
    std::vector<std::string> lines = split(calls, '\n');
    for (size_t begin = 0; begin < lines.size();) {
        size_t end = begin + 1;
        while (end < lines.size() && lines[end].rfind("pselect6(", 0) != 0)
            ++end;
        long received = -1, sent = -1, renamed = -1;
        for (size_t i = begin; i < end; ++i) {
            const std::string& l = lines[i];
            if (received < 0 && l.rfind("recvfrom(", 0) == 0 && l.find(" = -1 ") == std::string::npos)
                received = static_cast<long>(i);
            else if (received >= 0 && sent < 0 && l.rfind("send", 0) == 0)
                sent = static_cast<long>(i);
            else if (l.rfind("rename", 0) == 0 && l.find("aucast.status\"") != std::string::npos)
                renamed = static_cast<long>(i);
        }
        if (received >= 0 && renamed >= 0) {
            ++passes_seen;
            std::string pass;
            for (size_t i = begin; i < end; ++i)
                pass += lines[i] + "\n";
            EXPECT_TRUE(sent > received && sent < renamed) << "a pass's calls:\n" << pass;
        }
        begin = end;
    }
    EXPECT_GE(passes_seen, 2) << calls;
}

// Whatever was planted at the temporary name (a link or a hard link to another file, a FIFO)
// or a link at the status name itself: the status is written all the same, as a file of its
// own, and nothing is written through the planted names.
TEST(AucastStatusPlanted, PlantedNamesAreReplacedNeverWrittenThrough)
{
    enum class Plant { Symlink, HardLink, Fifo };
    for (Plant plant : {Plant::Symlink, Plant::HardLink, Plant::Fifo}) {
        SimUnit unit("planted_" + std::to_string(static_cast<int>(plant)));
        std::string run = unit.host_path("/var/run");
        std::string victim = unit.host_path("/var/victim");
        ASSERT_EQ(mkdir(run.c_str(), 0755), 0);
        std::ofstream(victim) << "keep\n";
        std::ofstream(victim + "2") << "keep too\n";
        std::string tmp = run + "/aucast.status.tmp";
        switch (plant) {
        case Plant::Symlink: ASSERT_EQ(symlink("/var/victim", tmp.c_str()), 0); break;
        case Plant::HardLink: ASSERT_EQ(link(victim.c_str(), tmp.c_str()), 0); break;
        case Plant::Fifo: ASSERT_EQ(mkfifo(tmp.c_str(), 0666), 0); break;
        }
        ASSERT_EQ(symlink("/var/victim2", (run + "/aucast.status").c_str()), 0);

        ASSERT_EQ(unitctl_run(unit, {"create"}).status, 0);
        std::string why;
        ASSERT_TRUE(start_aucast(unit, &why)) << why;
        RunResult flat;
        ASSERT_TRUE(SimUnit::wait_for([&] {
            flat = unit.run({"/usr/bin/python3", "-c", kFlatten, kStatus});
            return flat.status == 0;
        }, 5s)) << static_cast<int>(plant) << ": " << flat.out << unit.read_file("/tmp/.print_aucast");
        EXPECT_EQ(unit.read_file("/var/victim"), "keep\n") << static_cast<int>(plant);
        EXPECT_EQ(unit.read_file("/var/victim2"), "keep too\n") << static_cast<int>(plant);
        struct stat st;
        ASSERT_EQ(lstat(unit.host_path(kStatus).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << static_cast<int>(plant);
        EXPECT_EQ(st.st_nlink, 1u) << static_cast<int>(plant);
    }
}
