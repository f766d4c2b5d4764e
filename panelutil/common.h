// Display board serial protocol: the connection context, the framed request/reply
// exchange and the board's read-outs.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <sys/time.h>
#include <termios.h>

struct vk_display_ctx;

// Receives every library message; levels: 1 errors, 2 progress, 3 protocol bytes.
using vk_display_log_fn = void (*)(vk_display_ctx* ctx, void* user, int level, const char* format,
                                   va_list args);

struct vk_display_ctx {
    int in_fd;               // the line is read here
    int out_fd;              // and written here (the same descriptor for a device)
    termios saved;           // the input line's settings as found at connect
    bool saved_valid;        // connect could read them (the line is a terminal)
    uint8_t api_version;     // reply of 0x01
    uint8_t fw_major;        // reply of 0x10, byte 0
    uint8_t fw_minor;        // reply of 0x10, byte 1
    uint32_t serial;         // reply of 0x03
    int log_level;           // messages up to this level are emitted
    vk_display_log_fn log_fn;
    void* log_user;
};

// Command codes of the frame protocol.
enum : uint8_t {
    kCmdLinkCheck = 0x00,
    kCmdApiVersion = 0x01,
    kCmdEnd = 0x02,
    kCmdSerial = 0x03,
    kCmdVersions = 0x10,
    kCmdUpgradeStart = 0x11,
    kCmdUpgradeData = 0x12,
    kCmdUpgradeFinish = 0x13,
};

inline constexpr int kDisplayTimeoutMs = 1000;
// Receive buffer of one exchange.
inline constexpr int kReplyBufSize = 1024;
// Longest request payload `_send_cmd` frames; longer requests fail.
inline constexpr int kMaxRequest = 1024;

int vk_display_init(vk_display_ctx* ctx, int in_fd, int out_fd);
int vk_display_set_log_level(vk_display_ctx* ctx, int level);
int vk_display_set_log_function(vk_display_ctx* ctx, vk_display_log_fn fn, void* user);
[[gnu::format(printf, 3, 4)]] void vk_display_log(vk_display_ctx* ctx, int level, const char* format, ...);
[[gnu::format(printf, 4, 0)]] void vk_display_default_logging_cb(vk_display_ctx* ctx, void* user, int level,
                                                                 const char* format, va_list args);

// Saves the line's settings and puts it in raw mode; the speed stays as it is.
int vk_display_connect(vk_display_ctx* ctx);
// Raw mode again from the saved settings, after a failed exchange.
int vk_display_reconnect(vk_display_ctx* ctx);
// Puts the saved settings back on the line without telling the display.
int vk_display_restore(vk_display_ctx* ctx);

// x - y with whole seconds carried between the fields; y is normalised in place. 1 when the
// difference is negative. The exchange's deadlines and the command line's timing both use it.
int timeval_subtract(timeval* result, const timeval* x, timeval* y);
// Ends the connection with command 0x02 and restores the line; 1 for a null context.
int vk_display_disconnect(vk_display_ctx* ctx);

// One exchange: sends the frame of cmd with data[0..len), then waits up to timeout_ms for
// the reply frame of cmd. reply_len is in: capacity of reply, out: the payload length the
// reply announced; at most the capacity is copied. 0 when the reply came, else -1.
// Works on any descriptors; terminal calls that do not apply to them are without effect.
int _send_cmd(vk_display_ctx* ctx, uint8_t cmd, const uint8_t* data, int len, uint8_t* reply,
              int* reply_len, int timeout_ms);
// Up to three exchanges, raw mode set again after each failed one.
int vk_display_send_cmd(vk_display_ctx* ctx, uint8_t cmd, const uint8_t* data, int len, uint8_t* reply,
                        int* reply_len, int timeout_ms);
// One exchange, raw mode set again after a failure.
int vk_display_send_cmd_once(vk_display_ctx* ctx, uint8_t cmd, const uint8_t* data, int len,
                             uint8_t* reply, int* reply_len, int timeout_ms);

// Link check (0x00, up to nine sends) and API version; 1 when the display never answers.
int vk_display_read_api_version(vk_display_ctx* ctx);
// Firmware major and minor; 0.0 when the display does not answer. Always 0.
int vk_display_read_versions(vk_display_ctx* ctx);
// Serial number; 0 when the display does not answer. Always 0.
int vk_display_read_serial(vk_display_ctx* ctx);
