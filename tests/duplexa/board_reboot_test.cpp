// stop_and_reboot on a simulated unit: the control application and the capture process are
// told to stop, and a second later the restart request ends the unit.
#include "sim_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <ctime>

namespace {

// A stand-in that notes when it is told to stop, with the unit's clock.
void install_standin(SimUnit& u, const std::string& name)
{
    std::string path = u.host_path("/usr/local/bin/" + name);
    std::ofstream(path) << "#!/bin/sh\n"
                           "trap 'echo " << name << " $(date +%s.%N) >> /tmp/stopped; exit 0' TERM\n"
                           "while :; do sleep 0.1 & wait $!; done\n";
    chmod(path.c_str(), 0755);
}

double wall_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool alive(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string a, b, state;
    if (!(stat >> a >> b >> state))
        return false;
    return state != "Z";
}

} // namespace

TEST(StopAndReboot, EndsTheUnitAfterStoppingTheControlAndCaptureProcesses)
{
    SimUnit u("board_reboot");
    install_standin(u, "kelo");
    install_standin(u, "pcmtap");
    u.spawn({"/usr/local/bin/kelo"}, "kelo.log");
    u.spawn({"/usr/local/bin/pcmtap"}, "pcmtap.log");
    // killall finds them as it will for the stop.
    ASSERT_TRUE(SimUnit::wait_for([&] { return u.run({"killall", "-0", "kelo"}).status == 0
                                             && u.run({"killall", "-0", "pcmtap"}).status == 0; },
                                  std::chrono::seconds(10)));

    int init = 0;
    std::ifstream(u.dir() + "/holder.pid") >> init;
    ASSERT_GT(init, 0);
    ASSERT_TRUE(alive(init));

    RunResult r = u.sh(REBOOT_PROBE, 20000);
    EXPECT_EQ(r.out.find("reboot_probe:"), std::string::npos) << r.out;
    EXPECT_TRUE(SimUnit::wait_for([&] { return !alive(init); }, std::chrono::seconds(5)))
        << "the unit's first process still runs";
    double ended = wall_seconds();

    // Both got their stop well before the end (the order of their notes is their own).
    std::ifstream stopped(u.host_path("/tmp/stopped"));
    std::string first, second;
    double t1 = 0, t2 = 0;
    ASSERT_TRUE(stopped >> first >> t1 >> second >> t2) << "both were told to stop";
    EXPECT_TRUE((first == "kelo" && second == "pcmtap") || (first == "pcmtap" && second == "kelo"))
        << first << " " << second;
    EXPECT_GT(ended - std::max(t1, t2), 0.5) << "a second passes between the stops and the restart";
}
