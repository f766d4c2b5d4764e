// The intercom's hardware: the audio device that both threads share, and the second codec
// device; the buses and chips are in buses.cpp and chips.cpp.
#include "hardware.h"

#include "dbg.h"

#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

int g_audio_fd = -1;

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

int codec_request(uint32_t a, uint32_t b) { return codec_issue(kCodecRequestAB, a, b, 2); }

int codec_request(unsigned long request) { return codec_issue(request, 0, 0, 0); }
