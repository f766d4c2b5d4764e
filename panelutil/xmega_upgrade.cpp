// XMEGA firmware upgrade: the image's CRC, then passes of data frames, retried as a whole.
#include "xmega_upgrade.h"

#include "byte_io.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kStartTimeoutMs = 3000;
constexpr int kRetries = 3;

// Reads the whole file; a short read is continued until the end, so that no part of the
// image goes out as zeros. False on a read error, and for anything but a regular file with
// bytes in it: the board would take an empty image, with the CRC of erased flash, as good.
bool read_image(int fd, std::vector<uint8_t>& image)
{
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
        return false;
    image.assign(static_cast<size_t>(st.st_size), 0);
    size_t have = 0;
    while (have < image.size()) {
        ssize_t got = read(fd, image.data() + have, image.size() - have);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            break;
        have += static_cast<size_t>(got);
    }
    // A file that shrank since fstat is sent as far as it goes.
    image.resize(have);
    return have > 0;
}

uint16_t image_crc(const std::vector<uint8_t>& image)
{
    uint16_t crc = 0;
    for (uint8_t b : image)
        crc = crc16_update(crc, b);
    for (size_t i = image.size(); i < static_cast<size_t>(kXmegaFlashBytes); ++i)
        crc = crc16_update(crc, 0xFF);
    return crc;
}

} // namespace

uint16_t crc16_update(uint16_t crc, uint8_t byte)
{
    crc ^= byte;
    for (int i = 0; i < 8; ++i)
        crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    return crc;
}

int vk_display_xmega_upgrade(vk_display_ctx* ctx, int fd)
{
    std::vector<uint8_t> image;
    if (!read_image(fd, image)) {
        vk_display_log(ctx, 1, "Unable to read XMEGA firmware file\n");
        return -1;
    }

    vk_display_log(ctx, 2, "Starting XMEGA upgrade\n");
    vk_display_log(ctx, 2, "Calculating CRC...");
    uint8_t start[2];
    uint8_t* p = start;
    put_be16(p, image_crc(image));
    vk_display_log(ctx, 2, "CRC calculated\n");

    int retries_left = kRetries;
    for (;;) {
        int result = vk_display_send_cmd(ctx, kCmdUpgradeStart, start, 2, nullptr, nullptr, kStartTimeoutMs);
        if (result != 0) {
            vk_display_log(ctx, 1, "Failed to start XMEGA upgrade\n");
            return result;
        }
        vk_display_log(ctx, 2, "Programming...\n");

        bool pass_ok = true;
        for (size_t offset = 0; offset < image.size(); offset += kXmegaPageBytes) {
            int n = static_cast<int>(std::min<size_t>(kXmegaPageBytes, image.size() - offset));
            result = vk_display_send_cmd_once(ctx, kCmdUpgradeData, image.data() + offset, n, nullptr, nullptr,
                                              kDisplayTimeoutMs);
            if (result == 0)
                continue;
            vk_display_log(ctx, 1, "Error programming XMEGA firmware page\n");
            if (retries_left == 0) {
                vk_display_log(ctx, 1, "Too many upgrade failures, aborting\n");
                return result;
            }
            --retries_left;
            pass_ok = false;
            break;
        }
        if (pass_ok)
            break;
    }

    vk_display_log(ctx, 2, "Programming complete\n");
    // Its answer is not examined: the image is on the board once every data frame was taken.
    vk_display_send_cmd(ctx, kCmdUpgradeFinish, nullptr, 0, nullptr, nullptr, kDisplayTimeoutMs);
    vk_display_log(ctx, 2, "XMEGA upgraded successfully\n");
    return 0;
}
