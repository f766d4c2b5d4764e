// The shell and Python tools that cannot include the board's facts write them again: they
// must say what the header says.
#include "board_facts.h"
#include "path_under.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string slurp(const std::string& rel)
{
    std::ifstream in(path_under(UNIT_SOURCE_DIR, rel));
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The value of the first line that starts with prefix, without quotes and trailing words;
// empty when no line does.
std::string assigned(const std::string& text, const std::string& prefix)
{
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(prefix, 0) != 0)
            continue;
        std::string v = line.substr(prefix.size());
        v = v.substr(0, v.find_first_of(" \t#"));
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
            v = v.substr(1, v.size() - 2);
        return v;
    }
    return "";
}

std::string hex(uint64_t v)
{
    char buf[24];
    snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
    return buf;
}

} // namespace

TEST(BoardFacts, ScriptsAgreeWithTheHeader)
{
    struct Case {
        const char* file;
        const char* prefix;
        std::string want;
    };
    const Case cases[] = {
        {"sim/unit/simunit", "fpga_phys_base=", hex(kFpgaPhysBase)},
        {"sim/unit/simunit", "fpga_register_span=", hex(kFpgaRegisterSpan)},
        {"sim/unit/demo", "sdp_line=", kSdpLinePath},
        {"scripts/live-bench", "SDP_LINE = ", kSdpLinePath},
    };
    for (const Case& c : cases) {
        std::string text = slurp(c.file);
        ASSERT_FALSE(text.empty()) << c.file;
        std::string got = assigned(text, c.prefix);
        if (got.rfind("0x", 0) == 0)
            got = hex(strtoull(got.c_str(), nullptr, 16));
        EXPECT_EQ(got, c.want) << c.file << ": " << c.prefix;
    }
}

// The board simulator's runner tells which paths and registers it answers for.
TEST(BoardFacts, SimulatorHelpNamesTheBoardsDevicesAndRegisters)
{
    std::string help = slurp("sim/shims/boardsim.in");
    ASSERT_FALSE(help.empty());
    for (const char* path : {kSpiDevicePaths[0], kSpiDevicePaths[2], kI2cDevicePath, kSpiSwDevicePath,
                             kCodecDevicePath, kGpioDevicePath, kAudioDevicePath, kDevMemPath})
        EXPECT_NE(help.find(path), std::string::npos) << path;
    char regs[64];
    snprintf(regs, sizeof regs, "(0x%04X, 0x%04X)", kRegCaptureIndexA, kRegCaptureIndexB);
    EXPECT_NE(help.find(regs), std::string::npos) << regs;
    snprintf(regs, sizeof regs, "(0x%04X)", kRegCaptureBacklog);
    EXPECT_NE(help.find(regs), std::string::npos) << regs;
}
