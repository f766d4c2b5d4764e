// Layout of the control application's configuration segment and how the service reaches it.
#pragma once

#include "audio_format.h"

#include <cstddef>
#include <cstdint>

inline constexpr int kSharedConfigKey = 1005;

inline constexpr size_t kCmdTagRoom = 16;

// Words and half-words are in the processor's own byte order; offsets are fixed by the
// control application. Bytes not named here belong to it.
struct SharedConfig {
    uint8_t reserved0[20];
    int32_t fixed_format;
    uint16_t audio_source_select;
    uint8_t reserved1[1388 - 26];
    int32_t ts_dest_select;
    uint8_t reserved2[1405 - 1392];
    uint8_t ssrc_seed[3];
    uint8_t reserved3[1440 - 1408];
    char ts_dest_addr[48];
    int32_t mcast_ttl;
    uint8_t reserved4[1512 - 1492];
    int32_t mtu;
    uint8_t reserved5[1572 - 1516];
    int32_t ts_table_gate;
    uint8_t reserved6[1580 - 1576];
    int32_t channel_mode;
    uint8_t reserved7[1596 - 1584];
    int32_t audio_codec;
    uint8_t reserved8[1604 - 1600];
    int32_t rate_mode;
    uint8_t reserved9[1628 - 1608];
    int32_t rtcp_enable;
    uint8_t reserved10[1636 - 1632];
    int32_t delivery_mode;
    uint8_t reserved11[1812 - 1640];
    int32_t fixed_rtcp_enable;
    uint8_t reserved12[3700 - 1816];
    char local_addr[32];
    char ts_dest_addr_alt[32];
    uint8_t reserved13[5972 - 3764];
    AudioFormat reported_format;
    uint8_t reserved14[6420 - 5992];
    AudioFormat fixed_audio;
    uint8_t reserved15a[6444 - 6440];
    int32_t fixed_delivery_mode;
    uint8_t reserved15[13832 - 6448];
    int32_t cmd_flag;
    int32_t cmd_code;
    char cmd_addr[16];
    uint16_t cmd_rtp_port;
    uint16_t cmd_rtcp_port;
    char cmd_tag[kCmdTagRoom];
};

static_assert(offsetof(SharedConfig, fixed_format) == 20);
static_assert(offsetof(SharedConfig, audio_source_select) == 24);
static_assert(offsetof(SharedConfig, ts_dest_select) == 1388);
static_assert(offsetof(SharedConfig, ssrc_seed) == 1405);
static_assert(offsetof(SharedConfig, ts_dest_addr) == 1440);
static_assert(offsetof(SharedConfig, mcast_ttl) == 1488);
static_assert(offsetof(SharedConfig, mtu) == 1512);
static_assert(offsetof(SharedConfig, ts_table_gate) == 1572);
static_assert(offsetof(SharedConfig, channel_mode) == 1580);
static_assert(offsetof(SharedConfig, audio_codec) == 1596);
static_assert(offsetof(SharedConfig, rate_mode) == 1604);
static_assert(offsetof(SharedConfig, rtcp_enable) == 1628);
static_assert(offsetof(SharedConfig, delivery_mode) == 1636);
static_assert(offsetof(SharedConfig, fixed_rtcp_enable) == 1812);
static_assert(offsetof(SharedConfig, local_addr) == 3700);
static_assert(offsetof(SharedConfig, ts_dest_addr_alt) == 3732);
static_assert(offsetof(SharedConfig, reported_format) == 5972);
static_assert(offsetof(SharedConfig, fixed_audio) == 6420);
static_assert(offsetof(SharedConfig, fixed_delivery_mode) == 6444);
static_assert(offsetof(SharedConfig, cmd_flag) == 13832);
static_assert(offsetof(SharedConfig, cmd_code) == 13836);
static_assert(offsetof(SharedConfig, cmd_addr) == 13840);
static_assert(offsetof(SharedConfig, cmd_rtp_port) == 13856);
static_assert(offsetof(SharedConfig, cmd_rtcp_port) == 13858);
static_assert(offsetof(SharedConfig, cmd_tag) == 13860);
static_assert(sizeof(SharedConfig) == 13876);
// The smallest segment the service accepts: every field above up to the tag's first byte.
// How far the tag reaches is the control application's choice; it is read only inside.
inline constexpr size_t kSharedConfigMinSize = offsetof(SharedConfig, cmd_tag) + 1;

enum CmdCode : int32_t {
    CMD_NONE = 0,
    CMD_ADD_DECODER = 1,
    CMD_DEL_DECODER = 2,
    CMD_REMOVE_RTSP = 3,
    CMD_CHECK_FORMAT = 4,
    CMD_REMAKE_TS_SOCK = 5,
};

// The segment attached at start-up; it stays attached for the life of the process.
// Owned by shared_config.cpp; the tests point it at a segment of their own.
extern SharedConfig* g_cfg;
// Bytes of cmd_tag inside the attached segment (1 to kCmdTagRoom). Owned by shared_config.cpp.
extern size_t g_cmd_tag_room;

// The control application writes while the service runs: one fresh access per read.
template <class T>
inline T shm_load(const T& field)
{
    return __atomic_load_n(&field, __ATOMIC_RELAXED);
}

template <class T>
inline void shm_store(T& field, T value)
{
    __atomic_store_n(&field, value, __ATOMIC_RELAXED);
}

// The command slot's flag hands the command's fields from one process to the other: whoever
// reads it raised reads it with acquire, whoever hands the slot back writes it with release.
template <class T>
inline T shm_load_acquire(const T& field)
{
    return __atomic_load_n(&field, __ATOMIC_ACQUIRE);
}

template <class T>
inline void shm_store_release(T& field, T value)
{
    __atomic_store_n(&field, value, __ATOMIC_RELEASE);
}

// A poster takes a raised flag back only while the other side has not taken it: the exchange
// both reads the flag and hands the slot on, so it orders both ways. True when it was taken back.
template <class T>
inline bool shm_compare_exchange(T& field, T expected, T desired)
{
    return __atomic_compare_exchange_n(&field, &expected, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

inline void shm_store_format(AudioFormat& dst, const AudioFormat& src)
{
    shm_store(dst.source, src.source);
    shm_store(dst.bits, src.bits);
    shm_store(dst.codec, src.codec);
    shm_store(dst.channels, src.channels);
    shm_store(dst.rate, src.rate);
}

inline AudioFormat shm_load_format(const AudioFormat& src)
{
    return {shm_load(src.source), shm_load(src.bits), shm_load(src.codec), shm_load(src.channels),
            shm_load(src.rate)};
}

// Attaches the existing segment with key 1005; ends the process with status 0 when it is
// missing, cannot be attached or is too small for the fields above.
SharedConfig* attach_shared_config();

// The command's tag as a terminated text, read only as far as the segment holds it.
void copy_cmd_tag(const SharedConfig& cfg, char (&out)[kCmdTagRoom + 1]);
