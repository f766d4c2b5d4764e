// Transport stream parser: follows PAT, PMT and elementary PIDs and reassembles units per
// PID. Every length read from a packet is checked against the bytes that are really there.
#include "ts_parser.h"

#include "byte_io.h"
#include "dbg.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

constexpr uint8_t kAudPrefix[6] = {0x00, 0x00, 0x00, 0x01, 0x69, 0x30};
// Sizes of the optional fields of an adaptation field and of its extension.
constexpr size_t kPcrBytes = 6;
constexpr size_t kOpcrBytes = 6;
constexpr size_t kSpliceCountdownBytes = 1;
constexpr size_t kLtwBytes = 2;
constexpr size_t kPiecewiseRateBytes = 3;
constexpr size_t kSeamlessSpliceBytes = 5;
constexpr int kPsiNone = 0;
constexpr int kPsiPat = 1;
constexpr int kPsiPmt = 2;

struct ParserState {
    bool first_use = true;
    bool first_pat = true;
    int psi_state = kPsiNone;
    patStruct pat{};
    pmtStruct pmts[kMaxPrograms]{};
    uint8_t aud[sizeof kAudPrefix]{};
    tsStruct ts{};
    pesStruct pes{};
    KeyDataArray pid_store{};
    KeyDataArray buf_table{};
};

ParserState g_ps;
// Reassembly buffers by slot of the buffer table, made on first use and kept.
TsUnitBuffer* g_unit_pool[kKeyDataEntries];
TsUnitBuffer* g_unit;

void empty_buffer(TsUnitBuffer& b)
{
    b.bytes_held = 0;
    b.expected_size = 0;
    b.finished_size = 0;
}

bool is_pmt_pid(uint16_t pid)
{
    if (g_ps.first_pat)
        return false;
    for (const patProgram& e : g_ps.pat.programs) {
        if (e.in_use != 1)
            break;
        if (e.program_map_PID == pid)
            return true;
    }
    return false;
}

bool is_psi_pid(uint16_t pid) { return pid <= kTsdtPid || is_pmt_pid(pid); }

// The stream type under which a stored PMT lists pid, or -1.
int listed_stream_type(uint16_t pid)
{
    for (const pmtStruct& pmt : g_ps.pmts) {
        if (pmt.in_use != 1)
            continue;
        for (const pmtStream& s : pmt.streams) {
            if (s.in_use != 1)
                break;
            if (s.elementary_PID == pid)
                return s.stream_type;
        }
    }
    return -1;
}

bool is_pcr_only_pid(uint16_t pid)
{
    for (const pmtStruct& pmt : g_ps.pmts) {
        if (pmt.in_use != 1 || pmt.PCR_PID != pid)
            continue;
        bool elementary = false;
        for (const pmtStream& s : pmt.streams) {
            if (s.in_use != 1)
                break;
            elementary = elementary || s.elementary_PID == pid;
        }
        if (!elementary)
            return true;
    }
    return false;
}

// The PAT, CAT and TSDT PIDs and the null PID are always looked at.
int store_initial_pids()
{
    static constexpr uint16_t kInitial[] = {kPatPid, kCatPid, kTsdtPid, kNullPid};
    InitKeyDataArray(g_ps.pid_store);
    for (uint16_t pid : kInitial)
        if (store_PID(g_ps.pid_store, pid) != 1)
            return 0;
    return 1;
}

int initTSParser()
{
    if (store_initial_pids() != 1)
        return 0;
    InitKeyDataArray(g_ps.buf_table);
    if (!g_unit) {
        g_unit = static_cast<TsUnitBuffer*>(calloc(1, sizeof(TsUnitBuffer)));
        if (!g_unit) {
            dbg_perror("calloc");
            return 0;
        }
    }
    return initPSICRC() == 0;
}

int processPAT(uint32_t tag, const uint8_t* section, uint32_t size)
{
    patStruct pat{};
    if (char2PAT(section, size, pat) != 1) {
        printf("fail to char2PAT soffset(%08x)\n", tag);
        return 0;
    }
    if (!g_ps.first_pat)
        return 1;
    for (const patProgram& e : pat.programs) {
        if (e.in_use != 1)
            break;
        if (store_PID(g_ps.pid_store, e.program_map_PID) != 1)
            return 0;
    }
    g_ps.first_pat = false;
    g_ps.pat = pat;
    return 1;
}

int processPMT(uint16_t pid, const uint8_t* section, uint32_t size)
{
    static pmtStruct fresh;
    memset(&fresh, 0, sizeof fresh);
    if (char2PMT(pid, section, size, fresh) != 1) {
        puts("fail to char2PMT");
        return 0;
    }
    if (fresh.table_id != 2)
        return 1;
    pmtStruct* store = nullptr;
    bool existed = false;
    for (pmtStruct& s : g_ps.pmts)
        if (s.in_use == 1 && s.PID == pid) {
            store = &s;
            existed = true;
            break;
        }
    if (!store)
        for (pmtStruct& s : g_ps.pmts)
            if (s.in_use != 1) {
                store = &s;
                break;
            }
    if (!store) {
        puts("No more pmt");
        return 0;
    }
    if (existed && memcmp(store, &fresh, sizeof fresh) == 0)
        return 1;
    for (const pmtStream& s : fresh.streams) {
        if (s.in_use != 1)
            break;
        if ((s.stream_type == kVideoStreamType || s.stream_type == kAudioStreamType)
            && store_PID(g_ps.pid_store, s.elementary_PID) != 1)
            return 0;
    }
    memcpy(store, &fresh, sizeof fresh);
    return 1;
}

uint32_t read_pts(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0] >> 1 & 0x03) << 30 | static_cast<uint32_t>(p[1]) << 22
           | static_cast<uint32_t>(p[2] >> 1) << 15 | static_cast<uint32_t>(p[3]) << 7 | p[4] >> 1;
}

} // namespace

// ---- Key/data tables ----

void InitKeyDataArray(KeyDataArray& table) { memset(&table, 0, sizeof table); }

int AllocKeyDataArray(KeyDataArray& table, uint32_t key)
{
    for (int i = 0; i < kKeyDataEntries; ++i) {
        KeyDataEntry& e = table.entries[i];
        if (e.in_use != 1) {
            e = {1, key, 0};
            return i;
        }
    }
    dbg_printf("No more space in KeyDataArray\n");
    return -1;
}

int FindKeyDataArray(const KeyDataArray& table, uint32_t key)
{
    for (int i = 0; i < kKeyDataEntries; ++i) {
        const KeyDataEntry& e = table.entries[i];
        if (e.in_use != 1)
            break;
        if (e.key == key)
            return i;
    }
    return -1;
}

int GetFirstKeyDataArray(const KeyDataArray& table) { return GetNextKeyDataArray(table, -1); }

int GetNextKeyDataArray(const KeyDataArray& table, int index)
{
    int next = index + 1;
    return next >= 0 && next < kKeyDataEntries && table.entries[next].in_use == 1 ? next : -1;
}

void SetKeyDataArray(KeyDataArray& table, int index, uint32_t data)
{
    if (index >= 0 && index < kKeyDataEntries)
        table.entries[index].data = data;
}

int store_PID(KeyDataArray& store, uint16_t pid)
{
    int i = FindKeyDataArray(store, pid);
    if (i < 0) {
        i = AllocKeyDataArray(store, pid);
        if (i < 0) {
            printf("%s:%d fail to AllocKeyDataArray\n", "store_PID", 652);
            return 0;
        }
    }
    ++store.entries[i].data;
    return 1;
}

TsUnitBuffer* get_TSPayloadBuff(uint16_t pid)
{
    int i = FindKeyDataArray(g_ps.buf_table, pid);
    if (i < 0) {
        i = AllocKeyDataArray(g_ps.buf_table, pid);
        if (i < 0) {
            printf("%s:%d fail to AllocKeyDataArray\n", "get_TSPayloadBuff", 31);
            return nullptr;
        }
        if (!g_unit_pool[i]) {
            g_unit_pool[i] = static_cast<TsUnitBuffer*>(malloc(sizeof(TsUnitBuffer)));
            if (!g_unit_pool[i]) {
                dbg_perror("malloc");
                g_ps.buf_table.entries[i].in_use = 0;
                return nullptr;
            }
        }
        memset(g_unit_pool[i], 0, offsetof(TsUnitBuffer, data));
        SetKeyDataArray(g_ps.buf_table, i, static_cast<uint32_t>(i));
    }
    return g_unit_pool[g_ps.buf_table.entries[i].data];
}

// ---- Packets ----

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
    if (FindKeyDataArray(g_ps.pid_store, ts.PID) < 0)
        return TS_STEP_WAIT;
    if (g_ps.psi_state == kPsiNone && ts.PID != kPatPid)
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
            printf("%s:%d none pusi received when data_bytes is %d\n", "processTSBuffering", 299, 0);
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
        printf("pid[0x%x] buffer overflow( %d %d )\n", ts.PID, static_cast<int>(b->bytes_held),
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

// ---- Sections ----

int char2PAT(const uint8_t* section, uint32_t size, patStruct& pat)
{
    if (size < 1)
        return 0;
    if (section[0] != 0) {
        printf("%s:%d table_id(%x) error\n", "char2PAT", 66, section[0]);
        return 0;
    }
    // The fixed header and the CRC must be there.
    if (size < 12)
        return 0;
    memset(&pat, 0, sizeof pat);
    pat.table_id = 0;
    pat.section_syntax_indicator = section[1] >> 7;
    pat.transport_stream_id = load_be16(section + 3);
    pat.version_number = section[5] >> 1 & 0x1F;
    pat.current_next_indicator = section[5] & 1;
    pat.section_number = section[6];
    pat.last_section_number = section[7];
    int count = 0;
    for (uint32_t off = 8; off + 4 <= size - 4 && count < kMaxPrograms; off += 4, ++count) {
        pat.programs[count].in_use = 1;
        pat.programs[count].program_map_PID = load_be16(section + off + 2) & 0x1FFF;
    }
    pat.CRC_32 = load_be32(section + size - 4);
    return 1;
}

int char2PMT(uint16_t pid, const uint8_t* section, uint32_t size, pmtStruct& pmt)
{
    if (size < 1)
        return 0;
    pmt.in_use = 1;
    pmt.PID = pid;
    pmt.table_id = section[0];
    if (pmt.table_id >= 64 && pmt.table_id <= 254) {
        printf("PMT(%x) is using private section(table_id-%x)\n", pid, pmt.table_id);
        return 1;
    }
    if (pmt.table_id != 2) {
        printf("%s:%d table_id(%x) error\n", "char2PMT", 632, pmt.table_id);
        return 0;
    }
    if (size < 16)
        return 0;
    uint32_t end = size - 4; // the CRC
    pmt.PCR_PID = load_be16(section + 8) & 0x1FFF;
    pmt.program_info_length = load_be16(section + 10) & 0x0FFF;
    // A length that runs past the section ends the entries; the ones read so far stay.
    // Descriptors are never read, so nothing is read beyond the entries' own 5 bytes.
    int count = 0;
    for (uint32_t off = 12u + pmt.program_info_length; off + 5 <= end && count < kMaxStreams; ++count) {
        pmtStream& s = pmt.streams[count];
        s.in_use = 1;
        s.stream_type = section[off];
        s.elementary_PID = load_be16(section + off + 1) & 0x1FFF;
        s.ES_info_length = load_be16(section + off + 3) & 0x0FFF;
        off += 5u + s.ES_info_length;
    }
    pmt.CRC_32 = load_be32(section + end);
    return 1;
}

int processSection(uint16_t pid, uint32_t tag, const uint8_t* section, uint32_t size)
{
    if (pid == kPatPid) {
        int r = processPAT(tag, section, size);
        if (r == 1)
            g_ps.psi_state = kPsiPat;
        return r;
    }
    // The CAT and TSDT PIDs stay ignored even where a PAT names them as PMT PIDs.
    if (pid == kCatPid || pid == kTsdtPid || !is_pmt_pid(pid))
        return 1;
    int r = processPMT(pid, section, size);
    if (r == 1)
        g_ps.psi_state = kPsiPmt;
    return r;
}

// ---- PES and LPCM ----

int char2pesStruct(const uint8_t* unit, uint32_t size, pesStruct& pes)
{
    memset(&pes, 0, sizeof pes);
    if (size < 9)
        return 0;
    pes.packet_start_code_prefix = static_cast<uint32_t>(unit[0]) << 16 | load_be16(unit + 1);
    pes.stream_id = unit[3];
    switch (pes.stream_id) {
    case 0xBC: case 0xBE: case 0xBF: case 0xF0: case 0xF1: case 0xF2: case 0xF8: case 0xFF:
        printf("cannot process stream_id(%x)\n", pes.stream_id);
        return 0;
    default:
        if (pes.stream_id <= 0xBB) {
            printf("invalid stream_id(%x)]\n", pes.stream_id);
            return 0;
        }
    }
    uint8_t flags = unit[7];
    pes.PTS_DTS_flags = flags >> 6;
    pes.ESCR_flag = flags >> 5 & 1;
    pes.ES_rate_flag = flags >> 4 & 1;
    pes.DSM_trick_mode_flag = flags >> 3 & 1;
    pes.additional_copy_info_flag = flags >> 2 & 1;
    pes.PES_CRC_flag = flags >> 1 & 1;
    pes.PES_extension_flag = flags & 1;
    pes.PES_header_data_length = unit[8];
    uint32_t es_start = 9u + pes.PES_header_data_length;
    if (es_start > size)
        return 0;
    // The optional fields must end inside the header data.
    ByteReader h{unit + 9, pes.PES_header_data_length};
    if (pes.PTS_DTS_flags == 2 || pes.PTS_DTS_flags == 3) {
        if (h.need(5))
            pes.PTS = read_pts(h.p);
        h.skip(pes.PTS_DTS_flags == 3 ? 10 : 5);
    }
    h.skip(pes.ESCR_flag ? 6 : 0);
    h.skip(pes.ES_rate_flag ? 3 : 0);
    h.skip(pes.DSM_trick_mode_flag ? 1 : 0);
    h.skip(pes.additional_copy_info_flag ? 1 : 0);
    h.skip(pes.PES_CRC_flag ? 2 : 0);
    if (pes.PES_extension_flag) {
        uint8_t ext = h.get_u8();
        pes.PES_private_data_flag = ext >> 7 & 1;
        pes.pack_header_field_flag = ext >> 6 & 1;
        pes.program_packet_sequence_counter_flag = ext >> 5 & 1;
        pes.P_STD_buffer_flag = ext >> 4 & 1;
        pes.PES_extension_flag_2 = ext & 1;
        if (pes.PES_private_data_flag && h.need(16)) {
            memcpy(pes.PES_private_data, h.p, 16);
            h.skip(16);
        }
        if (pes.pack_header_field_flag) {
            pes.pack_field_length = h.get_u8();
            h.skip(pes.pack_field_length);
        }
        h.skip(pes.program_packet_sequence_counter_flag ? 2 : 0);
        h.skip(pes.P_STD_buffer_flag ? 2 : 0);
        if (pes.PES_extension_flag_2)
            pes.PES_extension_field_length = h.get_u8() & 0x7F;
    }
    if (!h.ok)
        return 0;
    pes.es_data = unit + es_start;
    pes.es_data_size = size - es_start;
    return 1;
}

uint32_t parseLPCMHeader(const uint8_t* data, uint32_t size, const uint8_t** pcm, uint32_t* pcm_len,
                         uint32_t* channels)
{
    if (size <= 4) {
        dbg_printf("invalid es_length(%d)\n", static_cast<int>(size));
        return 0;
    }
    uint32_t len = load_be16(data);
    if (len != size - 4) {
        dbg_printf("invalid es header length(%d)\n", static_cast<int>(len));
        return 0;
    }
    if (data[2] == 0x11)
        *channels = 1;
    else if (data[2] == 0x31)
        *channels = 2;
    else {
        dbg_printf("invalid es header channels(%x)\n", data[2]);
        return 0;
    }
    *pcm = data + 4;
    *pcm_len = len;
    return len;
}

// ---- Entry ----

int TS2ES(const uint8_t* packets, uint32_t len, esOutput* out, uint32_t* err_count)
{
    if (g_ps.first_use) {
        memcpy(g_ps.aud, kAudPrefix, sizeof kAudPrefix);
        if (initTSParser() != 1)
            exit(1);
        g_ps.first_use = false;
    }
    if (len % kTsPacketSize != 0) {
        dbg_printf("Error : ts_len %d\n", static_cast<int>(len % kTsPacketSize));
        return 0;
    }
    tsStruct& ts = g_ps.ts;
    for (uint32_t off = 0; off < len; off += kTsPacketSize) {
        if (char2tsStruct(packets + off, ts) != 1) {
            dbg_printf("fail to char2tsStruct offset(%08x)\n", off);
            return 0;
        }
        int h = processTSHeader(ts);
        if (h == TS_STEP_ERROR) {
            dbg_printf("fail to processTSHeader\n");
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
            dbg_printf("fail to GetFinishedTSBuff\n");
            return 0;
        }
        if (is_psi_pid(ts.PID)) {
            if (processSection(ts.PID, unit.first_tag, unit.data, unit.expected_size) != 1) {
                dbg_printf("fail to processSection\n");
                return 0;
            }
            continue;
        }
        if (is_pcr_only_pid(ts.PID))
            continue;
        pesStruct& pes = g_ps.pes;
        if (char2pesStruct(unit.data, unit.finished_size, pes) != 1) {
            dbg_printf("fail to char2pesStruct PID(%x) byte-%d\n", ts.PID, static_cast<int>(unit.finished_size));
            return 0;
        }
        if (pes.es_data_size == 0)
            dbg_printf("PID[%x] es_data_size %d ???\n", ts.PID, 0);
        int type = listed_stream_type(ts.PID);
        if (type == kVideoStreamType && pes.stream_id == kVideoStreamId) {
            const uint8_t* v = pes.es_data;
            uint32_t vn = pes.es_data_size;
            if (vn >= sizeof g_ps.aud && memcmp(v, g_ps.aud, sizeof g_ps.aud) == 0) {
                v += sizeof g_ps.aud;
                vn -= sizeof g_ps.aud;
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
    bool first_use = g_ps.first_use;
    for (int i = 0; i < kKeyDataEntries; ++i)
        if (g_unit_pool[i])
            empty_buffer(*g_unit_pool[i]);
    g_ps = ParserState{};
    if (!first_use) {
        // Set-up already ran: only the tables and units start over.
        memcpy(g_ps.aud, kAudPrefix, sizeof kAudPrefix);
        store_initial_pids();
        g_ps.first_use = false;
    }
}

const patStruct* tsParserPAT() { return g_ps.first_pat ? nullptr : &g_ps.pat; }

const pmtStruct* tsParserPMT(int index)
{
    if (index < 0 || index >= kMaxPrograms || g_ps.pmts[index].in_use != 1)
        return nullptr;
    return &g_ps.pmts[index];
}

// ---- Name tables ----

const char* streamTypeName(uint8_t t)
{
    static constexpr const char* kNames[] = {
        "ITU-T | ISO/IEC Reserved",
        "ISO/IEC 11172 Video",
        "ITU-T Rec. H.262 | ISO/IEC 13818-2 Video or ISO/IEC 11172-2 constrained parameter video stream",
        "ISO/IEC 11172 Audio",
        "ISO/IEC 13818-3 Audio",
        "ITU-T Rec. H.222.0 | ISO/IEC 13818-1 private_sections",
        "ITU-T Rec. H.222.0 | ISO/IEC 13818-1 PES packets containing private data",
        "ISO/IEC 13522 MHEG",
        "ITU-T Rec. H.222.0 | ISO/IEC 13818-1 Annex A DSM-CC",
        "ITU-T Rec. H.222.1",
        "ISO/IEC 13818-6 type A",
        "ISO/IEC 13818-6 type B",
        "ISO/IEC 13818-6 type C",
        "ISO/IEC 13818-6 type D",
        "ITU-T Rec. H.222.0 | ISO/IEC 13818-1 auxiliary",
        "ISO/IEC 13818-7 Audio with ADTS transport syntax",
        "ISO/IEC 14496-2 Visual",
        "ISO/IEC 14496-3 Audio with the LATM transport syntax as defined in ISO/IEC 14496-3 / AMD 1",
        "ISO/IEC 14496-1 SL-packetized stream or FlexMux stream carried in PES packets",
        "ISO/IEC 14496-1 SL-packetized stream or FlexMux stream carried in ISO/IEC14496_sections.",
        "ISO/IEC 13818-6 Synchronized Download Protocol",
        "Metadata carried in PES packets",
        "Metadata carried in metadata_sections",
        "Metadata carried in ISO/IEC 13818-6 Data Carousel",
        "Metadata carried in ISO/IEC 13818-6 Object Carousel",
        "Metadata carried in ISO/IEC 13818-6 Synchronized Download Protocol",
        "IPMP stream (defined in ISO/IEC 13818-11, MPEG-2 IPMP)",
        "AVC video stream as defined in ITU-T Rec. H.264 | ISO/IEC 14496-10 Video",
    };
    static_assert(sizeof kNames / sizeof kNames[0] == 0x1C);
    if (t < 0x1C)
        return kNames[t];
    if (t < 0x7F)
        return "ITU-T Rec. H.222.0 | ISO/IEC 13818-1 Reserved";
    if (t == 0x7F)
        return "IPMP stream";
    return "User Private";
}

const char* descriptorName(uint8_t tag)
{
    static constexpr const char* kLow[] = {
        "video_stream_descriptor", "audio_stream_descriptor", "hierarchy_descriptor",
        "registration_descriptor", "data_stream_alignment_descriptor",
        "target_background_grid_descriptor", "Video_window_descriptor", "CA_descriptor",
        "ISO_639_language_descriptor", "System_clock_descriptor",
        "Multiplex_buffer_utilization_descriptor", "Copyright_descriptor",
        "Maximum_bitrate_descriptor", "Private_data_indicator_descriptor",
        "Smoothing_buffer_descriptor", "STD_descriptor", "IBP_descriptor",
    };
    static constexpr const char* kHigh[] = {
        "MPEG-4_video_descriptor", "MPEG-4_audio_descriptor", "IOD_descriptor", "SL_descriptor",
        "FMC_descriptor", "External_ES_ID_descriptor", "MuxCode_descriptor",
        "FmxBufferSize_descriptor", "MultiplexBuffer_descriptor", "Content_labeling_descriptor",
        "Metadata_pointer_descriptor", "Metadata_descriptor", "Metadata_STD_descriptor",
        "AVC video descriptor", "IPMP_descriptor (defined in ISO/IEC 13818-11, MPEG-2 IPMP)",
        "AVC timing and HRD descriptor",
    };
    static_assert(sizeof kLow / sizeof kLow[0] == 17 && sizeof kHigh / sizeof kHigh[0] == 16);
    if (tag < 2)
        return "Reserved";
    if (tag <= 18)
        return kLow[tag - 2];
    if (tag <= 26)
        return "Defined in ISO/IEC 13818-6";
    if (tag <= 42)
        return kHigh[tag - 27];
    if (tag <= 63)
        return "ITU-T Rec. H.222.0 | ISO/IEC 13818-1 Reserved";
    return "User Private";
}

void printDescriptor(const uint8_t* d)
{
    printf("Descriptor : Tag-%x(%s) length(%x)\n", d[0], descriptorName(d[0]), d[1]);
}

// ---- Utilities ----

int read_at_offset(int fd, int64_t offset, uint8_t* buf, uint32_t len)
{
    if (lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0)
        return 0;
    ssize_t n = read(fd, buf, len);
    if (n == 0)
        dbg_printf("file is ended(at %08llx)\n", static_cast<unsigned long long>(offset));
    return n == static_cast<ssize_t>(len);
}

int append_to_file(int fd, const uint8_t* buf, uint32_t len)
{
    if (lseek(fd, 0, SEEK_END) < 0 || write(fd, buf, len) != static_cast<ssize_t>(len)) {
        dbg_perror("write fail");
        return 0;
    }
    return 1;
}

int compare_buffers(const uint8_t* a, const uint8_t* b, uint32_t len)
{
    int equal = 1;
    for (uint32_t i = 0; i < len; ++i)
        if (a[i] != b[i]) {
            dbg_printf("%dth (%x != %x)\n", static_cast<int>(i), a[i], b[i]);
            equal = 0;
        }
    return equal;
}

namespace {

bool bad_field(int offset, int width)
{
    if (offset >= 0 && offset <= 7 && width >= 0 && width <= 8)
        return false;
    dbg_printf("Invalid offset(%x) or width(%d)\n", offset, width);
    return true;
}

uint32_t field_mask(int offset, int width) { return ((1u << width) - 1) << offset & 0xFF; }

} // namespace

uint8_t get_bit_field(uint8_t byte, int offset, int width)
{
    if (bad_field(offset, width))
        return 0;
    return static_cast<uint8_t>((byte & field_mask(offset, width)) >> offset);
}

uint8_t set_bit_field(uint8_t byte, uint8_t value, int offset, int width)
{
    if (bad_field(offset, width))
        return byte;
    uint32_t m = field_mask(offset, width);
    return static_cast<uint8_t>((byte & ~m) | (static_cast<uint32_t>(value) << offset & m));
}
