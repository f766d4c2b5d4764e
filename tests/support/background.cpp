// Programs run in the background inside a simulated unit, found again by their name.
#include "background.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

using namespace std::chrono_literals;

void start_bg(SimUnit& unit, const std::string& name, const std::vector<std::string>& argv)
{
    // The shell writes its own id and then becomes the program, so the id is the program's.
    std::vector<std::string> full{"/bin/sh", "-c", "echo $$ > /tmp/" + name + ".pid; exec \"$@\"", name};
    full.insert(full.end(), argv.begin(), argv.end());
    unit.spawn(full, name + ".out");
    ASSERT_TRUE(SimUnit::wait_for([&] { return !unit.read_file("/tmp/" + name + ".pid").empty(); }, 5s));
}

std::string bg_output(const SimUnit& unit, const std::string& name)
{
    std::ifstream in(unit.dir() + "/" + name + ".out");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void signal_bg(SimUnit& unit, const std::string& name, const std::string& signal)
{
    unit.sh("kill -" + signal + " \"$(cat /tmp/" + name + ".pid)\"");
}

bool bg_running(SimUnit& unit, const std::string& name)
{
    return unit.sh("kill -0 \"$(cat /tmp/" + name + ".pid)\" 2>/dev/null").status == 0;
}
