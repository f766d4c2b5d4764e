// The board's buses as the intercom reaches them: SPI through spidev and the second SPI path,
// I2C and GPIO through the board's drivers.
#pragma once

#include "board_facts.h"

#include <cstddef>
#include <cstdint>

// GPIO requests: the pin number in the low 16 bits.
inline constexpr unsigned long kGpioGet = 0x01000000;
inline constexpr unsigned long kGpioSet = 0x02000000;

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

inline constexpr uint32_t kSpiSpeedAk5701 = 500000;
inline constexpr uint32_t kSpiSpeedGv760x = 4000000;

void gpio_set(int pin, int level);
int gpio_get(int pin);
void gpio_config(int pin, int a, int b);

// 1 on success, 0 on failure; count is at most kBusDataMax.
int i2c_write(int address, int reg, uint8_t* data, int count);
int i2c_read(int address, int reg, uint8_t* data, int count);

// The spidev device of port 0, 1 or 2; null for any other port.
const char* spi_device(int port);
// One transfer of length bytes on the device at path (rx may be null), under the SPI lock
// from before the open until after the close; with set_mode0 the device is put in SPI mode 0
// first. A device that cannot be opened ends the process through fatal(open_fail), a failed
// transfer through fatal("can't send spi message").
void spi_transfer(const char* path, const char* open_fail, const uint8_t* tx, uint8_t* rx, int length,
                  uint32_t speed, bool set_mode0);
void spi_write(int port, const uint8_t* data, int length);
void init_spi_mode(int port, int mode);
void spi_configure(const char* path, int mode, int bits, int speed);
void spi_ports_init();

// The second SPI path: opened once, closed by its own call; 1 on success, 0 on failure.
void spi_sw_open();
void spi_sw_close();
int spi_sw_write(int address, int reg, const uint8_t* data, int count);
int spi_sw_read(int address, int reg, uint8_t* data, int count);

[[noreturn]] void fatal(const char* text);
