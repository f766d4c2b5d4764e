// Receiving side of the multiplexer: parses whole transport packets back into sections,
// video access units and LPCM audio frames, with name tables and small file utilities.
#pragma once

#include "packetizer.h"
#include "psi.h"
#include "ts_file_util.h"
#include "ts_key_data.h"
#include "ts_names.h"
#include "ts_output.h"
#include "ts_packets.h"
#include "ts_pes.h"
#include "ts_sections.h"
#include "ts_stream_state.h"

#include <cstdint>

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

// Starts over as for a new stream: tables forgotten, units dropped, buffers kept.
void resetTSParser();
