// Transport stream parser: follows PAT, PMT and elementary PIDs through the packets of each
// call and hands back the first video access unit or LPCM audio frame that completes.
#include "ts_parser.h"

#include "ts_output.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint8_t kAudPrefix[6] = {0x00, 0x00, 0x00, 0x01, 0x69, 0x30};

// Set-up runs on the first call; later starts over keep what it made.
bool g_first_use = true;
tsStruct g_ts;
pesStruct g_pes;
// The finished unit handed out, which the result of a call refers to.
TsUnitBuffer* g_unit;

int initTSParser()
{
    if (store_initial_pids() != 1)
        return 0;
    drop_units();
    if (!g_unit) {
        g_unit = static_cast<TsUnitBuffer*>(calloc(1, sizeof(TsUnitBuffer)));
        if (!g_unit) {
            ts_fault("calloc");
            return 0;
        }
    }
    return initPSICRC() == 0;
}

} // namespace

int TS2ES(const uint8_t* packets, uint32_t len, esOutput* out, uint32_t* err_count)
{
    if (g_first_use) {
        if (initTSParser() != 1)
            exit(1);
        g_first_use = false;
    }
    if (len % kTsPacketSize != 0) {
        ts_log("Error : ts_len %d\n", static_cast<int>(len % kTsPacketSize));
        return 0;
    }
    tsStruct& ts = g_ts;
    for (uint32_t off = 0; off < len; off += kTsPacketSize) {
        if (char2tsStruct(packets + off, ts) != 1) {
            ts_log("fail to char2tsStruct offset(%08x)\n", off);
            return 0;
        }
        int h = processTSHeader(ts);
        if (h == TS_STEP_ERROR) {
            ts_log("fail to processTSHeader\n");
            return 0;
        }
        if (h != TS_STEP_GO)
            continue;
        int b = processTSBuffering(0, ts, err_count);
        if (b == TS_STEP_ERROR)
            return 0;
        if (b == TS_STEP_WAIT)
            continue;
        TsUnitBuffer& unit = *g_unit;
        if (GetFinishedTSBuff(ts.PID, unit) != TS_STEP_GO) {
            ts_log("fail to GetFinishedTSBuff\n");
            return 0;
        }
        if (is_psi_pid(ts.PID)) {
            if (processSection(ts.PID, unit.first_tag, unit.data, unit.expected_size) != 1) {
                ts_log("fail to processSection\n");
                return 0;
            }
            continue;
        }
        if (is_pcr_only_pid(ts.PID))
            continue;
        pesStruct& pes = g_pes;
        if (char2pesStruct(unit.data, unit.finished_size, pes) != 1) {
            ts_log("fail to char2pesStruct PID(%x) byte-%d\n", ts.PID, static_cast<int>(unit.finished_size));
            return 0;
        }
        if (pes.es_data_size == 0)
            ts_log("PID[%x] es_data_size %d ???\n", ts.PID, 0);
        int type = listed_stream_type(ts.PID);
        if (type == kVideoStreamType && pes.stream_id == kVideoStreamId) {
            const uint8_t* v = pes.es_data;
            uint32_t vn = pes.es_data_size;
            if (vn >= sizeof kAudPrefix && memcmp(v, kAudPrefix, sizeof kAudPrefix) == 0) {
                v += sizeof kAudPrefix;
                vn -= sizeof kAudPrefix;
            }
            out->video = v;
            out->video_size = vn;
            memcpy(out->video_private, pes.PES_private_data + 9, 3);
            out->video_pts = pes.PTS;
            return 1;
        }
        if (type == kAudioStreamType) {
            if (pes.stream_id != kAudioStreamId)
                continue;
            if (parseLPCMHeader(pes.es_data, pes.es_data_size, &out->pcm, &out->pcm_len, &out->channels) == 0)
                return 0;
            return 1;
        }
    }
    return 0;
}

void resetTSParser()
{
    drop_units();
    forget_stream();
    g_ts = tsStruct{};
    g_pes = pesStruct{};
    // Before the set-up the PID store stays empty: the set-up fills it.
    if (!g_first_use)
        store_initial_pids();
}
