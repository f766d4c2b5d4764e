// The board's buses as the intercom reaches them: SPI transfers under one process-wide lock,
// I2C and the second SPI path through byte records, GPIO requests.
#include "buses.h"

#include "dbg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Serialises every spidev transfer of the process, from before the open until after the close.
pthread_mutex_t g_spi_lock = PTHREAD_MUTEX_INITIALIZER;
// Held while one I2C operation is in progress.
int g_i2c_fd = -1;
int g_spi_sw_fd = -1;

constexpr const auto& kSpiDevices = kSpiDevicePaths;

spi_ioc_transfer make_transfer(const uint8_t* tx, uint8_t* rx, int length, uint32_t speed)
{
    spi_ioc_transfer tr;
    memset(&tr, 0, sizeof tr);
    tr.tx_buf = reinterpret_cast<uintptr_t>(tx);
    tr.rx_buf = reinterpret_cast<uintptr_t>(rx);
    tr.len = static_cast<uint32_t>(length);
    tr.speed_hz = speed;
    tr.delay_usecs = 0;
    tr.bits_per_word = 8;
    tr.cs_change = 0;
    return tr;
}

int bus_request(int fd, unsigned long request, int address, int reg, uint8_t* data, int count,
                bool copy_in)
{
    if (count < 0 || static_cast<size_t>(count) > kBusDataMax)
        return 0;
    BusRecord rec;
    memset(&rec, 0, sizeof rec);
    rec.address = static_cast<uint8_t>(address);
    rec.reg = static_cast<uint8_t>(reg);
    rec.count = static_cast<uint8_t>(count);
    if (copy_in && count > 0)
        memcpy(rec.data, data, static_cast<size_t>(count));
    if (ioctl(fd, request, &rec) < 0)
        return 0;
    if (count > 0)
        memcpy(data, rec.data, static_cast<size_t>(count));
    return 1;
}

int i2c_request(unsigned long request, int address, int reg, uint8_t* data, int count)
{
    g_i2c_fd = open(kI2cDevicePath, O_RDWR | O_CLOEXEC);
    if (g_i2c_fd < 0)
        perror(kI2cDevicePath);
    int ok = bus_request(g_i2c_fd, request, address, reg, data, count, request == kBusWrite);
    if (g_i2c_fd >= 0)
        close(g_i2c_fd);
    g_i2c_fd = -1;
    return ok;
}

int gpio_request(unsigned long request, unsigned long arg)
{
    int fd = open(kGpioDevicePath, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        fputs("can't open device", stdout);
        fflush(stdout);
    }
    int r = ioctl(fd, request, arg);
    if (fd >= 0)
        close(fd);
    return r;
}

// Sets one setting of a spidev device and reads it back into value; a failure of either
// ends the process.
void set_and_read_back(int fd, unsigned long set, unsigned long get, void* value, const char* set_fail,
                       const char* get_fail)
{
    if (ioctl(fd, set, value) < 0)
        fatal(set_fail);
    if (ioctl(fd, get, value) < 0)
        fatal(get_fail);
}

} // namespace

[[noreturn]] void fatal(const char* text)
{
    perror(text);
    abort();
}

void gpio_set(int pin, int level)
{
    gpio_request(kGpioSet | (static_cast<unsigned>(pin) & 0xFFFF), static_cast<unsigned long>(level));
}

int gpio_get(int pin)
{
    int level = 0;
    gpio_request(kGpioGet | (static_cast<unsigned>(pin) & 0xFFFF), reinterpret_cast<unsigned long>(&level));
    return level;
}

void gpio_config(int pin, int a, int b)
{
    unsigned long arg = (static_cast<unsigned long>(static_cast<unsigned>(b)) << 24 & 0xFFFFFFFFUL)
                        | (static_cast<unsigned long>(static_cast<unsigned>(a) & 0xFF) << 16);
    gpio_request(static_cast<unsigned>(pin) & 0xFFFF, arg);
}

int i2c_write(int address, int reg, uint8_t* data, int count)
{
    return i2c_request(kBusWrite, address, reg, data, count);
}

int i2c_read(int address, int reg, uint8_t* data, int count)
{
    return i2c_request(kBusRead, address, reg, data, count);
}

const char* spi_device(int port)
{
    if (port < 0 || port > 2)
        return nullptr;
    return kSpiDevices[port];
}

void spi_transfer(const char* path, const char* open_fail, const uint8_t* tx, uint8_t* rx, int length,
                  uint32_t speed, bool set_mode0)
{
    pthread_mutex_lock(&g_spi_lock);
    int fd = path ? open(path, O_RDWR | O_CLOEXEC) : -1;
    if (fd < 0)
        fatal(open_fail);
    if (set_mode0) {
        uint8_t mode = SPI_MODE_0;
        ioctl(fd, SPI_IOC_WR_MODE, &mode);
    }
    spi_ioc_transfer tr = make_transfer(tx, rx, length, speed);
    if (ioctl(fd, SPI_IOC_MESSAGE(1), &tr) < 0)
        fatal("can't send spi message");
    close(fd);
    pthread_mutex_unlock(&g_spi_lock);
}

void spi_write(int port, const uint8_t* data, int length)
{
    uint8_t tx[8] = {};
    uint8_t rx[8] = {};
    if (length < 0 || static_cast<size_t>(length) > sizeof tx)
        fatal("can't send spi message");
    memcpy(tx, data, static_cast<size_t>(length));
    spi_transfer(spi_device(port), "can't open device", tx, rx, length, kSpiSpeedAk5701, false);
}

void init_spi_mode(int port, int mode)
{
    dbg_printf("%s:%d,%d\n", "init_spi_mode", port, mode);
    pthread_mutex_lock(&g_spi_lock);
    const char* path = spi_device(port);
    int fd = path ? open(path, O_RDWR | O_CLOEXEC) : -1;
    if (fd < 0)
        dbg_printf("can't open spidev.%d\n", port);
    uint8_t m = 0;
    if (fd >= 0)
        ioctl(fd, SPI_IOC_RD_MODE, &m);
    if (m != 0) {
        dbg_printf("\nSPI MODE : ");
        constexpr struct {
            uint8_t bit;
            const char* name;
        } flags[] = {{SPI_LOOP, "LOOP "}, {SPI_CPHA, "CPHA "}, {SPI_CPOL, "CPOL "},
                     {SPI_LSB_FIRST, "LSB_FIRST "}, {SPI_CS_HIGH, "CS_HIGH "}, {SPI_3WIRE, "3WIRE "}};
        for (const auto& f : flags)
            if (m & f.bit)
                dbg_printf("%s", f.name);
        dbg_printf("\n\n");
    }
    if (fd >= 0)
        close(fd);
    pthread_mutex_unlock(&g_spi_lock);
}

void spi_configure(const char* path, int mode, int bits, int speed)
{
    dbg_printf("init spi.....%s\n", path);
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        fatal("can't open device");
    uint8_t m = static_cast<uint8_t>(mode);
    set_and_read_back(fd, SPI_IOC_WR_MODE, SPI_IOC_RD_MODE, &m, "can't set spi mode", "can't get spi mode");
    dbg_printf("spi mode: %d\n", m);
    uint8_t b = static_cast<uint8_t>(bits);
    set_and_read_back(fd, SPI_IOC_WR_BITS_PER_WORD, SPI_IOC_RD_BITS_PER_WORD, &b, "can't set bits per word",
                      "can't get bits per word");
    dbg_printf("bits per word: %d\n", b);
    uint32_t s = static_cast<uint32_t>(speed);
    set_and_read_back(fd, SPI_IOC_WR_MAX_SPEED_HZ, SPI_IOC_RD_MAX_SPEED_HZ, &s, "can't set max speed hz",
                      "can't get max speed hz");
    dbg_printf("max speed: %d Hz (%d KHz)\n", static_cast<int>(s), static_cast<int>(s / 1000));
    close(fd);
}

void spi_ports_init()
{
    dbg_printf("init spi port!!!!!\n");
    spi_configure(kSpiDevices[0], 0, 0, 0);
    spi_configure(kSpiDevices[1], 0, 0, 0);
}

void spi_sw_open()
{
    g_spi_sw_fd = open(kSpiSwDevicePath, O_RDWR | O_CLOEXEC);
    if (g_spi_sw_fd < 0)
        perror("/dev/spi_sw");
}

void spi_sw_close()
{
    if (g_spi_sw_fd >= 0)
        close(g_spi_sw_fd);
    g_spi_sw_fd = -1;
}

int spi_sw_write(int address, int reg, const uint8_t* data, int count)
{
    uint8_t copy[kBusDataMax];
    if (count < 0 || static_cast<size_t>(count) > sizeof copy)
        return 0;
    if (count > 0)
        memcpy(copy, data, static_cast<size_t>(count));
    pthread_mutex_lock(&g_spi_lock);
    int ok = bus_request(g_spi_sw_fd, kBusWrite, address, reg, copy, count, true);
    pthread_mutex_unlock(&g_spi_lock);
    return ok;
}

int spi_sw_read(int address, int reg, uint8_t* data, int count)
{
    pthread_mutex_lock(&g_spi_lock);
    int ok = bus_request(g_spi_sw_fd, kBusRead, address, reg, data, count, false);
    pthread_mutex_unlock(&g_spi_lock);
    return ok;
}
