// What the integration tests share: aucast started on a simulated unit and its log.
#include "aucast_on_unit.h"

#include <chrono>
#include <fstream>
#include <sstream>

std::string unitctl() { return bin_path("unitctl"); }

RunResult unitctl_run(SimUnit& unit, const std::vector<std::string>& args)
{
    std::vector<std::string> argv{unitctl()};
    argv.insert(argv.end(), args.begin(), args.end());
    return unit.run(argv);
}

std::string aucast_log(const SimUnit& unit, bool rotated_too)
{
    std::string log = unit.read_file(kAucastLogPath);
    return rotated_too ? unit.read_file(std::string(kAucastLogPath) + ".bak") + log : log;
}

bool aucast_log_has(const SimUnit& unit, const std::string& text)
{
    return aucast_log(unit).find(text) != std::string::npos;
}

int aucast_pid(const SimUnit& unit) { return unit.spawned_pid("aucast.out"); }

std::string aucast_end(const SimUnit& unit) { return unit.spawned_end("aucast.out"); }

bool start_aucast(SimUnit& unit, std::string* why, const std::string& ready_text)
{
    unit.spawn({bin_path("aucast")}, "aucast.out");
    bool up = SimUnit::wait_for([&] { return aucast_log_has(unit, ready_text); },
                                std::chrono::seconds(5));
    if (!up && why)
    {
        std::ifstream out(unit.dir() + "/aucast.out");
        std::stringstream ss;
        ss << out.rdbuf();
        *why = aucast_log(unit) + ss.str();
    }
    return up;
}
