// The SDP line that the RTSP server programs announce, and their restart on a new format.
#include "rtsp_control.h"

#include "audio_format.h"
#include "proc_util.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Writes the line into a fresh file beside the real one and renames it over the old one,
// so that a server starting meanwhile reads either the old line or the new, never half.
// mkstemp's O_EXCL never follows a link planted in /tmp; rename replaces the name itself.
int replace_sdp_file(const char* line, int len)
{
    char tmp[] = "/tmp/.audio_auxSDPLine.XXXXXX";
    int fd = mkostemp(tmp, O_CLOEXEC);
    if (fd < 0)
        return -1;
    bool ok = fchmod(fd, 0644) == 0 && write(fd, line, static_cast<size_t>(len)) == len;
    ok = close(fd) == 0 && ok;
    if (ok && rename(tmp, kSdpLinePath) == 0)
        return 0;
    unlink(tmp);
    return -1;
}

} // namespace

int write_sdp_line(const AudioFormat& fmt)
{
    if (fmt.codec == AUDIO_CODEC_NONE || fmt.channels == 0)
        return unlink(kSdpLinePath) == 0 || errno == ENOENT ? 0 : -1;

    char line[256];
    int len;
    if (fmt.codec == AUDIO_CODEC_PCMA)
        len = snprintf(line, sizeof line, "a=rtpmap:98 PCMA/%d/%d\n", fmt.rate, fmt.channels);
    else if (fmt.codec == AUDIO_CODEC_PCMU)
        len = snprintf(line, sizeof line, "a=rtpmap:98 PCMU/%d/%d\n", fmt.rate, fmt.channels);
    else
        len = snprintf(line, sizeof line, "a=rtpmap:98 L%d/%d/%d\n", fmt.bits, fmt.rate, fmt.channels);
    return replace_sdp_file(line, len);
}

void restart_rtsp_servers()
{
    for (const char* name : {"streamhost", "streamhostM"}) {
        if (find_task_pid(name) != 0)
            kill_task(name);
    }
}
