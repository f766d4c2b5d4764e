// Receiving side of the multiplexer: parses whole transport packets back into sections,
// video access units and LPCM audio frames, with name tables and small file utilities.
#pragma once

#include "packetizer.h"
#include "psi.h"

#include <cstdint>

inline constexpr int kKeyDataEntries = 20;

struct KeyDataEntry {
    uint32_t in_use;
    uint32_t key;
    uint32_t data;
};

struct KeyDataArray {
    KeyDataEntry entries[kKeyDataEntries];
};

void InitKeyDataArray(KeyDataArray& table);
// Index of a new entry for key (data 0), or -1 when the table is full.
int AllocKeyDataArray(KeyDataArray& table, uint32_t key);
int FindKeyDataArray(const KeyDataArray& table, uint32_t key);
int GetFirstKeyDataArray(const KeyDataArray& table);
int GetNextKeyDataArray(const KeyDataArray& table, int index);
void SetKeyDataArray(KeyDataArray& table, int index, uint32_t data);

inline constexpr uint32_t kUnitDataRoom = 984252;
// An append may not bring bytes held + new bytes + 1 above this.
inline constexpr uint32_t kUnitLimit = 983040;

// One PID's unit in reassembly, and the shape of a finished unit handed out.
struct TsUnitBuffer {
    uint32_t first_tag;
    uint32_t last_tag;
    uint32_t expected_size;
    uint32_t finished_size;
    uint32_t next_cc;
    uint32_t private_data;
    uint32_t bytes_held;
    uint8_t data[kUnitDataRoom];
};

struct pesStruct {
    uint32_t packet_start_code_prefix;
    uint8_t stream_id;
    uint8_t PTS_DTS_flags;
    uint8_t ESCR_flag;
    uint8_t ES_rate_flag;
    uint8_t DSM_trick_mode_flag;
    uint8_t additional_copy_info_flag;
    uint8_t PES_CRC_flag;
    uint8_t PES_extension_flag;
    uint8_t PES_header_data_length;
    uint32_t PTS;
    uint8_t PES_private_data_flag;
    uint8_t pack_header_field_flag;
    uint8_t program_packet_sequence_counter_flag;
    uint8_t P_STD_buffer_flag;
    uint8_t PES_extension_flag_2;
    uint8_t PES_private_data[16];
    uint8_t pack_field_length;
    uint8_t PES_extension_field_length;
    uint32_t es_data_size;
    const uint8_t* es_data;
};

// What TS2ES found; the references point into the parser's unit buffer until the next call.
struct esOutput {
    const uint8_t* video;
    uint32_t video_size;
    uint8_t video_private[3];
    uint32_t video_pts;
    const uint8_t* pcm;
    uint32_t pcm_len;
    uint32_t channels;
};

// 1 when a video access unit or an audio frame was found; err_count may be null.
int TS2ES(const uint8_t* packets, uint32_t len, esOutput* out, uint32_t* err_count);

// Results of processTSHeader, processTSBuffering and GetFinishedTSBuff.
enum TsStepResult : int {
    TS_STEP_GO = 0,      // process the packet; the unit is complete; a unit was handed out
    TS_STEP_SKIP = 2,    // not a packet to look at (null PID, no payload)
    TS_STEP_WAIT = 3,    // not yet: PID not followed, no unit start yet, unit incomplete
    TS_STEP_ERROR = 4,   // ends the call
};

int char2tsStruct(const uint8_t* packet, tsStruct& ts);
int processTSHeader(const tsStruct& ts);
int processTSBuffering(uint32_t tag, const tsStruct& ts, uint32_t* err_count);
int GetFinishedTSBuff(uint16_t pid, TsUnitBuffer& unit);
int processSection(uint16_t pid, uint32_t tag, const uint8_t* section, uint32_t size);
int char2PAT(const uint8_t* section, uint32_t size, patStruct& pat);
int char2PMT(uint16_t pid, const uint8_t* section, uint32_t size, pmtStruct& pmt);
int char2pesStruct(const uint8_t* unit, uint32_t size, pesStruct& pes);
uint32_t parseLPCMHeader(const uint8_t* data, uint32_t size, const uint8_t** pcm, uint32_t* pcm_len,
                         uint32_t* channels);
// The PID's reassembly buffer, made on first use; null when none can be had.
TsUnitBuffer* get_TSPayloadBuff(uint16_t pid);
int store_PID(KeyDataArray& store, uint16_t pid);

// Starts over as for a new stream: tables forgotten, units dropped, buffers kept.
void resetTSParser();
// What the parser has learnt of the stream (null while not known).
const patStruct* tsParserPAT();
const pmtStruct* tsParserPMT(int index);

const char* streamTypeName(uint8_t stream_type);
const char* descriptorName(uint8_t tag);
void printDescriptor(const uint8_t* descriptor);

// File and bit-field utilities of the module.
int read_at_offset(int fd, int64_t offset, uint8_t* buf, uint32_t len);
int append_to_file(int fd, const uint8_t* buf, uint32_t len);
int compare_buffers(const uint8_t* a, const uint8_t* b, uint32_t len);
uint8_t get_bit_field(uint8_t byte, int offset, int width);
uint8_t set_bit_field(uint8_t byte, uint8_t value, int offset, int width);
