// The program tables of the transport stream (PAT, PMT) with their CRC_32, and the
// multiplex constants shared by the packetizer, the sender and the parser.
#pragma once

#include <cstdint>

inline constexpr uint16_t kTransportStreamId = 0x260C;
inline constexpr uint16_t kProgramNumber = 1;
inline constexpr uint16_t kPatPid = 0x0000;
inline constexpr uint16_t kCatPid = 0x0001;
inline constexpr uint16_t kTsdtPid = 0x0002;
inline constexpr uint16_t kPmtPid = 0x0042;
inline constexpr uint16_t kPcrPid = 0x0022;
inline constexpr uint16_t kNullPid = 0x1FFF;
inline constexpr uint8_t kVideoStreamType = 0x1B;
inline constexpr uint16_t kVideoPid = 0x0021;
inline constexpr uint8_t kAudioStreamType = 0x80;
inline constexpr uint16_t kAudioPid = 0x0164;
inline constexpr uint8_t kAudioStreamId = 0xBD;
inline constexpr uint8_t kVideoStreamId = 0xE0;
inline constexpr uint8_t kPatVersion = 18;
inline constexpr uint8_t kPmtVersion = 7;

inline constexpr int kMaxPrograms = 10;
inline constexpr int kMaxStreams = 10;
inline constexpr int kDescriptorRoom = 200;
// A section buffer keeps room for the 0xFF filler of its last packet behind the section.
inline constexpr int kSectionBufSize = 4096;

inline constexpr uint8_t kProgramDescriptor[6] = {0x05, 0x04, 'H', 'D', 'M', 'V'};
inline constexpr uint8_t kAudioDescriptor[10] = {0x05, 0x08, 'H', 'D', 'M', 'V', 0x00, 0x80, 0x31, 0x40};

struct patProgram {
    uint32_t in_use;
    uint16_t program_number;
    uint16_t program_map_PID;
};

struct patStruct {
    uint8_t table_id;
    uint8_t section_syntax_indicator;
    uint16_t transport_stream_id;
    uint8_t version_number;
    uint8_t current_next_indicator;
    uint8_t section_number;
    uint8_t last_section_number;
    patProgram programs[kMaxPrograms];
    uint32_t CRC_32;
};

struct pmtStream {
    uint32_t in_use;
    uint8_t stream_type;
    uint16_t elementary_PID;
    uint16_t ES_info_length;
    uint8_t descriptors[kDescriptorRoom];
};

struct pmtStruct {
    uint32_t in_use;
    uint16_t PID;
    uint8_t table_id;
    uint8_t section_syntax_indicator;
    uint16_t program_number;
    uint8_t version_number;
    uint8_t current_next_indicator;
    uint8_t section_number;
    uint8_t last_section_number;
    uint16_t PCR_PID;
    uint16_t program_info_length;
    uint8_t program_descriptors[kDescriptorRoom];
    pmtStream streams[kMaxStreams];
    uint32_t CRC_32;
};

// A section ready for packetizing: pointer_field, section and CRC, with its packet counter.
struct PsiSection {
    uint8_t buf[kSectionBufSize];
    uint32_t len;
    uint8_t cc;
};

// Built once by initTSMux in psi.cpp; the packetizer advances their counters.
extern PsiSection g_pat_section;
extern PsiSection g_pmt_section;

// Builds the CRC table, the PAT and the PMT; ends the process with status 1 on failure.
void initTSMux();
// 0, or -1 when the table cannot be built.
int initPSICRC();
uint32_t sectionCRC32(const uint8_t* data, uint32_t len);

int makeZELPAT(uint8_t* buf, uint32_t* len);
int makeZELPMT(uint8_t* buf, uint32_t* len, uint16_t pcr_pid, uint8_t type1, uint16_t pid1,
               uint16_t es_info_len1, const uint8_t* desc1, uint8_t type2, uint16_t pid2,
               uint16_t es_info_len2, const uint8_t* desc2);
// Write pointer_field, section and CRC at out; the length written goes to *len.
int PAT2char(uint8_t* out, const patStruct& pat, uint32_t* len);
// 0 when a descriptor length exceeds the structure's 200-byte areas.
int PMT2char(uint8_t* out, const pmtStruct& pmt, uint32_t* len);
