// The board's chips on its buses: the AK5701 microphone ADC on SPI, the MAX9850 headphone DAC
// on I2C, and the GV760x and ICS307 that the library can also reach on SPI.
#pragma once

#include <cstdint>

inline constexpr int kAk5701SpiPort = 1;
inline constexpr int kDacAddressDefault = 0x22;
inline constexpr int kDacAddressAlt = 0x20;

// Process-wide: the I2C address of the MAX9850, chosen at start-up.
extern int g_dac_address;

// A codec reset pulse on boards that enable their codecs through the codec control register.
void codec_reset();

void adc_setup(int port, int rate, int input);
void dac_setup(int rate);
void ak5701_init(int port, int rate, int input);
void ak5701_init_mode(int port, int rate, int mode, int input, int input_select);
void ak5701_write(int port, int reg, int value);
void ak5701_set_gain_alc(int port, int gain, int alc);
// A ready control word on "/dev/spidev.1" or "/dev/spidev.2" (port 1 or 2).
void ak5701_write_word(int port, const uint8_t* word, int length);

void max9850_init_intercom(int address, int rate);
void max9850_init(int address, int rate);
void max9850_set_rate(int address, int rate);
void max9850_write(int address, int reg, int value);

void gv760x_read(uint16_t command, uint16_t* value);
void gv760x_write(uint16_t address, uint16_t value);
void ics307_program(const uint8_t* data, int length);
