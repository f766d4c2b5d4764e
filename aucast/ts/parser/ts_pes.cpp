// PES packets and LPCM audio frames out of the units the stream parser put together.
#include "ts_pes.h"

#include "byte_io.h"
#include "ts_output.h"

#include <cstring>

namespace {

uint32_t read_pts(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0] >> 1 & 0x03) << 30 | static_cast<uint32_t>(p[1]) << 22
           | static_cast<uint32_t>(p[2] >> 1) << 15 | static_cast<uint32_t>(p[3]) << 7 | p[4] >> 1;
}

} // namespace

int char2pesStruct(const uint8_t* unit, uint32_t size, pesStruct& pes)
{
    memset(&pes, 0, sizeof pes);
    if (size < 9)
        return 0;
    pes.packet_start_code_prefix = static_cast<uint32_t>(unit[0]) << 16 | load_be16(unit + 1);
    pes.stream_id = unit[3];
    switch (pes.stream_id) {
    case 0xBC: case 0xBE: case 0xBF: case 0xF0: case 0xF1: case 0xF2: case 0xF8: case 0xFF:
        ts_print("cannot process stream_id(%x)\n", pes.stream_id);
        return 0;
    default:
        if (pes.stream_id <= 0xBB) {
            ts_print("invalid stream_id(%x)]\n", pes.stream_id);
            return 0;
        }
    }
    uint8_t flags = unit[7];
    pes.PTS_DTS_flags = flags >> 6;
    pes.ESCR_flag = flags >> 5 & 1;
    pes.ES_rate_flag = flags >> 4 & 1;
    pes.DSM_trick_mode_flag = flags >> 3 & 1;
    pes.additional_copy_info_flag = flags >> 2 & 1;
    pes.PES_CRC_flag = flags >> 1 & 1;
    pes.PES_extension_flag = flags & 1;
    pes.PES_header_data_length = unit[8];
    uint32_t es_start = 9u + pes.PES_header_data_length;
    if (es_start > size)
        return 0;
    // The optional fields must end inside the header data.
    ByteReader h{unit + 9, pes.PES_header_data_length};
    if (pes.PTS_DTS_flags == 2 || pes.PTS_DTS_flags == 3) {
        if (h.need(5))
            pes.PTS = read_pts(h.p);
        h.skip(pes.PTS_DTS_flags == 3 ? 10 : 5);
    }
    h.skip(pes.ESCR_flag ? 6 : 0);
    h.skip(pes.ES_rate_flag ? 3 : 0);
    h.skip(pes.DSM_trick_mode_flag ? 1 : 0);
    h.skip(pes.additional_copy_info_flag ? 1 : 0);
    h.skip(pes.PES_CRC_flag ? 2 : 0);
    if (pes.PES_extension_flag) {
        uint8_t ext = h.get_u8();
        pes.PES_private_data_flag = ext >> 7 & 1;
        pes.pack_header_field_flag = ext >> 6 & 1;
        pes.program_packet_sequence_counter_flag = ext >> 5 & 1;
        pes.P_STD_buffer_flag = ext >> 4 & 1;
        pes.PES_extension_flag_2 = ext & 1;
        if (pes.PES_private_data_flag && h.need(16)) {
            memcpy(pes.PES_private_data, h.p, 16);
            h.skip(16);
        }
        if (pes.pack_header_field_flag) {
            pes.pack_field_length = h.get_u8();
            h.skip(pes.pack_field_length);
        }
        h.skip(pes.program_packet_sequence_counter_flag ? 2 : 0);
        h.skip(pes.P_STD_buffer_flag ? 2 : 0);
        if (pes.PES_extension_flag_2)
            pes.PES_extension_field_length = h.get_u8() & 0x7F;
    }
    if (!h.ok)
        return 0;
    pes.es_data = unit + es_start;
    pes.es_data_size = size - es_start;
    return 1;
}

uint32_t parseLPCMHeader(const uint8_t* data, uint32_t size, const uint8_t** pcm, uint32_t* pcm_len,
                         uint32_t* channels)
{
    if (size <= 4) {
        ts_log("invalid es_length(%d)\n", static_cast<int>(size));
        return 0;
    }
    uint32_t len = load_be16(data);
    if (len != size - 4) {
        ts_log("invalid es header length(%d)\n", static_cast<int>(len));
        return 0;
    }
    if (data[2] == 0x11)
        *channels = 1;
    else if (data[2] == 0x31)
        *channels = 2;
    else {
        ts_log("invalid es header channels(%x)\n", data[2]);
        return 0;
    }
    *pcm = data + 4;
    *pcm_len = len;
    return len;
}
