// duplexa's codec set-up as the board simulator sees it: the exact SPI, I2C and GPIO
// requests per board (revision, role) and per gain and level-control setting.
#include "duplexa_unit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

struct HwCase {
    const char* name;
    Board board;
    std::string store;
    int final_11;     // last value of AK5701 register 0x11 in each set-up
    int gain;         // register 0x13 at the end of each set-up
    int alc;          // register 0x1C
    int dac;          // I2C address of the MAX9850
    std::vector<std::string> gpio;
    uint16_t codec_control; // register 0x22 afterwards
};

void PrintTo(const HwCase& c, std::ostream* os) { *os << c.name; }

const HwCase kCases[] = {
    {"receiver_104", {kRoleReceiver, 0x104, kModel64}, "", 0x17, 0, 0x80, 0x22, {}, kCodecControlInitial | 1},
    {"transmitter_104", {kRoleTransmitter, 0x104, kModel62}, "INTERCOMM_M_GAIN=2\nINTERCOMM_ALC=ON\n", 0x37, 2, 0x80,
     0x20, {}, kCodecControlInitial | 1},
    {"receiver_103", {kRoleReceiver, 0x103, kModel64}, "INTERCOMM_M_GAIN=5\nINTERCOMM_ALC=OFF\n", 0x37, 1, 0x00,
     0x22, {}, kCodecControlInitial | 1},
    {"receiver_101", {kRoleReceiver, 0x101, kModel64}, "INTERCOMM_M_GAIN=7\nINTERCOMM_ALC=on\n", 0x37, 3, 0x00, 0x20,
     {"set pin=6 level=1"}, kCodecControlInitial},
    {"transmitter_101", {kRoleTransmitter, 0x101, kModel62}, "INTERCOMM_M_GAIN=1\n", 0x37, 1, 0x80, 0x20,
     {"set pin=11 level=1"}, kCodecControlInitial},
};

std::string spi_word(int reg, int value)
{
    char s[96];
    snprintf(s, sizeof s, "xfer len=2 speed=500000 bits=8 delay=0 cs_change=0 tx=%02x %02x", 0xA0 | reg, value);
    return s;
}

// One ADC set-up at 8000 Hz on input 1: the mode query, then every AK5701 word in order.
std::vector<std::string> adc_setup_requests(const HwCase& c)
{
    const int words[][2] = {{0x11, 0x35}, {0x14, 0x23}, {0x10, 0x07}, {0x16, 0x04}, {0x11, 0x37}, {0x15, 0x20},
                            {0x11, 0x35}, {0x14, 0x23}, {0x15, 0x20}, {0x10, 0x07}, {0x16, 0x04}, {0x11, c.final_11},
                            {0x18, 0xA1}, {0x19, 0xA1}, {0x13, 0x00}, {0x12, 0x10}, {0x12, 0x10}, {0x10, 0x04},
                            {0x10, 0x07}, {0x13, c.gain}, {0x1C, c.alc}};
    std::vector<std::string> out{"rd_mode -> 0x00"};
    for (const auto& w : words)
        out.push_back(spi_word(w[0], w[1]));
    return out;
}

std::string sleep_line(int us, uint16_t reg22)
{
    char s[64];
    snprintf(s, sizeof s, "sleep %d us reg22=0x%04x", us, reg22);
    return s;
}

// The SPI words and sleeps of the three ADC set-ups: on boards above revision 0x101 each
// begins with the codec reset (enable bit low for 100 ms, then 300 ms high); the AK5701
// waits 100 us after some words; 2 s pass between set-ups.
std::vector<std::string> adc_timeline(const HwCase& c)
{
    std::vector<std::string> words = adc_setup_requests(c);
    words.erase(words.begin()); // the mode query is no transfer
    const size_t waits_after[] = {0, 1, 2, 4, 6, 7, 8, 9, 11};
    std::vector<std::string> out;
    for (int setup = 0; setup < 3; ++setup) {
        if (setup > 0)
            out.push_back(sleep_line(2000000, c.codec_control));
        if (c.board.revision > 0x101) {
            out.push_back(sleep_line(100000, static_cast<uint16_t>(c.codec_control & ~1u)));
            out.push_back(sleep_line(300000, c.codec_control));
        }
        for (size_t i = 0; i < words.size(); ++i) {
            out.push_back("spi.1 " + words[i]);
            if (std::find(std::begin(waits_after), std::end(waits_after), i) != std::end(waits_after))
                out.push_back(sleep_line(100, c.codec_control));
        }
    }
    return out;
}

// The transfers and sleeps of the simulator's log before the first audio request.
std::vector<std::string> setup_timeline(const std::string& log)
{
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line) && line.rfind("audio ", 0) != 0;)
        if (line.rfind("spi.1 xfer", 0) == 0 || line.rfind("sleep ", 0) == 0)
            out.push_back(line);
    return out;
}

// The audio device's control requests (11, 12, 13) of each thread, in order: "main" first.
std::vector<std::vector<std::string>> control_requests(const std::string& log)
{
    std::vector<std::string> names;
    std::vector<std::vector<std::string>> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        char request[8], thread[32];
        if (sscanf(line.c_str(), "audio %7[0-9] thread=%31s", request, thread) != 2)
            continue;
        size_t i = static_cast<size_t>(std::find(names.begin(), names.end(), thread) - names.begin());
        if (i == names.size()) {
            names.push_back(thread);
            out.emplace_back();
        }
        out[i].push_back(request);
    }
    size_t main_at = static_cast<size_t>(std::find(names.begin(), names.end(), "main") - names.begin());
    if (main_at < out.size() && main_at > 0)
        std::swap(out[0], out[main_at]);
    return out;
}

std::vector<std::string> dac_setup_requests(int address)
{
    const int writes[][2] = {{0x05, 0xFC}, {0x03, 0x09}, {0x04, 0x00}, {0x06, 0x00}, {0x08, 0x80},
                             {0x09, 0x10}, {0x0A, 0x00}, {0x07, 0x49}, {0x09, 0x60}, {0x05, 0xFD}};
    std::vector<std::string> out;
    for (const auto& w : writes) {
        char s[64];
        snprintf(s, sizeof s, "write addr=%02x reg=%02x count=1 data=%02x", address, w[0], w[1]);
        out.push_back(s);
    }
    return out;
}

uint16_t read_reg16(const SimUnit& unit, unsigned offset)
{
    uint16_t v = 0;
    int fd = open(unit.host_path("/dev/mem").c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, &v, 2, static_cast<off_t>(0xF8000000u + offset)), 2);
    close(fd);
    return v;
}

size_t line_index(const std::string& log, const std::string& line)
{
    size_t at = log.find(line + "\n");
    return at == std::string::npos ? at : static_cast<size_t>(std::count(log.begin(), log.begin() + static_cast<long>(at), '\n'));
}

class Hardware : public ::testing::TestWithParam<HwCase> {};

} // namespace

TEST_P(Hardware, RequestSequences)
{
    const HwCase& c = GetParam();
    DuplexaUnit d(std::string("hw_") + c.name);
    d.board(c.board);
    d.para("OUT_DEST=127.0.0.1\nOUT_SRC=127.0.0.1\nIN_DEST=127.0.0.1\nIN_SRC=127.0.0.1\n");
    d.store(c.store);
    d.start({"--sleeps"});
    // The receiving channel is opened after the DAC set-up.
    ASSERT_TRUE(d.wait_log("init MAX9850 4 Intercomm (8000Hz) \nRecv Ip=127.0.0.1:4956\n", 20s))
        << d.log() << d.output();

    std::string sim = d.sim_log();
    std::vector<std::string> spi;
    for (int i = 0; i < 3; ++i)
        for (const std::string& r : adc_setup_requests(c))
            spi.push_back(r);
    EXPECT_EQ(sim_lines(sim, "spi.1 "), spi);
    EXPECT_TRUE(sim_lines(sim, "spi.0 ").empty());
    EXPECT_TRUE(sim_lines(sim, "spi.2 ").empty());
    EXPECT_EQ(sim_lines(sim, "i2c "), dac_setup_requests(c.dac));
    EXPECT_EQ(sim_lines(sim, "gpio "), c.gpio);
    EXPECT_EQ(read_reg16(d.unit, 0x22), c.codec_control);

    // Each transfer opens and closes its device; the codec is enabled before the ADC set-up
    // and the DAC is set up after it.
    EXPECT_EQ(sim_lines(sim, "open /dev/spidev.1").size(), spi.size());
    EXPECT_EQ(sim_lines(sim, "close /dev/spidev.1").size(), spi.size());
    if (!c.gpio.empty()) {
        EXPECT_LT(line_index(sim, "gpio " + c.gpio[0]), line_index(sim, "spi.1 rd_mode -> 0x00")) << sim;
    }
    EXPECT_LT(sim.rfind("spi.1 xfer"), sim.find("i2c write")) << sim;

    EXPECT_EQ(setup_timeline(sim), adc_timeline(c));

    // The start-up's requests, then the receiving loop's on the main thread; the sending
    // thread's own before its captures.
    const std::vector<std::vector<std::string>> want{{"11", "11", "11", "13", "11", "12", "11"}, {"11", "12"}};
    std::vector<std::vector<std::string>> got;
    EXPECT_TRUE(SimUnit::wait_for([&] { return (got = control_requests(d.sim_log())) == want; }, 5s))
        << ::testing::PrintToString(got);
}

INSTANTIATE_TEST_SUITE_P(Boards, Hardware, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HwCase>& i) { return std::string(i.param.name); });
