// Transport packets into the stream parser: header fields, and one unit in reassembly per PID.
// Every length read from a packet is checked against the bytes that are really there.
#include "ts_packets.h"

#include "byte_io.h"
#include "ts_output.h"
#include "ts_stream_state.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

// Sizes of the optional fields of an adaptation field and of its extension.
constexpr size_t kPcrBytes = 6;
constexpr size_t kOpcrBytes = 6;
constexpr size_t kSpliceCountdownBytes = 1;
constexpr size_t kLtwBytes = 2;
constexpr size_t kPiecewiseRateBytes = 3;
constexpr size_t kSeamlessSpliceBytes = 5;

KeyDataArray g_buf_table;
// Reassembly buffers by slot of the buffer table, made on first use and kept.
TsUnitBuffer* g_unit_pool[kKeyDataEntries];

void empty_buffer(TsUnitBuffer& b)
{
    b.bytes_held = 0;
    b.expected_size = 0;
    b.finished_size = 0;
}

} // namespace

TsUnitBuffer* get_TSPayloadBuff(uint16_t pid)
{
    int i = FindKeyDataArray(g_buf_table, pid);
    if (i < 0) {
        i = AllocKeyDataArray(g_buf_table, pid);
        if (i < 0) {
            ts_print("%s:%d fail to AllocKeyDataArray\n", "get_TSPayloadBuff", 31);
            return nullptr;
        }
        if (!g_unit_pool[i]) {
            g_unit_pool[i] = static_cast<TsUnitBuffer*>(malloc(sizeof(TsUnitBuffer)));
            if (!g_unit_pool[i]) {
                ts_fault("malloc");
                g_buf_table.entries[i].in_use = 0;
                return nullptr;
            }
        }
        memset(g_unit_pool[i], 0, offsetof(TsUnitBuffer, data));
        SetKeyDataArray(g_buf_table, i, static_cast<uint32_t>(i));
    }
    return g_unit_pool[g_buf_table.entries[i].data];
}

void drop_units()
{
    for (int i = 0; i < kKeyDataEntries; ++i)
        if (g_unit_pool[i])
            empty_buffer(*g_unit_pool[i]);
    InitKeyDataArray(g_buf_table);
}

int char2tsStruct(const uint8_t* packet, tsStruct& ts)
{
    if (packet[0] != kTsSyncByte)
        return 0;
    memset(&ts, 0, sizeof ts);
    ts.sync_byte = kTsSyncByte;
    ts.payload_unit_start_indicator = packet[1] >> 6 & 1;
    ts.PID = load_be16(packet + 1) & 0x1FFF;
    ts.adaptation_field_control = packet[3] >> 4 & 3;
    ts.continuity_counter = packet[3] & 0x0F;
    ts.payload_length = kTsPayloadMax;
    if (ts.adaptation_field_control == 0) {
        ts.payload_length = 0;
        return 1;
    }
    if (ts.adaptation_field_control == 1) {
        ts.payload = packet + 4;
        return 1;
    }
    ts.adaptation_field_length = packet[4];
    if (ts.adaptation_field_length > kTsPayloadMax - 1)
        return 0;
    ts.payload_length = static_cast<uint8_t>(kTsPayloadMax - 1 - ts.adaptation_field_length);
    // Every field of the adaptation field must end inside it.
    ByteReader af{packet + 5, ts.adaptation_field_length};
    if (ts.adaptation_field_length > 0) {
        uint8_t flags = af.get_u8();
        ts.PCR_flag = flags >> 4 & 1;
        ts.OPCR_flag = flags >> 3 & 1;
        ts.splicing_point_flag = flags >> 2 & 1;
        ts.transport_private_data_flag = flags >> 1 & 1;
        ts.adaptation_field_extension_flag = flags & 1;
        af.skip(ts.PCR_flag ? kPcrBytes : 0);
        af.skip(ts.OPCR_flag ? kOpcrBytes : 0);
        af.skip(ts.splicing_point_flag ? kSpliceCountdownBytes : 0);
        if (ts.transport_private_data_flag) {
            ts.transport_private_data_length = af.get_u8();
            if (af.need(ts.transport_private_data_length))
                memcpy(ts.transport_private_data, af.p, ts.transport_private_data_length);
            af.skip(ts.transport_private_data_length);
        }
        if (ts.adaptation_field_extension_flag) {
            uint8_t ext_len = af.get_u8();
            // The extension's own length may claim more than the adaptation field has left.
            ByteReader ext{af.p, ext_len < af.left ? ext_len : af.left};
            uint8_t ext_flags = ext.get_u8();
            ts.ltw_flag = ext_flags >> 7 & 1;
            ts.piecewise_rate_flag = ext_flags >> 6 & 1;
            ts.seamless_splice_flag = ext_flags >> 5 & 1;
            ext.skip(ts.ltw_flag ? kLtwBytes : 0);
            ext.skip(ts.piecewise_rate_flag ? kPiecewiseRateBytes : 0);
            ext.skip(ts.seamless_splice_flag ? kSeamlessSpliceBytes : 0);
            if (!ext.ok)
                return 0;
            af.skip(ext_len);
        }
        if (!af.ok)
            return 0;
    }
    ts.payload = packet + 5 + ts.adaptation_field_length;
    return 1;
}

int processTSHeader(const tsStruct& ts)
{
    if (ts.PID == kNullPid)
        return TS_STEP_SKIP;
    if (FindKeyDataArray(g_stream.pid_store, ts.PID) < 0)
        return TS_STEP_WAIT;
    if (g_stream.psi_state == kPsiNone && ts.PID != kPatPid)
        return TS_STEP_WAIT;
    if (ts.adaptation_field_control != 1 && ts.adaptation_field_control != 3)
        return TS_STEP_SKIP;
    TsUnitBuffer* b = get_TSPayloadBuff(ts.PID);
    if (!b)
        return TS_STEP_ERROR;
    if (b->bytes_held == 0 && !ts.payload_unit_start_indicator)
        return TS_STEP_WAIT;
    if (ts.payload_length == 0)
        return TS_STEP_ERROR;
    return TS_STEP_GO;
}

int processTSBuffering(uint32_t tag, const tsStruct& ts, uint32_t* err_count)
{
    TsUnitBuffer* b = get_TSPayloadBuff(ts.PID);
    if (!b)
        return TS_STEP_ERROR;
    const uint8_t* data = ts.payload;
    uint32_t n = ts.payload_length;
    uint32_t expected = 0;
    bool psi = is_psi_pid(ts.PID);
    // A unit start inside an open unit drops that unit and counts, whatever the new start holds.
    if (ts.payload_unit_start_indicator && b->bytes_held != 0) {
        if (err_count)
            ++*err_count;
        empty_buffer(*b);
        return TS_STEP_ERROR;
    }
    if (ts.payload_unit_start_indicator) {
        if (psi) {
            // pointer_field, the bytes it skips, then table_id and section_length.
            uint32_t skip = 1u + data[0];
            if (skip + 3 > n)
                return TS_STEP_ERROR;
            data += skip;
            n -= skip;
            uint32_t section_length = load_be16(data + 1) & 0x0FFF;
            expected = section_length ? section_length + 3 : 0;
        } else {
            if (n < 6)
                return TS_STEP_ERROR;
            uint32_t pes_len = load_be16(data + 4);
            expected = pes_len ? pes_len + 6 : 0;
        }
    }
    uint32_t priv = load_be32(ts.transport_private_data);
    if (ts.payload_unit_start_indicator) {
        b->expected_size = expected;
        b->next_cc = (ts.continuity_counter + 1u) & 0x0F;
        b->private_data = priv;
        b->first_tag = tag;
    } else {
        if (b->bytes_held == 0) {
            ts_print("%s:%d none pusi received when data_bytes is %d\n", "processTSBuffering", 299, 0);
            empty_buffer(*b);
            return TS_STEP_ERROR;
        }
        if (ts.continuity_counter != b->next_cc || priv != b->private_data) {
            if (err_count)
                ++*err_count;
            empty_buffer(*b);
            return TS_STEP_ERROR;
        }
        b->next_cc = (ts.continuity_counter + 1u) & 0x0F;
    }
    if (b->bytes_held + n + 1 > kUnitLimit) {
        ts_print("pid[0x%x] buffer overflow( %d %d )\n", ts.PID, static_cast<int>(b->bytes_held),
               static_cast<int>(n));
        return TS_STEP_ERROR;
    }
    memcpy(b->data + b->bytes_held, data, n);
    b->bytes_held += n;
    b->last_tag = tag;
    bool complete = psi ? b->bytes_held >= b->expected_size
                        : b->expected_size != 0 && b->bytes_held >= b->expected_size;
    if (!complete)
        return TS_STEP_WAIT;
    b->finished_size = b->bytes_held;
    return TS_STEP_GO;
}

int GetFinishedTSBuff(uint16_t pid, TsUnitBuffer& unit)
{
    TsUnitBuffer* b = get_TSPayloadBuff(pid);
    if (!b || b->bytes_held == 0 || b->finished_size > b->bytes_held)
        return TS_STEP_ERROR;
    unit.first_tag = b->first_tag;
    unit.last_tag = b->last_tag;
    unit.expected_size = b->expected_size;
    unit.finished_size = b->finished_size;
    unit.bytes_held = b->finished_size;
    memcpy(unit.data, b->data, b->finished_size);
    uint32_t rest = b->bytes_held - b->finished_size;
    memmove(b->data, b->data + b->finished_size, rest);
    b->bytes_held = rest;
    b->finished_size = 0;
    b->expected_size = 0;
    return TS_STEP_GO;
}
