// Programs that a test runs in the background inside a simulated unit, each known by a name
// of the test's choosing.
#pragma once

#include "sim_harness.h"

#include <string>
#include <vector>

// Starts argv inside the unit and waits until it runs: its process id goes to the unit's
// /tmp/NAME.pid, its output to NAME.out in unit.dir().
void start_bg(SimUnit& unit, const std::string& name, const std::vector<std::string>& argv);
// What it has written so far.
std::string bg_output(const SimUnit& unit, const std::string& name);
// Sends it the signal named as kill(1) names it (KILL, INT, TERM).
void signal_bg(SimUnit& unit, const std::string& name, const std::string& signal);
bool bg_running(SimUnit& unit, const std::string& name);
