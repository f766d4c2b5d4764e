// The intercom's hardware: the audio device, codec enable, GPIO, SPI and I2C, and the codec
// chips' set-up sequences.
#include "hardware.h"

#include "board_window.h"
#include "dbg.h"
#include "env_store.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

int g_audio_fd = -1;
int g_dac_address = kDacAddressDefault;

namespace {

// Serialises every spidev transfer of the process, from before the open until after the close.
pthread_mutex_t g_spi_lock = PTHREAD_MUTEX_INITIALIZER;
// Held while one I2C operation is in progress.
int g_i2c_fd = -1;
int g_spi_sw_fd = -1;

constexpr const auto& kSpiDevices = kSpiDevicePaths;

const char* spi_device(int port)
{
    if (port < 0 || port > 2)
        return nullptr;
    return kSpiDevices[port];
}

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
int ak5701_final_11()
{
    return (get_hw_revision() > 0x103 && is_receiver()) ? 0x17 : 0x37;
}

void sleep_us(unsigned us) { usleep(us); }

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

// One transfer under the SPI lock on an already chosen device.
void spi_transfer_locked(const char* path, const char* open_fail, const uint8_t* tx, uint8_t* rx,
                         int length, uint32_t speed)
{
    pthread_mutex_lock(&g_spi_lock);
    int fd = path ? open(path, O_RDWR | O_CLOEXEC) : -1;
    if (fd < 0)
        fatal(open_fail);
    spi_ioc_transfer tr = make_transfer(tx, rx, length, speed);
    if (ioctl(fd, SPI_IOC_MESSAGE(1), &tr) < 0)
        fatal("can't send spi message");
    close(fd);
    pthread_mutex_unlock(&g_spi_lock);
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

void max9850_rate_step(int address, int rate)
{
    int reg = rate == 999 ? 0x05 : 0x09;
    int value;
    switch (rate) {
    case 8000: value = 0x60; break;
    case 32000: value = 0x18; break;
    case 44100: value = 0x11; break;
    case 999: value = 0x00; break;
    default: value = 0x10; break;
    }
    max9850_write(address, reg, value);
}

void max9850_common_tail(int address, int rate)
{
    max9850_write(address, 0x03, 0x09);
    max9850_write(address, 0x04, 0x00);
    max9850_write(address, 0x06, 0x00);
    max9850_write(address, 0x08, 0x80);
    max9850_write(address, 0x09, 0x10);
    max9850_write(address, 0x0A, 0x00);
    max9850_write(address, 0x07, 0x49);
    max9850_rate_step(address, rate);
    max9850_write(address, 0x05, 0xFD);
}

// Steps shared by both AK5701 set-ups: power-up order of the control registers.
void ak5701_power_up(int port)
{
    ak5701_write(port, 0x11, 0x35);
    sleep_us(100);
    ak5701_write(port, 0x14, 0x23);
    sleep_us(100);
    ak5701_write(port, 0x10, 0x07);
    sleep_us(100);
    ak5701_write(port, 0x16, 0x04);
    ak5701_write(port, 0x11, 0x37);
    sleep_us(100);
}

} // namespace

[[noreturn]] void fatal(const char* text)
{
    perror(text);
    abort();
}

int open_audio_device()
{
    dbg_printf("init Audio Device(%s)....\r\n", kAudioDevicePath);
    if (access(kAudioDevicePath, F_OK) != 0) {
        // The umask must not take the group's access away from the node.
        if (mknod(kAudioDevicePath, S_IFCHR | 0770, makedev(kAudioDeviceMajor, kAudioDeviceMinor)) == 0)
            chmod(kAudioDevicePath, 0770);
        dbg_printf("make device ...%s...\r\n", kAudioDevicePath);
    }
    int fd = open(kAudioDevicePath, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        dbg_printf("Error! open %s\r\n", kAudioDevicePath);
        return -1;
    }
    return fd;
}

bool audio_read_block(uint8_t* block) { return ioctl(g_audio_fd, kAudioCapture, block) >= 0; }

void audio_write_block(uint8_t* block) { ioctl(g_audio_fd, kAudioPlay, block); }

void audio_control(unsigned long request) { ioctl(g_audio_fd, request, 0UL); }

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
    ak5701_power_up(port);
    int code = ak5701_rate_code(rate);
    if (code >= 0)
        ak5701_write(port, 0x15, code);
    if (rate == 8000 || rate == 32000 || rate == 44100 || rate == 48000) {
        unsigned wait = rate == 48000 ? 200 : 100;
        int final_11 = rate == 8000 ? ak5701_final_11() : 0x37;
        ak5701_write(port, 0x11, 0x35);
        sleep_us(wait);
        ak5701_write(port, 0x14, 0x23);
        sleep_us(wait);
        ak5701_write(port, 0x15, code);
        sleep_us(wait);
        ak5701_write(port, 0x10, 0x07);
        sleep_us(wait);
        ak5701_write(port, 0x16, 0x04);
        ak5701_write(port, 0x11, final_11);
        sleep_us(wait);
    }
    ak5701_write(port, 0x18, 0xA1);
    ak5701_write(port, 0x19, 0xA1);
    ak5701_write(port, 0x13, 0x00);
    ak5701_write(port, 0x12, 0x10);
    ak5701_write(port, 0x12, input == 1 ? 0x10 : 0x13);
    ak5701_write(port, 0x10, 0x04);
    ak5701_write(port, 0x10, 0x07);
    dbg_printf("end of Ak5701....\n");
}

void ak5701_init_mode(int port, int rate, int mode, int input, int input_select)
{
    init_spi_mode(port, mode);
    ak5701_power_up(port);
    int code = ak5701_rate_code(rate);
    if (code >= 0)
        ak5701_write(port, 0x15, ((mode << 6) & 0xC0) | code);
    if (rate == 8000) {
        usleep(10000);
        ak5701_write(port, 0x11, ak5701_final_11());
    }
    usleep(10000);
    ak5701_write(port, 0x18, 0xA1);
    ak5701_write(port, 0x19, 0xA1);
    usleep(10000);
    ak5701_write(port, 0x12, input_select ? 0x15 : 0x10);
    ak5701_write(port, 0x12, input == 1 ? 0x10 : 0x13);
    ak5701_write(port, 0x10, 0x04);
    ak5701_write(port, 0x10, 0x07);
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
    spi_transfer_locked(path, "can't open ak5701\n", word, rx, length, kSpiSpeedAk5701);
}

void max9850_init_intercom(int address, int rate)
{
    dbg_printf("init MAX9850 4 Intercomm (%dHz) \n", rate);
    max9850_write(address, 0x05, 0xFC);
    max9850_common_tail(address, rate);
}

void max9850_init(int address, int rate)
{
    dbg_printf("init MAX9850 (%dHz) \n", rate);
    max9850_write(address, 0x05, 0xFC);
    max9850_write(address, 0x02, 0x55);
    max9850_common_tail(address, rate);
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

int i2c_write(int address, int reg, uint8_t* data, int count)
{
    return i2c_request(kBusWrite, address, reg, data, count);
}

int i2c_read(int address, int reg, uint8_t* data, int count)
{
    return i2c_request(kBusRead, address, reg, data, count);
}

void spi_write(int port, const uint8_t* data, int length)
{
    uint8_t tx[8] = {};
    uint8_t rx[8] = {};
    if (length < 0 || static_cast<size_t>(length) > sizeof tx)
        fatal("can't send spi message");
    memcpy(tx, data, static_cast<size_t>(length));
    spi_transfer_locked(spi_device(port), "can't open device", tx, rx, length, kSpiSpeedAk5701);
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
    if (ioctl(fd, SPI_IOC_WR_MODE, &m) < 0)
        fatal("can't set spi mode");
    if (ioctl(fd, SPI_IOC_RD_MODE, &m) < 0)
        fatal("can't get spi mode");
    dbg_printf("spi mode: %d\n", m);
    uint8_t b = static_cast<uint8_t>(bits);
    if (ioctl(fd, SPI_IOC_WR_BITS_PER_WORD, &b) < 0)
        fatal("can't set bits per word");
    if (ioctl(fd, SPI_IOC_RD_BITS_PER_WORD, &b) < 0)
        fatal("can't get bits per word");
    dbg_printf("bits per word: %d\n", b);
    uint32_t s = static_cast<uint32_t>(speed);
    if (ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &s) < 0)
        fatal("can't set max speed hz");
    if (ioctl(fd, SPI_IOC_RD_MAX_SPEED_HZ, &s) < 0)
        fatal("can't get max speed hz");
    dbg_printf("max speed: %d Hz (%d KHz)\n", static_cast<int>(s), static_cast<int>(s / 1000));
    close(fd);
}

void spi_ports_init()
{
    dbg_printf("init spi port!!!!!\n");
    spi_configure(kSpiDevices[0], 0, 0, 0);
    spi_configure(kSpiDevices[1], 0, 0, 0);
}

void gv760x_read(uint16_t command, uint16_t* value)
{
    uint8_t tx[4] = {static_cast<uint8_t>(command >> 8), static_cast<uint8_t>(command), 0, 0};
    uint8_t rx[4] = {};
    spi_transfer_locked(kSpiDevices[0], "can't open gv760x\n", tx, rx, 4, kSpiSpeedGv760x);
    *value = static_cast<uint16_t>(rx[2] << 8 | rx[3]);
}

void gv760x_write(uint16_t address, uint16_t value)
{
    uint8_t tx[4] = {static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address),
                     static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    uint8_t rx[4] = {};
    spi_transfer_locked(kSpiDevices[0], "can't open gv760x\n", tx, rx, 4, kSpiSpeedGv760x);
}

void ics307_program(const uint8_t* data, int length)
{
    const char* path;
    if (is_model62() && get_hw_revision() > 0x103 && is_receiver()) {
        path = kSpiDevices[2];
        dbg_printf("....1\n");
    } else {
        path = kSpiDevices[1];
        dbg_printf(is_model62() ? "....2\n" : "....3\n");
    }
    pthread_mutex_lock(&g_spi_lock);
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        fatal("can't open ics307\n");
    uint8_t mode = SPI_MODE_0;
    ioctl(fd, SPI_IOC_WR_MODE, &mode);
    spi_ioc_transfer tr = make_transfer(data, nullptr, length, kSpiSpeedAk5701);
    if (ioctl(fd, SPI_IOC_MESSAGE(1), &tr) < 0)
        fatal("can't send spi message");
    close(fd);
    pthread_mutex_unlock(&g_spi_lock);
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

namespace {

int codec_issue(unsigned long request, uint32_t a, uint32_t b, uint32_t c)
{
    int fd = open(kCodecDevicePath, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        dbg_printf("Error! open %s\r\n", kCodecDevicePath);
        return -1;
    }
    CodecRecord rec;
    memset(&rec, 0, sizeof rec);
    rec.a = a;
    rec.b = b;
    rec.c = c;
    int r = ioctl(fd, request, &rec);
    close(fd);
    return r;
}

} // namespace

int codec_request(uint32_t a, uint32_t b) { return codec_issue(kCodecRequestAB, a, b, 2); }

int codec_request(unsigned long request) { return codec_issue(request, 0, 0, 0); }
