// Keeps track of the audio format in force, from the board or from the fixed profile, and
// announces a new format once it has held for three checks in a row.
#include "format_monitor.h"

#include "dbg.h"
#include "fpga_window.h"
#include "rtp_clock.h"
#include "rtsp_control.h"

namespace {

// What the monitor remembers between checks; only the main loop runs it.
struct FormatMonitorState {
    AudioFormat last_seen{AUDIO_SRC_UNKNOWN, 0, 0, 0, 0};
    AudioFormat applied{AUDIO_SRC_UNKNOWN, 0, 0, 0, 0};
    int stable_count = 0;
    uint16_t last_reg = 0xFFFF;
    int64_t applied_us = 0;
};

FormatMonitorState g_format_monitor;

bool same_format(const AudioFormat& a, const AudioFormat& b)
{
    return a.source == b.source && a.bits == b.bits && a.codec == b.codec && a.channels == b.channels
           && a.rate == b.rate;
}

bool only_source_differs(const AudioFormat& a, const AudioFormat& b)
{
    return a.bits == b.bits && a.codec == b.codec && a.channels == b.channels && a.rate == b.rate;
}

void format_from_board(AudioFormat& fmt)
{
    const SharedConfig& cfg = *g_cfg;
    BoardAudioSource rec;
    read_board_audio_source(&rec);

    fmt.source = rec.source;
    fmt.rate = rec.rate == 48000 && shm_load(cfg.rate_mode) == 2 ? 8000 : rec.rate;
    // Any other value keeps the channel count of the last check.
    switch (shm_load(cfg.channel_mode)) {
    case CHANNEL_MODE_STEREO: fmt.channels = 2; break;
    case CHANNEL_MODE_MONO: fmt.channels = 1; break;
    case CHANNEL_MODE_OFF: fmt.channels = 0; break;
    default: break;
    }
    int32_t codec = shm_load(cfg.audio_codec);
    fmt.codec = rec.valid ? codec : AUDIO_CODEC_NONE;
    fmt.bits = codec == AUDIO_CODEC_LPCM ? 16 : 8;
    shm_store_format(g_cfg->reported_format, fmt);
}

} // namespace

void read_board_audio_source(BoardAudioSource* out)
{
    if (shm_load(g_cfg->audio_source_select) != kSourceFromBoard) {
        *out = {AUDIO_SRC_HDSDI_I2S, 1, 48000};
        return;
    }
    volatile void* reg = fpga_reg(kFpgaAudioStatusOffset);
    uint16_t v;
    fpga_read16(reg, &v);
    FormatMonitorState& st = g_format_monitor;
    if (v != st.last_reg) {
        dbg_printf("FPGA [%p] %x => %x\n", const_cast<void*>(reg), st.last_reg, v);
        st.last_reg = v;
    }
    switch (v & kAudioStatusSourceMask) {
    case kAudioStatusAdc: *out = {AUDIO_SRC_ADC_I2S, 1, 48000}; break;
    case kAudioStatusHdsdi: *out = {AUDIO_SRC_HDSDI_I2S, 1, 48000}; break;
    // No usable source: no audio to announce, but a sane rate for the RTP clock.
    default: *out = {AUDIO_SRC_NONE, 0, 48000}; break;
    }
}

void check_audio_format(AudioFormat& fmt)
{
    if (shm_load(g_cfg->fixed_format) == 0)
        format_from_board(fmt);
    else
        fmt = shm_load_format(g_cfg->fixed_audio);

    FormatMonitorState& st = g_format_monitor;
    if (same_format(fmt, st.last_seen)) {
        ++st.stable_count;
    } else {
        const AudioFormat& o = st.last_seen;
        dbg_printf("[Audio] %s %d %d Hz Ch-%d Bit-%d => %s %d %d Hz Ch-%d Bit-%d \n",
                   audio_source_name(o.source), o.codec, o.rate, o.channels, o.bits,
                   audio_source_name(fmt.source), fmt.codec, fmt.rate, fmt.channels, fmt.bits);
        st.stable_count = 0;
    }
    st.last_seen = fmt;

    if (st.stable_count <= 1)
        return;
    st.stable_count = 0;
    if (same_format(fmt, st.applied))
        return;
    const AudioFormat& a = st.applied;
    dbg_printf("[Fix Audio] %s %d %d Hz Ch-%d => %s %d %d Hz Ch-%d\n", audio_source_name(a.source),
               a.codec, a.rate, a.channels, audio_source_name(fmt.source), fmt.codec, fmt.rate,
               fmt.channels);
    // Receivers need not hear about a new source that delivers the same audio.
    if (!only_source_differs(fmt, st.applied)) {
        write_sdp_line(fmt);
        restart_rtsp_servers();
        set_rtp_clock_rate(fmt.rate);
    }
    st.applied = fmt;
    st.applied_us = service_time_usec();
}

const AudioFormat& applied_audio_format(int64_t* applied_us)
{
    *applied_us = g_format_monitor.applied_us;
    return g_format_monitor.applied;
}
