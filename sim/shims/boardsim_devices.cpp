// The board simulator's devices: a descriptor of /dev/null per open device path, and the
// requests of the spidev ports, the byte-record buses, GPIO and the codec, each logged.
#include "boardsim.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>

namespace boardsim {

namespace {

constexpr Device kDevices[] = {
    {kSpiDevicePaths[0], kSpi0, "spi.0"},    {kSpiDevicePaths[1], kSpi1, "spi.1"},
    {kSpiDevicePaths[2], kSpi2, "spi.2"},    {kI2cDevicePath, kI2c, "i2c"},
    {kSpiSwDevicePath, kSpiSw, "spi-sw"},    {kCodecDevicePath, kCodec, "codec"},
    {kGpioDevicePath, kGpio, "gpio"},        {kAudioDevicePath, kAudio, "audio"},
};

constexpr int kMaxFd = 4096;
std::atomic<uint8_t> g_fd_kind[kMaxFd];

// Per-port SPI settings, GPIO levels and the bus devices' registers.
uint8_t g_spi_mode[3];
uint8_t g_spi_bits[3];
uint32_t g_spi_speed[3];
int g_gpio_level[65536];
uint8_t g_bus_regs[2][256][256];

int spi_ioctl(int port, const char* name, unsigned long request, unsigned long arg)
{
    auto* p = reinterpret_cast<void*>(arg);
    if (_IOC_TYPE(request) == SPI_IOC_MAGIC && _IOC_NR(request) == 0 && _IOC_DIR(request) == _IOC_WRITE) {
        size_t count = _IOC_SIZE(request) / sizeof(spi_ioc_transfer);
        auto* tr = static_cast<spi_ioc_transfer*>(p);
        int total = 0;
        for (size_t i = 0; i < count; ++i) {
            char text[200];
            const auto* tx = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(tr[i].tx_buf));
            auto* rx = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(tr[i].rx_buf));
            logf("%s xfer len=%u speed=%u bits=%u delay=%u cs_change=%u tx=%s", name, tr[i].len,
                 tr[i].speed_hz, tr[i].bits_per_word, tr[i].delay_usecs, tr[i].cs_change,
                 tx ? hex(tx, tr[i].len, text, sizeof text) : "-");
            if (rx)
                memset(rx, 0, tr[i].len);
            total += static_cast<int>(tr[i].len);
        }
        return total;
    }
    switch (request) {
    case SPI_IOC_RD_MODE:
        *static_cast<uint8_t*>(p) = g_spi_mode[port];
        logf("%s rd_mode -> 0x%02x", name, g_spi_mode[port]);
        return 0;
    case SPI_IOC_WR_MODE:
        g_spi_mode[port] = *static_cast<uint8_t*>(p);
        logf("%s wr_mode 0x%02x", name, g_spi_mode[port]);
        return 0;
    case SPI_IOC_RD_BITS_PER_WORD:
        *static_cast<uint8_t*>(p) = g_spi_bits[port];
        logf("%s rd_bits -> %u", name, g_spi_bits[port]);
        return 0;
    case SPI_IOC_WR_BITS_PER_WORD:
        g_spi_bits[port] = *static_cast<uint8_t*>(p);
        logf("%s wr_bits %u", name, g_spi_bits[port]);
        return 0;
    case SPI_IOC_RD_MAX_SPEED_HZ:
        memcpy(p, &g_spi_speed[port], sizeof(uint32_t));
        logf("%s rd_speed -> %u", name, g_spi_speed[port]);
        return 0;
    case SPI_IOC_WR_MAX_SPEED_HZ:
        memcpy(&g_spi_speed[port], p, sizeof(uint32_t));
        logf("%s wr_speed %u", name, g_spi_speed[port]);
        return 0;
    default:
        logf("%s unknown request 0x%lx", name, request);
        errno = ENOTTY;
        return -1;
    }
}

// The I2C device and the second SPI path keep what was written per device and register.
int bus_ioctl(int bus, const char* name, unsigned long request, unsigned long arg)
{
    auto* rec = reinterpret_cast<BusRecord*>(arg);
    if ((request != kBusRead && request != kBusWrite) || rec->count > kBusDataMax) {
        logf("%s unknown request %lu", name, request);
        errno = request == kBusRead || request == kBusWrite ? EINVAL : ENOTTY;
        return -1;
    }
    uint8_t* regs = g_bus_regs[bus][rec->address];
    for (unsigned i = 0; i < rec->count; ++i) {
        uint8_t& r = regs[(rec->reg + i) & 0xFF];
        if (request == kBusWrite)
            r = rec->data[i];
        else
            rec->data[i] = r;
    }
    char text[200];
    logf("%s %s addr=%02x reg=%02x count=%u data=%s", name, request == kBusWrite ? "write" : "read",
         rec->address, rec->reg, rec->count, hex(rec->data, rec->count, text, sizeof text));
    return 0;
}

int gpio_ioctl(unsigned long request, unsigned long arg)
{
    unsigned pin = static_cast<unsigned>(request & 0xFFFF);
    switch (request & 0xFFFF0000UL) {
    case kGpioSet:
        g_gpio_level[pin] = static_cast<int>(static_cast<uint32_t>(arg));
        logf("gpio set pin=%u level=%d", pin, g_gpio_level[pin]);
        return 0;
    case kGpioGet:
        *reinterpret_cast<int*>(arg) = g_gpio_level[pin];
        logf("gpio get pin=%u -> %d", pin, g_gpio_level[pin]);
        return 0;
    case 0:
        logf("gpio config pin=%u arg=0x%08lx", pin, arg & 0xFFFFFFFFUL);
        return 0;
    default:
        logf("gpio unknown request 0x%lx", request);
        errno = ENOTTY;
        return -1;
    }
}

int codec_ioctl(unsigned long request, unsigned long arg)
{
    const auto* rec = reinterpret_cast<const CodecRecord*>(arg);
    logf("codec request=%lu a=%u b=%u c=%u", request, rec->a, rec->b, rec->c);
    return 0;
}

} // namespace

uint8_t g_spi_mode_start = 0;

const Device* device_of(const char* path)
{
    if (!path)
        return nullptr;
    for (const Device& d : kDevices)
        if (strcmp(path, d.path) == 0)
            return &d;
    return nullptr;
}

const Device* device_of(Kind kind)
{
    for (const Device& d : kDevices)
        if (d.kind == kind)
            return &d;
    return nullptr;
}

Kind kind_of(int fd)
{
    return (fd >= 0 && fd < kMaxFd) ? static_cast<Kind>(g_fd_kind[fd].load()) : kNone;
}

void forget_fd(int fd)
{
    if (fd >= 0 && fd < kMaxFd)
        g_fd_kind[fd] = kNone;
}

// A device path opens a descriptor of /dev/null that the simulator answers for.
int open_device(const Device& d, int flags)
{
    if (listed_missing(d.path)) {
        logf("open %s failed (missing)", d.path);
        errno = ENOENT;
        return -1;
    }
    if (open_fails(d.kind)) {
        logf("open %s failed (fault)", d.path);
        errno = EIO;
        return -1;
    }
    int fd = real_open()("/dev/null", O_RDWR | (flags & O_CLOEXEC));
    if (fd < 0)
        return fd;
    if (fd >= kMaxFd) {
        real_close()(fd);
        errno = EMFILE;
        return -1;
    }
    g_fd_kind[fd] = d.kind;
    logf("open %s", d.path);
    return fd;
}

int device_ioctl(Kind kind, unsigned long request, unsigned long arg)
{
    if (request_fails(kind, request)) {
        logf("%s request %lu failed (fault)", device_of(kind)->name, request);
        errno = EIO;
        return -1;
    }
    switch (kind) {
    case kSpi0: return spi_ioctl(0, "spi.0", request, arg);
    case kSpi1: return spi_ioctl(1, "spi.1", request, arg);
    case kSpi2: return spi_ioctl(2, "spi.2", request, arg);
    case kI2c: return bus_ioctl(0, "i2c", request, arg);
    case kSpiSw: return bus_ioctl(1, "spi-sw", request, arg);
    case kGpio: return gpio_ioctl(request, arg);
    case kCodec: return codec_ioctl(request, arg);
    case kAudio: return audio_ioctl(request, arg);
    case kNone: break;
    }
    errno = ENOTTY;
    return -1;
}

void reset_spi_ports()
{
    for (int i = 0; i < 3; ++i) {
        g_spi_mode[i] = g_spi_mode_start;
        g_spi_bits[i] = 8;
        g_spi_speed[i] = 500000;
    }
}

} // namespace boardsim
