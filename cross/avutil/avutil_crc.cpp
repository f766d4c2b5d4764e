// Table-driven CRC with the library's conventions, for the cross build only. A most
// significant bit first CRC keeps its table and register byte-swapped, so that one loop
// serves both bit orders; callers swap the result back, as they do with the library.
#include <libavutil/crc.h>

#include <cerrno>

namespace {

constexpr int kSmallTable = 257;
constexpr int kFullTable = 1024;

uint32_t bswap32(uint32_t v) { return __builtin_bswap32(v); }

} // namespace

extern "C" int av_crc_init(AVCRC* ctx, int le, int bits, uint32_t poly, int ctx_size)
{
    if (bits < 8 || bits > 32 || poly >= (1ULL << bits))
        return -EINVAL;
    if (ctx_size != static_cast<int>(sizeof(AVCRC)) * kSmallTable
        && ctx_size != static_cast<int>(sizeof(AVCRC)) * kFullTable)
        return -EINVAL;
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c;
        if (le) {
            c = i;
            for (int j = 0; j < 8; ++j)
                c = (c >> 1) ^ (poly & (0u - (c & 1)));
            ctx[i] = c;
        } else {
            c = i << 24;
            for (int j = 0; j < 8; ++j)
                c = (c << 1) ^ ((poly << (32 - bits)) & (0u - (c >> 31)));
            ctx[i] = bswap32(c);
        }
    }
    // Marks the byte-at-a-time table; the library's larger tables are not needed here.
    ctx[256] = 1;
    return 0;
}

extern "C" const AVCRC* av_crc_get_table(AVCRCId crc_id)
{
    if (crc_id != AV_CRC_32_IEEE)
        return nullptr;
    static AVCRC table[kSmallTable];
    static const bool ready = av_crc_init(table, 0, 32, 0x04C11DB7, sizeof table) == 0;
    return ready ? table : nullptr;
}

extern "C" uint32_t av_crc(const AVCRC* ctx, uint32_t crc, const uint8_t* buffer, size_t length)
{
    for (const uint8_t* end = buffer + length; buffer < end; ++buffer)
        crc = ctx[static_cast<uint8_t>(crc) ^ *buffer] ^ (crc >> 8);
    return crc;
}
