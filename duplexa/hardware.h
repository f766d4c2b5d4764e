// The intercom's hardware: audio device, codec enable, GPIO, SPI and I2C buses, and the
// set-up of the AK5701 microphone ADC and the MAX9850 headphone DAC.
#pragma once

#include "board_facts.h"

#include <cstddef>
#include <cstdint>

inline constexpr unsigned kAudioDeviceMajor = 247;
inline constexpr unsigned kAudioDeviceMinor = 0;

// Requests of the audio device.
inline constexpr unsigned long kAudioPlay = 1;
inline constexpr unsigned long kAudioCapture = 2;
inline constexpr unsigned long kAudioCtl11 = 11;
inline constexpr unsigned long kAudioCtl12 = 12;
inline constexpr unsigned long kAudioCtl13 = 13;
inline constexpr size_t kAudioBlockSize = 1544;

// GPIO requests: the pin number in the low 16 bits.
inline constexpr unsigned long kGpioGet = 0x01000000;
inline constexpr unsigned long kGpioSet = 0x02000000;
inline constexpr int kGpioCodecEnableTx = 11;
inline constexpr int kGpioCodecEnableOther = 6;

// Requests of the byte-record buses (I2C and the second SPI path).
inline constexpr unsigned long kBusRead = 1;
inline constexpr unsigned long kBusWrite = 2;
inline constexpr size_t kBusDataMax = 32;

// Record of one I2C or second-path SPI request, in the processor's order.
struct BusRecord {
    uint8_t address;
    uint8_t reg;
    uint8_t count;
    uint8_t reserved;
    uint8_t data[kBusDataMax];
};
static_assert(offsetof(BusRecord, address) == 0);
static_assert(offsetof(BusRecord, reg) == 1);
static_assert(offsetof(BusRecord, count) == 2);
static_assert(offsetof(BusRecord, data) == 4);
static_assert(sizeof(BusRecord) == 4 + kBusDataMax);

// Record of the second codec device: only the last three words carry anything.
inline constexpr unsigned long kCodecRequestAB = 25;
struct CodecRecord {
    uint8_t unused[36];
    uint32_t a;
    uint32_t b;
    uint32_t c;
};
static_assert(offsetof(CodecRecord, a) == 36);
static_assert(offsetof(CodecRecord, b) == 40);
static_assert(offsetof(CodecRecord, c) == 44);
static_assert(sizeof(CodecRecord) == 48);

inline constexpr uint32_t kSpiSpeedAk5701 = 500000;
inline constexpr uint32_t kSpiSpeedGv760x = 4000000;
inline constexpr int kAk5701SpiPort = 1;
inline constexpr int kDacAddressDefault = 0x22;
inline constexpr int kDacAddressAlt = 0x20;

// Process-wide: the audio device (written once at start-up, read by both threads) and the
// I2C address of the MAX9850.
extern int g_audio_fd;
extern int g_dac_address;

int open_audio_device();
// One captured block into block; false when the request failed.
bool audio_read_block(uint8_t* block);
void audio_write_block(uint8_t* block);
void audio_control(unsigned long request);

void codec_reset();
void gpio_set(int pin, int level);
int gpio_get(int pin);
void gpio_config(int pin, int a, int b);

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

// 1 on success, 0 on failure; count is at most kBusDataMax.
int i2c_write(int address, int reg, uint8_t* data, int count);
int i2c_read(int address, int reg, uint8_t* data, int count);

void spi_write(int port, const uint8_t* data, int length);
void init_spi_mode(int port, int mode);
void spi_configure(const char* path, int mode, int bits, int speed);
void spi_ports_init();
void gv760x_read(uint16_t command, uint16_t* value);
void gv760x_write(uint16_t address, uint16_t value);
void ics307_program(const uint8_t* data, int length);

// The second SPI path: opened once, closed by its own call; 1 on success, 0 on failure.
void spi_sw_open();
void spi_sw_close();
int spi_sw_write(int address, int reg, const uint8_t* data, int count);
int spi_sw_read(int address, int reg, uint8_t* data, int count);

// The second codec device: request 25 carrying a and b, or the caller's request.
int codec_request(uint32_t a, uint32_t b);
int codec_request(unsigned long request);

[[noreturn]] void fatal(const char* text);
