// Fuzz harness for the stream parser: arbitrary packets, optionally behind the service's
// own PAT and PMT so that the audio and PES paths are reached.
#include "packetizer.h"
#include "psi.h"
#include "ts_parser.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// Bounds the work of one input.
constexpr size_t kMaxPackets = 64;
uint8_t g_psi[376];
uint8_t g_buf[kMaxPackets * kTsPacketSize + kTsPacketSize];

enum Mode : uint8_t { PRIME_TABLES = 1, WHOLE_BUFFER = 2 };

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = [] {
        initTSMux();
        initPESHeader();
        uint32_t off = 0;
        makePSIPackets(g_psi, off);
        return true;
    }();
    (void)ready;
    if (size < 1)
        return 0;
    uint8_t mode = data[0];
    ++data;
    --size;
    if (size > kMaxPackets * kTsPacketSize)
        size = kMaxPackets * kTsPacketSize;

    resetTSParser();
    esOutput es{};
    uint32_t errors = 0;
    if (mode & PRIME_TABLES)
        TS2ES(g_psi, sizeof g_psi, &es, &errors);
    // A copy of exactly the input's bytes, so that any read beyond them is caught.
    uint8_t* in = g_buf + sizeof g_buf - size;
    memcpy(in, data, size);
    if (mode & WHOLE_BUFFER) {
        TS2ES(in, static_cast<uint32_t>(size), &es, &errors);
        return 0;
    }
    for (size_t off = 0; off + kTsPacketSize <= size; off += kTsPacketSize) {
        if (TS2ES(in + off, kTsPacketSize, &es, &errors) == 1) {
            // Touch what the result refers to.
            volatile uint8_t sink = 0;
            for (uint32_t i = 0; i < es.pcm_len; ++i)
                sink = sink ^ es.pcm[i];
            es = {};
        }
    }
    return 0;
}
