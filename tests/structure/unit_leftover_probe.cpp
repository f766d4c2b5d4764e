// Starts a simulated unit with programs in it, some stopped, and then blocks for ever: the
// suite's own check kills it at a time limit and looks for anything it left behind.
#include "sim_harness.h"

#include <chrono>
#include <cstdio>
#include <thread>

int main()
{
    SimUnit unit("leftover_probe");
    unit.spawn({"/bin/sleep", "600"}, "sleeper.out");
    // A program that stops itself stops its nsenter too, which then no longer reaps it.
    unit.spawn({"/bin/sh", "-c", "kill -STOP $$; sleep 600"}, "stopped.out");
    SimUnit::wait_for([&] { return unit.spawned_pid("sleeper.out") > 0 && unit.spawned_pid("stopped.out") > 0; },
                      std::chrono::seconds(20));
    std::printf("ready\n");
    std::fflush(stdout);
    // Killed in here, while a program of the unit runs in the foreground.
    unit.run({"/bin/sleep", "600"}, 600000);
    return 0;
}
