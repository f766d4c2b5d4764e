// aucast beside the unit's other local users (UNIT_OTHER_UID, as any service of the unit could
// run as) and forged ICMP errors: the intake port, the start-up message's queue and the
// configuration segment made first by that user, a second instance, and port-unreachables
// that any host can send.
#include "aucast_on_unit.h"
#include "background.h"
#include "text_match.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// argv run by the unprivileged user, from a copy of the program that user can reach.
std::vector<std::string> as_nobody(SimUnit& unit, const std::string& program, const std::vector<std::string>& args)
{
    std::vector<std::string> argv = as_user(UNIT_OTHER_UID);
    for (const std::string& a : unit.argv_for_anyone(program))
        argv.push_back(a);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

void ctl(SimUnit& unit, const std::vector<std::string>& args)
{
    RunResult r = unitctl_run(unit, args);
    ASSERT_EQ(r.status, 0) << r.out;
}

// The settings of 48 kHz 16-bit stereo over RTP, and the daemon started with them in force.
void start_rtp_unit(SimUnit& unit, const std::string& mtu = "1500")
{
    ctl(unit, {"create"});
    ctl(unit, {"set", "mtu=" + mtu, "delivery_mode=1", "rtcp_enable=1", "audio_source_select=0", "channel_mode=1",
               "audio_codec=1", "rate_mode=0"});
    std::string why;
    ASSERT_TRUE(start_aucast(unit, &why)) << why;
    ASSERT_TRUE(SimUnit::wait_for([&] { return !unit.read_file("/tmp/audio_auxSDPLine").empty(); }, 10s))
        << aucast_log(unit);
}

int lines_for_port(const std::string& sink_output, const std::string& port)
{
    int n = 0;
    for (const std::string& line : split(sink_output, '\n'))
        n += line.rfind(port + " ", 0) == 0;
    return n;
}

// Voluntary and involuntary context switches of a process of the unit so far.
long wake_ups(SimUnit& unit, int pid)
{
    std::string status = unit.run({"/bin/cat", "/proc/" + std::to_string(pid) + "/status"}).out;
    long total = 0;
    for (const char* field : {"voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"}) {
        if (TextMatch m = search_text(status, std::string("\n") + field + ":\\s+([0-9]+)"))
            total += std::stol(m[1]);
    }
    return total;
}

} // namespace

// The other user binds the intake's address and port with SO_REUSEADDR, as the kernel would
// let it next to a socket that set the option too: its bind fails, and the receivers get
// every frame.
TEST(LocalUsers, IntakeCannotBeTakenOver)
{
    SimUnit unit("intake_taken_over");
    start_rtp_unit(unit);
    start_bg(unit, "sink", {bin_path("udpsink"), "5004", "5005"});
    ctl(unit, {"add", "127.0.0.1", "5004", "5005", "RTSP"});
    start_bg(unit, "squatter", as_nobody(unit, "localuser", {"bind", "127.0.0.1", "18005", "5"}));
    ASSERT_TRUE(SimUnit::wait_for([&] {
        std::string out = bg_output(unit, "squatter");
        return has(out, "bound\n") || has(out, "bind: ");
    }, 10s))
        << bg_output(unit, "squatter");

    // 300 frames of 1920 bytes, each two RTP packets under an mtu of 1500.
    start_bg(unit, "pcmsend", {bin_path("pcmsend"), "--count", "300"});
    ASSERT_TRUE(SimUnit::wait_for([&] { return !bg_running(unit, "pcmsend"); }, 15s));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(bg_output(unit, "squatter"), "bind: Address already in use\n");
    EXPECT_GE(lines_for_port(bg_output(unit, "sink"), "5004"), 600 * 95 / 100) << aucast_log(unit);
}

// Queue 3 made first by the other user, with room for no message: the start-up message is
// given up after about a second with a line that says why, start-up goes on (a command is
// acknowledged), and the daemon then wakes about as often as its loop does.
TEST(LocalUsers, RefusingQueueHoldsNoStartUp)
{
    SimUnit unit("queue_without_room");
    ctl(unit, {"create"});
    RunResult made = unit.run(as_nobody(unit, "localuser", {"msgq", "3", "0"}));
    ASSERT_EQ(made.status, 0) << made.out;
    unit.spawn({bin_path("aucast")}, "aucast.out");
    RunResult r = unitctl_run(unit, {"check", "--timeout", "5000"});
    EXPECT_EQ(r.status, 0) << r.out << aucast_log(unit);
    EXPECT_TRUE(aucast_log_has(unit, "msgsnd: queue 3 refused the message: room for 0 bytes, the message has 4\n"))
        << aucast_log(unit);

    int pid = aucast_pid(unit);
    ASSERT_GT(pid, 0);
    long before = wake_ups(unit, pid);
    std::this_thread::sleep_for(2s);
    long woken = wake_ups(unit, pid) - before;
    // The loop's 100 ms select gives 10 a second; a retrying send gave some 900.
    EXPECT_LT(woken, 100) << woken << " wake-ups in 2 s";
}

// The configuration segment made first by another user: refused with a line naming its
// owner, however the owner was set, and the daemon ends as without a segment (status 0)
// before it opens anything. A segment of root's is used whatever its mode, with one line
// when others may write it.
TEST(LocalUsers, SegmentOfAnotherUserIsNotObeyed)
{
    struct Case {
        const char* name;
        bool by_nobody;
        const char* owner; // uid the owner is set to afterwards, "" to leave it
        std::string log;
        bool used;
    };
    const std::string other = std::to_string(UNIT_OTHER_UID);
    const Case cases[] = {
        {"made_by_nobody", true, "",
         "shm segment belongs to uid " + other + " (made by uid " + other + "), not to the control application\n", false},
        {"handed_to_root", true, "0", "shm segment belongs to uid 0 (made by uid " + other + "), not to the control application\n",
         false},
        {"root_mode_666", false, "", "shm segment mode 666: other users may write the settings and commands\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimUnit unit(std::string("foreign_segment_") + c.name);
        std::vector<std::string> args{"shm", "1005", "16384", "666"};
        if (*c.owner)
            args.push_back(c.owner);
        RunResult made = c.by_nobody ? unit.run(as_nobody(unit, "localuser", args))
                                     : unit.run(std::vector<std::string>{bin_path("localuser"), "shm", "1005", "16384", "666"});
        ASSERT_EQ(made.status, 0) << made.out;
        ctl(unit, {"set", "delivery_mode=1", "channel_mode=1", "audio_codec=1", "mtu=1500"});
        if (!c.used) {
            RunResult r = unit.run({bin_path("aucast")}, 8000);
            EXPECT_EQ(r.status, 0) << r.out;
            std::string log = aucast_log(unit);
            EXPECT_TRUE(has(log, c.log)) << log;
            EXPECT_FALSE(has(log, "RX-127.0.0.1:18005")) << "went on past the segment";
            continue;
        }
        std::string why;
        ASSERT_TRUE(start_aucast(unit, &why)) << why;
        RunResult r = unitctl_run(unit, {"check", "--timeout", "5000"});
        EXPECT_EQ(r.status, 0) << r.out;
        std::string log = aucast_log(unit);
        size_t at = log.find(c.log);
        EXPECT_NE(at, std::string::npos) << log;
        EXPECT_EQ(log.find(c.log, at + 1), std::string::npos) << "said more than once";
    }
}

// A second aucast beside a running one ends with status 1 and one line, on standard error and
// in the log, that names the running one's id; the first goes on serving.
TEST(LocalUsers, SecondInstanceEnds)
{
    SimUnit unit("second_instance");
    ctl(unit, {"create"});
    std::string why;
    ASSERT_TRUE(start_aucast(unit, &why)) << why;
    int pid = aucast_pid(unit);
    ASSERT_GT(pid, 0);
    const std::string line = "aucast: already running (pid " + std::to_string(pid) + ")\n";
    RunResult r = unit.run({bin_path("aucast")}, 8000);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out, line);
    EXPECT_TRUE(aucast_log_has(unit, line)) << aucast_log(unit);
    EXPECT_EQ(aucast_end(unit), "") << "the first one ended";
    RunResult check = unitctl_run(unit, {"check", "--timeout", "5000"});
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_EQ(unit.sh("pidof aucast").out, std::to_string(pid) + "\n");
}

// Forged ICMP port-unreachables against the sending socket: each costs at most the one
// packet whose send it fails, on the RTP sockets (where other send errors leave a receiver
// out of nine packets in ten) and on the transport stream's socket (where a failed send
// dropped the rest of the frame). The receiver counts what arrives before and during.
TEST(LocalUsers, ForgedPortUnreachablesCostOnePacketEach)
{
    struct Case {
        const char* name;
        std::vector<std::string> settings;
        const char* port;
        const char* rate; // forged messages a second
    };
    const Case cases[] = {
        {"rtp", {"mtu=1500", "delivery_mode=1", "rtcp_enable=1"}, "5004", "20"},
        // One transport packet to a datagram: some twelve datagrams to a frame.
        {"ts", {"mtu=250", "delivery_mode=2", "ts_dest_addr=127.0.0.1", "local_addr=127.0.0.1", "ts_table_gate=1"},
         "1234", "50"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimUnit unit(std::string("forged_unreachable_") + c.name);
        ctl(unit, {"create"});
        std::vector<std::string> set{"set", "audio_source_select=0", "channel_mode=1", "audio_codec=1", "rate_mode=0"};
        set.insert(set.end(), c.settings.begin(), c.settings.end());
        ctl(unit, set);
        std::string why;
        ASSERT_TRUE(start_aucast(unit, &why)) << why;
        ASSERT_TRUE(SimUnit::wait_for([&] { return !unit.read_file("/tmp/audio_auxSDPLine").empty(); }, 10s))
            << aucast_log(unit);
        start_bg(unit, "forger", {bin_path("localuser"), "unreachable", c.port, c.rate, "2", "3"});
        ASSERT_TRUE(SimUnit::wait_for([&] { return has(bg_output(unit, "forger"), "ready"); }, 5s))
            << bg_output(unit, "forger");
        if (std::string(c.port) == "5004") {
            start_bg(unit, "rtcp", {bin_path("udpsink"), "5005"});
            ctl(unit, {"add", "127.0.0.1", "5004", "5005", "RTSP"});
        }
        start_bg(unit, "pcmsend", {bin_path("pcmsend"), "--seconds", "12"});
        ASSERT_TRUE(SimUnit::wait_for([&] { return !bg_running(unit, "forger"); }, 25s)) << bg_output(unit, "forger");
        signal_bg(unit, "pcmsend", "TERM");

        std::string out = bg_output(unit, "forger");
        TextMatch before = search_text(out, R"(before (\d+) in)");
        TextMatch during = search_text(out, R"(forged (\d+), received (\d+) in)");
        ASSERT_TRUE(before) << out;
        ASSERT_TRUE(during) << out;
        double rate_before = std::stod(before[1]) / 2;
        double rate_during = std::stod(during[2]) / 3;
        printf("%s: %.0f datagrams/s before, %.0f/s under %s forged port-unreachables\n", c.name, rate_before,
               rate_during, during[1].c_str());
        EXPECT_GT(rate_before, 0);
        EXPECT_GE(std::stol(during[1]), 3 * std::stol(c.rate) * 9 / 10) << out;
        EXPECT_GE(rate_during, 0.85 * rate_before) << out << aucast_log(unit);
    }
}
