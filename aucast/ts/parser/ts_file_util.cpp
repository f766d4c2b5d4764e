// File and bit-field utilities that come with the stream parser.
#include "ts_file_util.h"

#include "ts_output.h"

#include <unistd.h>

namespace {

bool bad_field(int offset, int width)
{
    if (offset >= 0 && offset <= 7 && width >= 0 && width <= 8)
        return false;
    ts_log("Invalid offset(%x) or width(%d)\n", offset, width);
    return true;
}

uint32_t field_mask(int offset, int width) { return ((1u << width) - 1) << offset & 0xFF; }

} // namespace

int read_at_offset(int fd, int64_t offset, uint8_t* buf, uint32_t len)
{
    if (lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0)
        return 0;
    ssize_t n = read(fd, buf, len);
    if (n == 0)
        ts_log("file is ended(at %08llx)\n", static_cast<unsigned long long>(offset));
    return n == static_cast<ssize_t>(len);
}

int append_to_file(int fd, const uint8_t* buf, uint32_t len)
{
    if (lseek(fd, 0, SEEK_END) < 0 || write(fd, buf, len) != static_cast<ssize_t>(len)) {
        ts_fault("write fail");
        return 0;
    }
    return 1;
}

int compare_buffers(const uint8_t* a, const uint8_t* b, uint32_t len)
{
    int equal = 1;
    for (uint32_t i = 0; i < len; ++i)
        if (a[i] != b[i]) {
            ts_log("%dth (%x != %x)\n", static_cast<int>(i), a[i], b[i]);
            equal = 0;
        }
    return equal;
}

uint8_t get_bit_field(uint8_t byte, int offset, int width)
{
    if (bad_field(offset, width))
        return 0;
    return static_cast<uint8_t>((byte & field_mask(offset, width)) >> offset);
}

uint8_t set_bit_field(uint8_t byte, uint8_t value, int offset, int width)
{
    if (bad_field(offset, width))
        return byte;
    uint32_t m = field_mask(offset, width);
    return static_cast<uint8_t>((byte & ~m) | (static_cast<uint32_t>(value) << offset & m));
}
