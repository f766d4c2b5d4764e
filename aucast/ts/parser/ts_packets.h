// Transport packets into the stream parser: header fields, and one unit in reassembly per PID.
#pragma once

#include "packetizer.h"

#include <cstdint>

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
// The PID's reassembly buffer, made on first use; null when none can be had.
TsUnitBuffer* get_TSPayloadBuff(uint16_t pid);

// Every unit in reassembly dropped and the buffer table emptied; the buffers are kept for
// the PIDs to come.
void drop_units();
