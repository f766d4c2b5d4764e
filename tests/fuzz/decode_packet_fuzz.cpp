// Fuzz harness for the intercom's packet decoding: any datagram (up to the receive size)
// over what the buffer held before, decoded in place and checked against the A-law table.
#include "network_audio.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = [] {
        build_conversion_tables();
        return true;
    }();
    (void)ready;
    // Exactly the receive buffer, so that any access beyond it is caught; what a short
    // datagram leaves behind is the last decoded block, as in the receiving loop.
    static std::vector<uint8_t> buffer(kBlockSize, 0);
    if (size > kBlockSize)
        size = kBlockSize;
    memcpy(buffer.data(), data, size);
    uint8_t before[kBlockSize];
    memcpy(before, buffer.data(), kBlockSize);

    if (decode_packet(buffer.data()) != kBlockSize)
        abort();
    if (memcmp(buffer.data(), before, 4) != 0)
        abort();
    for (int n = 0; n < kPlaybackSamples; ++n) {
        int16_t s;
        memcpy(&s, buffer.data() + 4 + 2 * n, sizeof s);
        if (s != alaw_decode(before[4 + n]))
            abort();
    }
    if (memcmp(buffer.data() + 4 + 2 * kPlaybackSamples, before + 4 + 2 * kPlaybackSamples,
               kBlockSize - 4 - 2 * kPlaybackSamples) != 0)
        abort();
    return 0;
}
