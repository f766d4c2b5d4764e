// Names of stream types and descriptor tags, for the stream parser's readers.
#include "ts_names.h"

#include "ts_output.h"

const char* streamTypeName(uint8_t t)
{
    static constexpr const char* kNames[] = {
        "ITU-T | ISO/IEC Reserved",
        "ISO/IEC 11172 Video",
        "ITU-T Rec. H.262 | ISO/IEC 13818-2 Video or ISO/IEC 11172-2 constrained parameter video stream",
        "ISO/IEC 11172 Audio",
        "ISO/IEC 13818-3 Audio",
        "ITU-T Rec. H.222.0 | ISO/IEC 13818-1 private_sections",
        "ITU-T Rec. H.222.0 | ISO/IEC 13818-1 PES packets containing private data",
        "ISO/IEC 13522 MHEG",
        "ITU-T Rec. H.222.0 | ISO/IEC 13818-1 Annex A DSM-CC",
        "ITU-T Rec. H.222.1",
        "ISO/IEC 13818-6 type A",
        "ISO/IEC 13818-6 type B",
        "ISO/IEC 13818-6 type C",
        "ISO/IEC 13818-6 type D",
        "ITU-T Rec. H.222.0 | ISO/IEC 13818-1 auxiliary",
        "ISO/IEC 13818-7 Audio with ADTS transport syntax",
        "ISO/IEC 14496-2 Visual",
        "ISO/IEC 14496-3 Audio with the LATM transport syntax as defined in ISO/IEC 14496-3 / AMD 1",
        "ISO/IEC 14496-1 SL-packetized stream or FlexMux stream carried in PES packets",
        "ISO/IEC 14496-1 SL-packetized stream or FlexMux stream carried in ISO/IEC14496_sections.",
        "ISO/IEC 13818-6 Synchronized Download Protocol",
        "Metadata carried in PES packets",
        "Metadata carried in metadata_sections",
        "Metadata carried in ISO/IEC 13818-6 Data Carousel",
        "Metadata carried in ISO/IEC 13818-6 Object Carousel",
        "Metadata carried in ISO/IEC 13818-6 Synchronized Download Protocol",
        "IPMP stream (defined in ISO/IEC 13818-11, MPEG-2 IPMP)",
        "AVC video stream as defined in ITU-T Rec. H.264 | ISO/IEC 14496-10 Video",
    };
    static_assert(sizeof kNames / sizeof kNames[0] == 0x1C);
    if (t < 0x1C)
        return kNames[t];
    if (t < 0x7F)
        return "ITU-T Rec. H.222.0 | ISO/IEC 13818-1 Reserved";
    if (t == 0x7F)
        return "IPMP stream";
    return "User Private";
}

const char* descriptorName(uint8_t tag)
{
    static constexpr const char* kLow[] = {
        "video_stream_descriptor", "audio_stream_descriptor", "hierarchy_descriptor",
        "registration_descriptor", "data_stream_alignment_descriptor",
        "target_background_grid_descriptor", "Video_window_descriptor", "CA_descriptor",
        "ISO_639_language_descriptor", "System_clock_descriptor",
        "Multiplex_buffer_utilization_descriptor", "Copyright_descriptor",
        "Maximum_bitrate_descriptor", "Private_data_indicator_descriptor",
        "Smoothing_buffer_descriptor", "STD_descriptor", "IBP_descriptor",
    };
    static constexpr const char* kHigh[] = {
        "MPEG-4_video_descriptor", "MPEG-4_audio_descriptor", "IOD_descriptor", "SL_descriptor",
        "FMC_descriptor", "External_ES_ID_descriptor", "MuxCode_descriptor",
        "FmxBufferSize_descriptor", "MultiplexBuffer_descriptor", "Content_labeling_descriptor",
        "Metadata_pointer_descriptor", "Metadata_descriptor", "Metadata_STD_descriptor",
        "AVC video descriptor", "IPMP_descriptor (defined in ISO/IEC 13818-11, MPEG-2 IPMP)",
        "AVC timing and HRD descriptor",
    };
    static_assert(sizeof kLow / sizeof kLow[0] == 17 && sizeof kHigh / sizeof kHigh[0] == 16);
    if (tag < 2)
        return "Reserved";
    if (tag <= 18)
        return kLow[tag - 2];
    if (tag <= 26)
        return "Defined in ISO/IEC 13818-6";
    if (tag <= 42)
        return kHigh[tag - 27];
    if (tag <= 63)
        return "ITU-T Rec. H.222.0 | ISO/IEC 13818-1 Reserved";
    return "User Private";
}

void printDescriptor(const uint8_t* d)
{
    ts_print("Descriptor : Tag-%x(%s) length(%x)\n", d[0], descriptorName(d[0]), d[1]);
}
