// What the parts of the board simulator share: the devices it answers for, the calls it
// passes on, its log, and the settings each part reads from the environment at load time.
#pragma once

#include "board_facts.h"
#include "hardware.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <pthread.h>
#include <sys/types.h>

namespace boardsim {

enum Kind : uint8_t { kNone, kSpi0, kSpi1, kSpi2, kI2c, kSpiSw, kCodec, kGpio, kAudio };

struct Device {
    const char* path;
    Kind kind;
    const char* name; // in the log
};

// The calls of the C library behind the simulator's own.
using open_fn = int (*)(const char*, int, ...);
using close_fn = int (*)(int);
using usleep_fn = int (*)(useconds_t);
using clock_nanosleep_fn = int (*)(clockid_t, int, const timespec*, timespec*);
open_fn real_open();
close_fn real_close();
usleep_fn real_usleep();
clock_nanosleep_fn real_clock_nanosleep();

// The log: one line per call, request and block (boardsim_interpose.cpp).
[[gnu::format(printf, 1, 2)]] void logf(const char* fmt, ...);
long long stamp_us();
const char* hex(const uint8_t* p, size_t n, char* out, size_t out_size);
extern char g_log_path[256];
extern pthread_mutex_t g_log_lock;

// The devices: descriptors, buses, GPIO and SPI ports (boardsim_devices.cpp).
const Device* device_of(const char* path);
const Device* device_of(Kind kind);
Kind kind_of(int fd);
void forget_fd(int fd);
int open_device(const Device& d, int flags);
int device_ioctl(Kind kind, unsigned long request, unsigned long arg);
void reset_spi_ports();
extern uint8_t g_spi_mode_start;

// The FPGA's capture, the played blocks and the register file (boardsim_capture.cpp). The
// FPGA holds at most kMaxBacklog blocks that wait.
inline constexpr unsigned kMaxBacklog = 255;
int audio_ioctl(unsigned long request, unsigned long arg);
void publish_indices();
void log_sleep(int64_t us);
extern pthread_mutex_t g_capture_lock;
extern char g_played_path[256];
extern char g_capture_path[256];
extern unsigned g_backlog_start;
extern bool g_log_sleeps;
extern unsigned g_stall_after_ms;
extern unsigned g_stall_ms;
// A capture clock off its rate, with jitter, late blocks and a stop; registers that lie.
enum class IndexLie : uint8_t { kNone, kAhead, kBack, kFreezeEqual, kFreezeUnequal };
enum class BacklogLie : uint8_t { kNone, kZero, k255, kRandom };
extern int g_clock_ppm;
extern int64_t g_jitter_us;
extern unsigned g_late_every;
extern unsigned g_late_ms;
extern unsigned g_stop_after_ms;
extern unsigned g_stop_ms;
extern bool g_stop_burst;
extern IndexLie g_index_lie;
extern BacklogLie g_backlog_lie;
extern bool g_realtime_clock;

// A faulty board: missing devices, failing opens and requests, jumping capture indices
// (boardsim_faults.cpp).
bool listed_missing(const char* path);
bool open_fails(Kind kind);
bool request_fails(Kind kind, unsigned long request);
void parse_faults(const char* list);
void start_index_jumps();
extern char g_missing[1024];
extern unsigned g_jump_ms;
extern uint32_t g_seed;
extern int32_t g_jump_a;
extern int32_t g_jump_b;

} // namespace boardsim
