// Sections into the stream parser: the PAT and the PMTs that tell it which PIDs to follow.
#include "ts_sections.h"

#include "byte_io.h"
#include "ts_output.h"
#include "ts_stream_state.h"

#include <cstring>

namespace {

int processPAT(uint32_t tag, const uint8_t* section, uint32_t size)
{
    patStruct pat{};
    if (char2PAT(section, size, pat) != 1) {
        ts_print("fail to char2PAT soffset(%08x)\n", tag);
        return 0;
    }
    if (!g_stream.first_pat)
        return 1;
    for (const patProgram& e : pat.programs) {
        if (e.in_use != 1)
            break;
        if (store_PID(g_stream.pid_store, e.program_map_PID) != 1)
            return 0;
    }
    g_stream.first_pat = false;
    g_stream.pat = pat;
    return 1;
}

int processPMT(uint16_t pid, const uint8_t* section, uint32_t size)
{
    static pmtStruct fresh;
    memset(&fresh, 0, sizeof fresh);
    if (char2PMT(pid, section, size, fresh) != 1) {
        ts_print("fail to char2PMT\n");
        return 0;
    }
    if (fresh.table_id != 2)
        return 1;
    pmtStruct* store = nullptr;
    bool existed = false;
    for (pmtStruct& s : g_stream.pmts)
        if (s.in_use == 1 && s.PID == pid) {
            store = &s;
            existed = true;
            break;
        }
    if (!store)
        for (pmtStruct& s : g_stream.pmts)
            if (s.in_use != 1) {
                store = &s;
                break;
            }
    if (!store) {
        ts_print("No more pmt\n");
        return 0;
    }
    if (existed && memcmp(store, &fresh, sizeof fresh) == 0)
        return 1;
    for (const pmtStream& s : fresh.streams) {
        if (s.in_use != 1)
            break;
        if ((s.stream_type == kVideoStreamType || s.stream_type == kAudioStreamType)
            && store_PID(g_stream.pid_store, s.elementary_PID) != 1)
            return 0;
    }
    memcpy(store, &fresh, sizeof fresh);
    return 1;
}

} // namespace

int char2PAT(const uint8_t* section, uint32_t size, patStruct& pat)
{
    if (size < 1)
        return 0;
    if (section[0] != 0) {
        ts_print("%s:%d table_id(%x) error\n", "char2PAT", 66, section[0]);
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
        ts_print("PMT(%x) is using private section(table_id-%x)\n", pid, pmt.table_id);
        return 1;
    }
    if (pmt.table_id != 2) {
        ts_print("%s:%d table_id(%x) error\n", "char2PMT", 632, pmt.table_id);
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
            g_stream.psi_state = kPsiPat;
        return r;
    }
    // The CAT and TSDT PIDs stay ignored even where a PAT names them as PMT PIDs.
    if (pid == kCatPid || pid == kTsdtPid || !is_pmt_pid(pid))
        return 1;
    int r = processPMT(pid, section, size);
    if (r == 1)
        g_stream.psi_state = kPsiPmt;
    return r;
}
