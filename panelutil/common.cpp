// Display board serial protocol: frames, the timed exchange, raw mode and the read-outs.
#include "common.h"

#include "byte_io.h"
#include "fd_io.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/select.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr uint8_t kSync0 = 0x12;
constexpr uint8_t kSync1 = 0x34;
constexpr int kHeaderSize = 5;
constexpr int kTrailerSize = 2;
constexpr int kAttempts = 3;

void log_bytes(vk_display_ctx* ctx, const char* title, const uint8_t* p, size_t n)
{
    vk_display_log(ctx, 3, "%s", title);
    for (size_t i = 0; i < n; ++i)
        vk_display_log(ctx, 3, "0x%02X ", p[i]);
    vk_display_log(ctx, 3, "\n");
}

void set_raw(vk_display_ctx* ctx)
{
    if (!ctx->saved_valid)
        return;
    termios raw = ctx->saved;
    cfmakeraw(&raw);
    tcsetattr(ctx->in_fd, TCSAFLUSH, &raw);
}

// Drops what lies before the first place where the reply to cmd can begin, so that
// foreign bytes ahead of the reply, or a reply to another command, are skipped.
size_t drop_foreign(uint8_t* rx, size_t have, uint8_t cmd)
{
    const uint8_t header[3] = {kSync0, kSync1, cmd};
    size_t start = 0;
    while (start < have && memcmp(rx + start, header, std::min<size_t>(have - start, 3)) != 0)
        ++start;
    if (start > 0)
        memmove(rx, rx + start, have - start);
    return have - start;
}

} // namespace

// x - y, carrying whole seconds between the fields; y is normalised in place.
// 1 when the difference is negative.
int timeval_subtract(timeval* result, const timeval* x, timeval* y)
{
    if (x->tv_usec < y->tv_usec) {
        long nsec = (y->tv_usec - x->tv_usec) / 1000000 + 1;
        y->tv_usec -= 1000000 * nsec;
        y->tv_sec += nsec;
    }
    if (x->tv_usec - y->tv_usec > 1000000) {
        long nsec = (x->tv_usec - y->tv_usec) / 1000000;
        y->tv_usec += 1000000 * nsec;
        y->tv_sec -= nsec;
    }
    result->tv_sec = x->tv_sec - y->tv_sec;
    result->tv_usec = x->tv_usec - y->tv_usec;
    return x->tv_sec < y->tv_sec;
}

int vk_display_init(vk_display_ctx* ctx, int in_fd, int out_fd)
{
    *ctx = vk_display_ctx{};
    ctx->in_fd = in_fd;
    ctx->out_fd = out_fd;
    ctx->log_level = 0;
    ctx->log_fn = vk_display_default_logging_cb;
    ctx->log_user = nullptr;
    return 0;
}

int vk_display_set_log_level(vk_display_ctx* ctx, int level)
{
    ctx->log_level = level;
    return 0;
}

int vk_display_set_log_function(vk_display_ctx* ctx, vk_display_log_fn fn, void* user)
{
    ctx->log_fn = fn;
    ctx->log_user = user;
    return 0;
}

void vk_display_log(vk_display_ctx* ctx, int level, const char* format, ...)
{
    if (!ctx || !ctx->log_fn)
        return;
    va_list args;
    va_start(args, format);
    ctx->log_fn(ctx, ctx->log_user, level, format, args);
    va_end(args);
}

void vk_display_default_logging_cb(vk_display_ctx* ctx, void*, int level, const char* format, va_list args)
{
    if (ctx->log_level < level)
        return;
    vfprintf(stderr, format, args);
    fflush(stderr);
}

int vk_display_connect(vk_display_ctx* ctx)
{
    ctx->saved_valid = tcgetattr(ctx->in_fd, &ctx->saved) == 0;
    set_raw(ctx);
    return 0;
}

int vk_display_reconnect(vk_display_ctx* ctx)
{
    set_raw(ctx);
    return 0;
}

int vk_display_restore(vk_display_ctx* ctx)
{
    if (ctx->saved_valid)
        tcsetattr(ctx->in_fd, TCSADRAIN, &ctx->saved);
    return 0;
}

int vk_display_disconnect(vk_display_ctx* ctx)
{
    if (!ctx) {
        // A null context has no log function of its own.
        fputs("Invalid DISPLAY device connection\n", stderr);
        return 1;
    }
    vk_display_send_cmd(ctx, kCmdEnd, nullptr, 0, nullptr, nullptr, kDisplayTimeoutMs);
    vk_display_restore(ctx);
    return 0;
}

int _send_cmd(vk_display_ctx* ctx, uint8_t cmd, const uint8_t* data, int len, uint8_t* reply,
              int* reply_len, int timeout_ms)
{
    std::array<uint8_t, kReplyBufSize> rx{};
    const int payload = data && len > 0 ? len : 0;
    if (!ctx || payload > kMaxRequest)
        return -1;

    std::array<uint8_t, kHeaderSize + kMaxRequest + kTrailerSize> frame;
    uint8_t* p = frame.data();
    put_u8(p, kSync0);
    put_u8(p, kSync1);
    put_u8(p, cmd);
    put_be16(p, static_cast<uint16_t>(payload));
    if (payload > 0) {
        memcpy(p, data, static_cast<size_t>(payload));
        p += payload;
    }
    put_u8(p, 0);
    put_u8(p, 0);
    const size_t frame_len = static_cast<size_t>(p - frame.data());
    log_bytes(ctx, "Send: ", frame.data(), frame_len);

    // Not every descriptor is a terminal (standard input may be a pipe): then these do nothing.
    tcflush(ctx->in_fd, TCIFLUSH);
    if (!write_all(ctx->out_fd, frame.data(), frame_len))
        return -1;
    tcdrain(ctx->out_fd);

    timeval deadline;
    gettimeofday(&deadline, nullptr);
    const int64_t end_usec = static_cast<int64_t>(deadline.tv_usec) + static_cast<int64_t>(timeout_ms) * 1000;
    deadline.tv_sec += static_cast<time_t>(end_usec / 1000000);
    deadline.tv_usec = static_cast<suseconds_t>(end_usec % 1000000);

    const int capacity = reply && reply_len && *reply_len > 0 ? *reply_len : 0;
    size_t have = 0;
    for (;;) {
        timeval now, left;
        gettimeofday(&now, nullptr);
        if (timeval_subtract(&left, &deadline, &now) || ctx->in_fd < 0 || ctx->in_fd >= FD_SETSIZE)
            return -1;
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(ctx->in_fd, &readable);
        if (select(ctx->in_fd + 1, &readable, nullptr, nullptr, &left) <= 0)
            return -1;

        ssize_t got = read(ctx->in_fd, rx.data() + have, rx.size() - have);
        if (got <= 0) {
            // A hung-up line reports end of file at once and for good: pause instead of
            // spinning until the deadline.
            if (got == 0 || (errno != EINTR && errno != EAGAIN))
                usleep(10000);
            continue;
        }
        log_bytes(ctx, "Receive: ", rx.data() + have, static_cast<size_t>(got));
        have = drop_foreign(rx.data(), have + static_cast<size_t>(got), cmd);

        // A reply may come in several reads: wait for the header and as much of the
        // announced payload as is copied out.
        if (have < kHeaderSize)
            continue;
        const int announced = load_be16(rx.data() + 3);
        const int wanted = std::min({announced, capacity, kReplyBufSize - kHeaderSize});
        if (have < static_cast<size_t>(kHeaderSize + wanted))
            continue;
        if (capacity > 0) {
            *reply_len = announced;
            if (wanted > 0)
                memcpy(reply, rx.data() + kHeaderSize, static_cast<size_t>(wanted));
        }
        return 0;
    }
}

int vk_display_send_cmd(vk_display_ctx* ctx, uint8_t cmd, const uint8_t* data, int len, uint8_t* reply,
                        int* reply_len, int timeout_ms)
{
    int result = -1;
    for (int i = 0; i < kAttempts; ++i) {
        result = _send_cmd(ctx, cmd, data, len, reply, reply_len, timeout_ms);
        if (result == 0)
            break;
        vk_display_reconnect(ctx);
    }
    return result;
}

int vk_display_send_cmd_once(vk_display_ctx* ctx, uint8_t cmd, const uint8_t* data, int len,
                             uint8_t* reply, int* reply_len, int timeout_ms)
{
    int result = _send_cmd(ctx, cmd, data, len, reply, reply_len, timeout_ms);
    if (result != 0)
        vk_display_reconnect(ctx);
    return result;
}

int vk_display_read_api_version(vk_display_ctx* ctx)
{
    int result = -1;
    for (int i = 0; i < kAttempts && result != 0; ++i)
        result = vk_display_send_cmd(ctx, kCmdLinkCheck, nullptr, 0, nullptr, nullptr, kDisplayTimeoutMs);
    if (result != 0)
        return 1;
    uint8_t version = 0;
    int len = 1;
    vk_display_send_cmd(ctx, kCmdApiVersion, nullptr, 0, &version, &len, kDisplayTimeoutMs);
    ctx->api_version = version;
    return 0;
}

int vk_display_read_versions(vk_display_ctx* ctx)
{
    std::array<uint8_t, 7> buf{};
    int len = static_cast<int>(buf.size());
    vk_display_send_cmd(ctx, kCmdVersions, nullptr, 0, buf.data(), &len, kDisplayTimeoutMs);
    ctx->fw_major = buf[0];
    ctx->fw_minor = buf[1];
    return 0;
}

int vk_display_read_serial(vk_display_ctx* ctx)
{
    std::array<uint8_t, 4> buf{};
    int len = static_cast<int>(buf.size());
    vk_display_send_cmd(ctx, kCmdSerial, nullptr, 0, buf.data(), &len, kDisplayTimeoutMs);
    ctx->serial = load_be32(buf.data());
    return 0;
}
