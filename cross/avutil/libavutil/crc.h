/* CRC facility for the cross build, where the system's libavutil is not available: the
 * declarations the multiplexer uses, with the library's own names and signatures. */
#ifndef AVUTIL_CRC_H
#define AVUTIL_CRC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t AVCRC;

/* Same value as in the library, so that callers compile unchanged. */
typedef enum {
    AV_CRC_32_IEEE = 3,
} AVCRCId;

int av_crc_init(AVCRC *ctx, int le, int bits, uint32_t poly, int ctx_size);
const AVCRC *av_crc_get_table(AVCRCId crc_id);
uint32_t av_crc(const AVCRC *ctx, uint32_t crc, const uint8_t *buffer, size_t length);

#ifdef __cplusplus
}
#endif

#endif
