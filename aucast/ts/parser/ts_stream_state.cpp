// What the stream parser has learnt of the stream: the PAT, the PMTs and the PIDs it follows.
#include "ts_stream_state.h"

TsStreamState g_stream;

void forget_stream() { g_stream = TsStreamState{}; }

int store_initial_pids()
{
    static constexpr uint16_t kInitial[] = {kPatPid, kCatPid, kTsdtPid, kNullPid};
    InitKeyDataArray(g_stream.pid_store);
    for (uint16_t pid : kInitial)
        if (store_PID(g_stream.pid_store, pid) != 1)
            return 0;
    return 1;
}

bool is_pmt_pid(uint16_t pid)
{
    if (g_stream.first_pat)
        return false;
    for (const patProgram& e : g_stream.pat.programs) {
        if (e.in_use != 1)
            break;
        if (e.program_map_PID == pid)
            return true;
    }
    return false;
}

bool is_psi_pid(uint16_t pid) { return pid <= kTsdtPid || is_pmt_pid(pid); }

int listed_stream_type(uint16_t pid)
{
    for (const pmtStruct& pmt : g_stream.pmts) {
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
    for (const pmtStruct& pmt : g_stream.pmts) {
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

const patStruct* tsParserPAT() { return g_stream.first_pat ? nullptr : &g_stream.pat; }

const pmtStruct* tsParserPMT(int index)
{
    if (index < 0 || index >= kMaxPrograms || g_stream.pmts[index].in_use != 1)
        return nullptr;
    return &g_stream.pmts[index];
}
