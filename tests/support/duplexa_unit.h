// A simulated unit set up as an intercom board: identity registers, parameter file and
// environment store as fixtures, duplexa started with the board simulator preloaded.
#pragma once

#include "board_facts.h"
#include "sim_harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

// Each line of lines (pieces ending in '\n') found in text, in that order: the logger stamps
// every line it starts.
inline bool has_lines_in_order(const std::string& text, const std::string& lines)
{
    size_t at = 0;
    for (size_t begin = 0; begin < lines.size();) {
        size_t end = lines.find('\n', begin);
        end = end == std::string::npos ? lines.size() : end + 1;
        size_t found = text.find(lines.substr(begin, end - begin), at);
        if (found == std::string::npos)
            return false;
        at = found + (end - begin);
        begin = end;
    }
    return true;
}

struct Board {
    uint16_t role = kRoleReceiver;
    uint16_t revision = 0x104;
    uint16_t model = kModel64;
};

// Other bits of the codec control register, which the daemon keeps as it finds them.
inline constexpr uint16_t kCodecControlInitial = 0x00F0;

class DuplexaUnit {
public:
    SimUnit unit;

    explicit DuplexaUnit(const std::string& dir_name) : unit(dir_name) {}

    void board(const Board& b)
    {
        unit.write_reg16(kRegModelCode, b.model);
        unit.write_reg16(kRegUnitRole, b.role);
        unit.write_reg16(kRegHwRevision, b.revision);
        unit.write_reg16(kRegCodecControl, kCodecControlInitial);
    }

    void para(const std::string& content)
    {
        std::ofstream(unit.host_path("/var/duplexa_para"), std::ios::binary) << content;
    }

    // The store's dump script prints lines and exits with status; it counts its runs.
    void store(const std::string& lines, int status = 0)
    {
        std::string path = unit.host_path("/usr/local/bin/env.d");
        std::ofstream(path) << "#!/bin/sh\necho run >> /tmp/env_d.runs\nprintf '%s' '" << lines << "'\nexit "
                            << status << "\n";
        chmod(path.c_str(), 0755);
    }

    // Plain files at the board's device paths, for a daemon run without the simulator: no
    // open or node may reach a driver of this machine.
    void plain_device_files()
    {
        RunResult r = unit.sh("cd /dev && touch spidev.0 spidev.1 spidev.2 i2c-sw spi-sw codec codec-gpio1 "
                              "codec_audioBi");
        ASSERT_EQ(r.status, 0) << r.out;
    }

    std::vector<std::string> with_sim(const std::vector<std::string>& sim_options) const
    {
        std::vector<std::string> argv{bin_path("boardsim"), "--log", "/tmp/boardsim.log"};
        argv.insert(argv.end(), sim_options.begin(), sim_options.end());
        argv.push_back("--");
        argv.push_back(bin_path("duplexa"));
        return argv;
    }

    void start(const std::vector<std::string>& sim_options = {}) { unit.spawn(with_sim(sim_options), "duplexa.out"); }

    std::string log() const { return unit.read_file(kDuplexaLogPath); }
    std::string sim_log() const { return unit.read_file("/tmp/boardsim.log"); }
    std::string output() const
    {
        std::ifstream in(unit.dir() + "/duplexa.out");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    bool log_has(const std::string& lines) const { return has_lines_in_order(log(), lines); }

    bool wait_log(const std::string& text, std::chrono::milliseconds limit)
    {
        return SimUnit::wait_for([&] { return log_has(text); }, limit);
    }

    bool alive() { return unit.sh("pidof duplexa >/dev/null").status == 0; }

    int env_d_runs() const
    {
        std::string s = unit.read_file("/tmp/env_d.runs");
        int n = 0;
        for (size_t at = 0; (at = s.find("run\n", at)) != std::string::npos; at += 4)
            ++n;
        return n;
    }
};

// Lines of the simulator's log that begin with prefix, without it.
inline std::vector<std::string> sim_lines(const std::string& log, const std::string& prefix)
{
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0)
            out.push_back(line.substr(prefix.size()));
    return out;
}
