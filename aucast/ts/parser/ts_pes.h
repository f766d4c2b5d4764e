// PES packets and LPCM audio frames out of the units the stream parser put together.
#pragma once

#include <cstdint>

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

int char2pesStruct(const uint8_t* unit, uint32_t size, pesStruct& pes);
uint32_t parseLPCMHeader(const uint8_t* data, uint32_t size, const uint8_t** pcm, uint32_t* pcm_len,
                         uint32_t* channels);
