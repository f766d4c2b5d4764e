// The board accesses that duplexa carries but its start-up never calls, run inside a
// simulated unit with the board simulator preloaded into the test: the requests it logs.
#include "board_window.h"
#include "hardware.h"

#include "dbg.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const char* const kSimLog = "/tmp/boardsim.log";

// The simulator's log lines written while f ran, without open and close lines.
template <typename F> std::vector<std::string> requests(F f)
{
    size_t before = slurp(kSimLog).size();
    f();
    std::istringstream in(slurp(kSimLog).substr(before));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("open ", 0) != 0 && line.rfind("close ", 0) != 0)
            out.push_back(line);
    return out;
}

class Extras : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dbg_to_file();
        dbg_set_logfile("/tmp/.print_extras");
        map_board_banks();
    }
};

std::string xfer(const char* bus, unsigned len, unsigned speed, const char* tx)
{
    return std::string(bus) + " xfer len=" + std::to_string(len) + " speed=" + std::to_string(speed) +
           " bits=8 delay=0 cs_change=0 tx=" + tx;
}

} // namespace

TEST_F(Extras, Gpio)
{
    EXPECT_EQ(requests([] { gpio_set(9, 1); }), std::vector<std::string>{"gpio set pin=9 level=1"});
    int level = -1;
    EXPECT_EQ(requests([&] { level = gpio_get(9); }), std::vector<std::string>{"gpio get pin=9 -> 1"});
    EXPECT_EQ(level, 1);
    EXPECT_EQ(requests([] { gpio_config(7, 0x1234, 3); }), std::vector<std::string>{"gpio config pin=7 arg=0x03340000"});
}

TEST_F(Extras, I2cAndTheMax9850Variants)
{
    uint8_t data[2] = {0x5A, 0xA5};
    EXPECT_EQ(i2c_write(0x22, 0x10, data, 2), 1);
    uint8_t back[2] = {};
    EXPECT_EQ(requests([&] { EXPECT_EQ(i2c_read(0x22, 0x10, back, 2), 1); }),
              std::vector<std::string>{"i2c read addr=22 reg=10 count=2 data=5a a5"});
    EXPECT_EQ(back[0], 0x5A);
    EXPECT_EQ(back[1], 0xA5);
    uint8_t too_many[kBusDataMax + 1] = {};
    EXPECT_EQ(i2c_write(0x22, 0, too_many, static_cast<int>(sizeof too_many)), 0);

    std::vector<std::string> init = requests([] { max9850_init(0x20, 44100); });
    ASSERT_EQ(init.size(), 11u);
    EXPECT_EQ(init[1], "i2c write addr=20 reg=02 count=1 data=55");
    EXPECT_EQ(init[9], "i2c write addr=20 reg=09 count=1 data=11");
    EXPECT_EQ(requests([] { max9850_set_rate(0x20, 44100); }),
              (std::vector<std::string>{"i2c write addr=20 reg=05 count=1 data=fc", "i2c write addr=20 reg=07 count=1 data=48",
                                        "i2c write addr=20 reg=05 count=1 data=fd"}));
    EXPECT_EQ(requests([] { max9850_set_rate(0x20, 8000); }).size(), 2u);
}

TEST_F(Extras, SpiVariants)
{
    const uint8_t word[2] = {0xB1, 0x37};
    EXPECT_EQ(requests([&] { ak5701_write_word(2, word, 2); }),
              std::vector<std::string>{xfer("spi.2", 2, 500000, "b1 37")});
    EXPECT_EQ(requests([] { gv760x_write(0x1234, 0xABCD); }),
              std::vector<std::string>{xfer("spi.0", 4, 4000000, "12 34 ab cd")});
    uint16_t value = 1;
    EXPECT_EQ(requests([&] { gv760x_read(0x8001, &value); }),
              std::vector<std::string>{xfer("spi.0", 4, 4000000, "80 01 00 00")});
    EXPECT_EQ(value, 0);

    // The clock chip sits on bus 2 only on receivers of model 62 above revision 0x103.
    const uint8_t clock[3] = {1, 2, 3};
    reg_write16(kRegModelCode, kModel62);
    reg_write16(kRegHwRevision, 0x104);
    reg_write16(kRegUnitRole, kRoleReceiver);
    EXPECT_EQ(requests([&] { ics307_program(clock, 3); }),
              (std::vector<std::string>{"spi.2 wr_mode 0x00", xfer("spi.2", 3, 500000, "01 02 03")}));
    reg_write16(kRegUnitRole, kRoleTransmitter);
    EXPECT_EQ(requests([&] { ics307_program(clock, 3); }),
              (std::vector<std::string>{"spi.1 wr_mode 0x00", xfer("spi.1", 3, 500000, "01 02 03")}));

    std::vector<std::string> ports = requests([] { spi_ports_init(); });
    EXPECT_EQ(ports.size(), 12u);
    EXPECT_EQ(ports[0], "spi.0 wr_mode 0x00");
    EXPECT_EQ(ports[6], "spi.1 wr_mode 0x00");
}

TEST_F(Extras, AkInitModeSecondSpiPathAndCodecDevice)
{
    std::vector<std::string> init = requests([] { ak5701_init_mode(1, 8000, 2, 0, 1); });
    std::vector<std::string> want{"spi.1 rd_mode -> 0x00"};
    for (const char* tx : {"b1 35", "b4 23", "b0 07", "b6 04", "b1 37", "b5 a0", "b1 37", "b8 a1", "b9 a1", "b2 15",
                           "b2 13", "b0 04", "b0 07"})
        want.push_back(xfer("spi.1", 2, 500000, tx));
    EXPECT_EQ(init, want);

    spi_sw_open();
    const uint8_t out[1] = {0x42};
    EXPECT_EQ(spi_sw_write(0x30, 0x05, out, 1), 1);
    uint8_t in[1] = {};
    EXPECT_EQ(spi_sw_read(0x30, 0x05, in, 1), 1);
    EXPECT_EQ(in[0], 0x42);
    spi_sw_close();

    EXPECT_EQ(requests([] { codec_request(7u, 9u); }), std::vector<std::string>{"codec request=25 a=7 b=9 c=2"});
    EXPECT_EQ(requests([] { codec_request(30UL); }), std::vector<std::string>{"codec request=30 a=0 b=0 c=0"});
}
