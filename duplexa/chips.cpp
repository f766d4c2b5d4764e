// The board's chips on its buses: each chip's set-up is a table of register writes with the
// wait after each, written in order.
#include "chips.h"

#include "board_window.h"
#include "buses.h"
#include "dbg.h"
#include "env_store.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <span>
#include <unistd.h>

int g_dac_address = kDacAddressDefault;

namespace {

// One register write of a chip's sequence and the wait after it, in microseconds.
struct RegStep {
    uint8_t reg;
    uint8_t value;
    unsigned wait_us;
};

// The AK5701's control registers in their power-up order.
constexpr std::array<RegStep, 5> kAk5701PowerUp{{
    {0x11, 0x35, 100},
    {0x14, 0x23, 100},
    {0x10, 0x07, 100},
    {0x16, 0x04, 0},
    {0x11, 0x37, 100},
}};

int ak5701_rate_code(int rate)
{
    switch (rate) {
    case 8000: return 0x20;
    case 16000: return 0x22;
    case 32000: return 0x2A;
    case 44100: return 0x2F;
    case 48000: return 0x2B;
    default: return -1;
    }
}

// Final value of register 0x11 at 8000 Hz: receivers of the newer boards need another one.
uint8_t ak5701_final_11()
{
    return (get_hw_revision() > 0x103 && is_receiver()) ? 0x17 : 0x37;
}

void ak5701_run(int port, std::span<const RegStep> steps)
{
    for (const RegStep& s : steps) {
        ak5701_write(port, s.reg, s.value);
        if (s.wait_us)
            usleep(s.wait_us);
    }
}

// The MAX9850's sequence; with the extra step of the general set-up after the first write.
void max9850_run(int address, int rate, bool general)
{
    uint8_t rate_reg = rate == 999 ? 0x05 : 0x09;
    uint8_t rate_value;
    switch (rate) {
    case 8000: rate_value = 0x60; break;
    case 32000: rate_value = 0x18; break;
    case 44100: rate_value = 0x11; break;
    case 999: rate_value = 0x00; break;
    default: rate_value = 0x10; break;
    }
    const std::array<RegStep, 11> steps{{
        {0x05, 0xFC, 0},
        {0x02, 0x55, 0}, // general set-up only
        {0x03, 0x09, 0},
        {0x04, 0x00, 0},
        {0x06, 0x00, 0},
        {0x08, 0x80, 0},
        {0x09, 0x10, 0},
        {0x0A, 0x00, 0},
        {0x07, 0x49, 0},
        {rate_reg, rate_value, 0},
        {0x05, 0xFD, 0},
    }};
    for (size_t i = 0; i < steps.size(); ++i) {
        if (i == 1 && !general)
            continue;
        max9850_write(address, steps[i].reg, steps[i].value);
    }
}

} // namespace

void codec_reset()
{
    if (get_hw_revision() <= 0x101)
        return;
    uint16_t v = reg_read16(kRegCodecControl) & static_cast<uint16_t>(~kCodecEnableBit);
    reg_write16(kRegCodecControl, v);
    usleep(100000);
    reg_write16(kRegCodecControl, v | kCodecEnableBit);
    usleep(300000);
}

void adc_setup(int port, int rate, int input)
{
    codec_reset();
    ak5701_init(port, rate, input);
    char value[32];
    memset(value, 0, sizeof value);
    int gain = env_get("INTERCOMM_M_GAIN", value) ? atoi(value) : 0;
    memset(value, 0, sizeof value);
    int alc = !env_get("INTERCOMM_ALC", value) || strcmp(value, "ON") == 0;
    ak5701_set_gain_alc(port, gain, alc);
}

void dac_setup(int rate) { max9850_init_intercom(g_dac_address & 0xFF, rate); }

void ak5701_init(int port, int rate, int input)
{
    init_spi_mode(port, 0);
    dbg_printf("init ADC(%d):AK5701 (%dHz),Port:%d \n", port, rate, input);
    ak5701_run(port, kAk5701PowerUp);
    int code = ak5701_rate_code(rate);
    if (code >= 0)
        ak5701_write(port, 0x15, code);
    if (rate == 8000 || rate == 32000 || rate == 44100 || rate == 48000) {
        unsigned wait = rate == 48000 ? 200 : 100;
        uint8_t final_11 = rate == 8000 ? ak5701_final_11() : 0x37;
        const std::array<RegStep, 6> again{{
            {0x11, 0x35, wait},
            {0x14, 0x23, wait},
            {0x15, static_cast<uint8_t>(code), wait},
            {0x10, 0x07, wait},
            {0x16, 0x04, 0},
            {0x11, final_11, wait},
        }};
        ak5701_run(port, again);
    }
    const std::array<RegStep, 7> inputs{{
        {0x18, 0xA1, 0},
        {0x19, 0xA1, 0},
        {0x13, 0x00, 0},
        {0x12, 0x10, 0},
        {0x12, static_cast<uint8_t>(input == 1 ? 0x10 : 0x13), 0},
        {0x10, 0x04, 0},
        {0x10, 0x07, 0},
    }};
    ak5701_run(port, inputs);
    dbg_printf("end of Ak5701....\n");
}

void ak5701_init_mode(int port, int rate, int mode, int input, int input_select)
{
    init_spi_mode(port, mode);
    ak5701_run(port, kAk5701PowerUp);
    int code = ak5701_rate_code(rate);
    if (code >= 0)
        ak5701_write(port, 0x15, ((mode << 6) & 0xC0) | code);
    if (rate == 8000) {
        usleep(10000);
        ak5701_write(port, 0x11, ak5701_final_11());
    }
    usleep(10000);
    const std::array<RegStep, 6> inputs{{
        {0x18, 0xA1, 0},
        {0x19, 0xA1, 10000},
        {0x12, static_cast<uint8_t>(input_select ? 0x15 : 0x10), 0},
        {0x12, static_cast<uint8_t>(input == 1 ? 0x10 : 0x13), 0},
        {0x10, 0x04, 0},
        {0x10, 0x07, 0},
    }};
    ak5701_run(port, inputs);
}

void ak5701_write(int port, int reg, int value)
{
    uint8_t word[2] = {static_cast<uint8_t>(0xA0 | reg), static_cast<uint8_t>(value)};
    spi_write(port, word, 2);
}

void ak5701_set_gain_alc(int port, int gain, int alc)
{
    ak5701_write(port, 0x13, gain & 0x03);
    ak5701_write(port, 0x1C, alc ? 0x80 : 0x00);
}

void ak5701_write_word(int port, const uint8_t* word, int length)
{
    const char* path = (port == 1 || port == 2) ? spi_device(port) : nullptr;
    uint8_t rx[8] = {};
    if (length < 0 || static_cast<size_t>(length) > sizeof rx)
        fatal("can't send spi message");
    spi_transfer(path, "can't open ak5701\n", word, rx, length, kSpiSpeedAk5701, false);
}

void max9850_init_intercom(int address, int rate)
{
    dbg_printf("init MAX9850 4 Intercomm (%dHz) \n", rate);
    max9850_run(address, rate, false);
}

void max9850_init(int address, int rate)
{
    dbg_printf("init MAX9850 (%dHz) \n", rate);
    max9850_run(address, rate, true);
}

void max9850_set_rate(int address, int rate)
{
    max9850_write(address, 0x05, 0xFC);
    if (rate == 44100)
        max9850_write(address, 0x07, 0x48);
    else if (rate != 8000 && rate != 32000)
        max9850_write(address, 0x07, 0x49);
    max9850_write(address, 0x05, 0xFD);
}

void max9850_write(int address, int reg, int value)
{
    uint8_t data = static_cast<uint8_t>(value);
    i2c_write(address, reg, &data, 1);
}

void gv760x_read(uint16_t command, uint16_t* value)
{
    uint8_t tx[4] = {static_cast<uint8_t>(command >> 8), static_cast<uint8_t>(command), 0, 0};
    uint8_t rx[4] = {};
    spi_transfer(spi_device(0), "can't open gv760x\n", tx, rx, 4, kSpiSpeedGv760x, false);
    *value = static_cast<uint16_t>(rx[2] << 8 | rx[3]);
}

void gv760x_write(uint16_t address, uint16_t value)
{
    uint8_t tx[4] = {static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address),
                     static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    uint8_t rx[4] = {};
    spi_transfer(spi_device(0), "can't open gv760x\n", tx, rx, 4, kSpiSpeedGv760x, false);
}

void ics307_program(const uint8_t* data, int length)
{
    const char* path;
    if (is_model62() && get_hw_revision() > 0x103 && is_receiver()) {
        path = spi_device(2);
        dbg_printf("....1\n");
    } else {
        path = spi_device(1);
        dbg_printf(is_model62() ? "....2\n" : "....3\n");
    }
    spi_transfer(path, "can't open ics307\n", data, nullptr, length, kSpiSpeedAk5701, true);
}
