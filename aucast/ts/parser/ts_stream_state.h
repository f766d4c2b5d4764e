// What the stream parser has learnt of the stream: the PAT, the PMTs and the PIDs it follows.
#pragma once

#include "psi.h"
#include "ts_key_data.h"

inline constexpr int kPsiNone = 0;
inline constexpr int kPsiPat = 1;
inline constexpr int kPsiPmt = 2;

struct TsStreamState {
    bool first_pat = true;
    int psi_state = kPsiNone;
    patStruct pat{};
    pmtStruct pmts[kMaxPrograms]{};
    KeyDataArray pid_store{};
};

// Process-wide, like the rest of the parser; shared by its units.
extern TsStreamState g_stream;

// Forgets the stream, the PID store left empty.
void forget_stream();
// The PID store holds only the PIDs that are always looked at: PAT, CAT, TSDT and null.
// 1 on success.
int store_initial_pids();

bool is_pmt_pid(uint16_t pid);
// The PAT, CAT and TSDT PIDs and the PMT PIDs of the PAT carry sections.
bool is_psi_pid(uint16_t pid);
// The stream type under which a stored PMT lists pid, or -1.
int listed_stream_type(uint16_t pid);
// A PMT's PCR PID that carries none of that PMT's elementary streams.
bool is_pcr_only_pid(uint16_t pid);

// What the parser has learnt of the stream (null while not known).
const patStruct* tsParserPAT();
const pmtStruct* tsParserPMT(int index);
