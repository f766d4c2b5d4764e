// What the integration tests share: aucast started on a simulated unit and its log.
#pragma once

#include "board_facts.h"
#include "sim_harness.h"

#include <string>
#include <vector>

std::string unitctl();
// unitctl ARGS... run inside the unit.
RunResult unitctl_run(SimUnit& unit, const std::vector<std::string>& args);
// The service's log file, with the backup in front when rotated_too.
std::string aucast_log(const SimUnit& unit, bool rotated_too = false);
bool aucast_log_has(const SimUnit& unit, const std::string& text);

// Starts aucast in the background (output in aucast.out) and waits until its log shows
// ready_text (by default: the intake socket is open); false, with the log and the output
// in *why, when that does not come within 5 s.
bool start_aucast(SimUnit& unit, std::string* why = nullptr,
                  const std::string& ready_text = "RX-127.0.0.1:18005");
// The daemon as started into aucast.out: its process id inside the unit (0 before), and how
// it ended with any core file (empty while it runs). Look for the daemon by this id, not by
// its name: a child it has just forked carries the name too until that child execs.
int aucast_pid(const SimUnit& unit);
std::string aucast_end(const SimUnit& unit);
