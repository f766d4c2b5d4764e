// The shell and Python tools that cannot include the board's facts read them from a table
// beside the header: it must say what the header says.
#include "board_facts.h"
#include "path_under.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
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

constexpr const char* kKeyChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";

std::string hex(uint64_t v)
{
    char buf[24];
    snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
    return buf;
}

} // namespace

// The table the scripts read: every line a fact of the header, with the header's value, and
// plain KEY=VALUE, which the shell and the Python reader take alike.
TEST(BoardFacts, ScriptsTableAgreesWithTheHeader)
{
    const std::map<std::string, std::string> want = {
        {"FPGA_PHYS_BASE", hex(kFpgaPhysBase)},
        {"FPGA_REGISTER_SPAN", hex(kFpgaRegisterSpan)},
        {"REG_MODEL_CODE", hex(kRegModelCode)},
        {"REG_UNIT_ROLE", hex(kRegUnitRole)},
        {"REG_HW_REVISION", hex(kRegHwRevision)},
        {"MODEL_64", hex(kModel64)},
        {"ROLE_TRANSMITTER", hex(kRoleTransmitter)},
        {"ROLE_RECEIVER", hex(kRoleReceiver)},
        {"SDP_LINE", kSdpLinePath},
        {"AUCAST_LOG", kAucastLogPath},
        {"DUPLEXA_LOG", kDuplexaLogPath},
    };
    std::string text = slurp("board/board_facts.env");
    ASSERT_FALSE(text.empty());
    std::map<std::string, std::string> got;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        size_t eq = line.find('=');
        std::string key = line.substr(0, eq);
        std::string v = eq == std::string::npos ? "" : line.substr(eq + 1);
        // No quotes, blanks or expansions: the value is the same text to every reader.
        bool plain = !key.empty() && key.find_first_not_of(kKeyChars) == std::string::npos && !v.empty() &&
                     std::all_of(v.begin(), v.end(), [](char c) {
                         return isalnum(static_cast<unsigned char>(c)) || strchr("_./-", c);
                     });
        if (!plain) {
            ADD_FAILURE() << "not a plain KEY=VALUE line: " << line;
            continue;
        }
        if (v.rfind("0x", 0) == 0)
            v = hex(strtoull(v.c_str(), nullptr, 16));
        EXPECT_TRUE(got.emplace(key, v).second) << "twice: " << key;
    }
    EXPECT_EQ(got, want);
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
