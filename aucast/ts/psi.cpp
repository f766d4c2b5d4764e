// Builds the PAT and PMT of the service's single program, with their CRC_32.
#include "psi.h"

#include "byte_io.h"
#include "dbg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/crc.h>
}

PsiSection g_pat_section{};
PsiSection g_pmt_section{};

namespace {

AVCRC g_crc_table[257];
static_assert(sizeof g_crc_table == 1028);

constexpr uint8_t kVersionByte(uint8_t version, uint8_t current_next)
{
    return static_cast<uint8_t>(0xC0 | (version & 0x1F) << 1 | (current_next & 1));
}

// Patches section_length at offsets 2-3 and appends the CRC; p points at the CRC's place.
uint32_t finish_section(uint8_t* out, uint8_t* p)
{
    uint32_t section_length = static_cast<uint32_t>(p - out);
    out[2] = static_cast<uint8_t>(0xB0 | (section_length >> 8 & 0x0F));
    out[3] = static_cast<uint8_t>(section_length);
    put_be32(p, sectionCRC32(out + 1, section_length - 1));
    return section_length + 4;
}

} // namespace

int initPSICRC()
{
    if (av_crc_init(g_crc_table, 0, 32, 0x04C11DB7, sizeof g_crc_table) < 0) {
        puts("fail to av_crc_init");
        return -1;
    }
    return 0;
}

uint32_t sectionCRC32(const uint8_t* data, uint32_t len)
{
    // The big-endian register comes back byte-swapped from the table-driven loop.
    return __builtin_bswap32(av_crc(g_crc_table, 0xFFFFFFFFu, data, len));
}

int PAT2char(uint8_t* out, const patStruct& pat, uint32_t* len)
{
    uint8_t* p = out;
    put_u8(p, 0x00);
    put_u8(p, 0x00);
    p += 2; // section_length, patched below
    put_be16(p, pat.transport_stream_id);
    put_u8(p, kVersionByte(pat.version_number, pat.current_next_indicator));
    put_u8(p, pat.section_number);
    put_u8(p, pat.last_section_number);
    for (const patProgram& e : pat.programs) {
        if (e.in_use != 1)
            break;
        put_be16(p, e.program_number);
        put_be16(p, static_cast<uint16_t>(0xE000 | (e.program_map_PID & 0x1FFF)));
    }
    *len = finish_section(out, p);
    return 1;
}

int PMT2char(uint8_t* out, const pmtStruct& pmt, uint32_t* len)
{
    if (pmt.program_info_length > kDescriptorRoom)
        return 0;
    for (const pmtStream& s : pmt.streams)
        if (s.in_use == 1 && s.ES_info_length > kDescriptorRoom)
            return 0;
    uint8_t* p = out;
    put_u8(p, 0x00);
    put_u8(p, 0x02);
    p += 2;
    put_be16(p, pmt.program_number);
    put_u8(p, kVersionByte(pmt.version_number, pmt.current_next_indicator));
    put_u8(p, pmt.section_number);
    put_u8(p, pmt.last_section_number);
    put_be16(p, static_cast<uint16_t>(0xE000 | (pmt.PCR_PID & 0x1FFF)));
    put_be16(p, static_cast<uint16_t>(0xF000 | pmt.program_info_length));
    memcpy(p, pmt.program_descriptors, pmt.program_info_length);
    p += pmt.program_info_length;
    for (const pmtStream& s : pmt.streams) {
        if (s.in_use != 1)
            break;
        put_u8(p, s.stream_type);
        put_be16(p, static_cast<uint16_t>(0xE000 | (s.elementary_PID & 0x1FFF)));
        put_be16(p, static_cast<uint16_t>(0xF000 | s.ES_info_length));
        memcpy(p, s.descriptors, s.ES_info_length);
        p += s.ES_info_length;
    }
    *len = finish_section(out, p);
    return 1;
}

int makeZELPAT(uint8_t* buf, uint32_t* len)
{
    patStruct pat{};
    pat.table_id = 0;
    pat.section_syntax_indicator = 1;
    pat.transport_stream_id = kTransportStreamId;
    pat.version_number = kPatVersion;
    pat.current_next_indicator = 1;
    pat.programs[0] = {1, kProgramNumber, kPmtPid};
    return PAT2char(buf, pat, len);
}

int makeZELPMT(uint8_t* buf, uint32_t* len, uint16_t pcr_pid, uint8_t type1, uint16_t pid1,
               uint16_t es_info_len1, const uint8_t* desc1, uint8_t type2, uint16_t pid2,
               uint16_t es_info_len2, const uint8_t* desc2)
{
    static pmtStruct pmt; // large; built once at start-up
    memset(&pmt, 0, sizeof pmt);
    pmt.in_use = 1;
    pmt.PID = kPmtPid;
    pmt.table_id = 2;
    pmt.section_syntax_indicator = 1;
    pmt.program_number = kProgramNumber;
    pmt.version_number = kPmtVersion;
    pmt.current_next_indicator = 1;
    pmt.PCR_PID = pcr_pid;
    pmt.program_info_length = sizeof kProgramDescriptor;
    memcpy(pmt.program_descriptors, kProgramDescriptor, sizeof kProgramDescriptor);
    pmt.streams[0].in_use = 1;
    pmt.streams[0].stream_type = type1;
    pmt.streams[0].elementary_PID = pid1;
    pmt.streams[0].ES_info_length = es_info_len1;
    memcpy(pmt.streams[0].descriptors, desc1, kDescriptorRoom);
    if (type2 != 0) {
        pmt.streams[1].in_use = 1;
        pmt.streams[1].stream_type = type2;
        pmt.streams[1].elementary_PID = pid2;
        pmt.streams[1].ES_info_length = es_info_len2;
        memcpy(pmt.streams[1].descriptors, desc2, kDescriptorRoom);
    }
    return PMT2char(buf, pmt, len);
}

void initTSMux()
{
    if (initPSICRC() != 0)
        exit(1);
    if (makeZELPAT(g_pat_section.buf, &g_pat_section.len) != 1) {
        dbg_printf("fail to makeZELPAT\n");
        exit(1);
    }
    static const uint8_t no_descriptors[kDescriptorRoom] = {};
    static uint8_t audio_descriptors[kDescriptorRoom];
    memcpy(audio_descriptors, kAudioDescriptor, sizeof kAudioDescriptor);
    if (makeZELPMT(g_pmt_section.buf, &g_pmt_section.len, kPcrPid, kVideoStreamType, kVideoPid, 0,
                   no_descriptors, kAudioStreamType, kAudioPid, sizeof kAudioDescriptor,
                   audio_descriptors) != 1) {
        dbg_printf("fail to makeZELPMT\n");
        exit(1);
    }
}
