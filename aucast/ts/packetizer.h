// Turns PSI sections, clock references and PCM frames into 188-byte transport packets.
#pragma once

#include <cstdint>

inline constexpr int kTsPacketSize = 188;
inline constexpr uint8_t kTsSyncByte = 0x47;
inline constexpr int kTsPayloadMax = 184;
// Adaptation field of an audio packet: flags, private data length and 4 bytes of the PES
// counter; stuffing lengthens it in the last packet of a PES.
inline constexpr int kAudioAdaptationLen = 6;
// Payload of an audio packet behind its length byte and adaptation field.
inline constexpr int kAudioPayloadPerPacket = kTsPayloadMax - 1 - kAudioAdaptationLen;
// Adaptation field of a PCR packet: flags, the 6 clock bytes and stuffing up to one payload byte.
inline constexpr int kPcrAdaptationLen = kTsPayloadMax - 2;
inline constexpr int kPesStagingSize = 8192;
// The main loop's buffer for the packets of one frame.
inline constexpr int kTsBufSize = 8196;

// The PTS and the PCR base are 33-bit fields: the 90 kHz time runs on modulo 2^33, where
// decoders expect its wrap.
inline constexpr uint64_t kClock90kMask = (uint64_t{1} << 33) - 1;

inline constexpr int kPesHeaderLen = 32;
inline constexpr int kPesLengthOffset = 4;
inline constexpr int kPesPtsOffset = 9;
inline constexpr int kPesPrivateOffset = 15;
inline constexpr int kPesBytesAfterLength = 26;
inline constexpr int kLpcmHeaderLen = 4;
// The largest PCM frame audio2TS takes: its packets must fit the loop's buffer.
inline constexpr int kAudioPcmMax = kTsBufSize / kTsPacketSize * kAudioPayloadPerPacket - kPesHeaderLen - kLpcmHeaderLen;
static_assert(kAudioPcmMax + kPesHeaderLen + kLpcmHeaderLen <= kPesStagingSize);

struct tsStruct {
    uint8_t sync_byte;
    uint8_t payload_unit_start_indicator;
    uint16_t PID;
    uint8_t adaptation_field_control;
    uint8_t continuity_counter;
    uint8_t adaptation_field_length;
    uint8_t PCR_flag;
    uint8_t OPCR_flag;
    uint8_t splicing_point_flag;
    uint8_t transport_private_data_flag;
    uint8_t adaptation_field_extension_flag;
    uint64_t PCR_base;
    uint16_t PCR_ext;
    uint64_t OPCR_base;
    uint16_t OPCR_ext;
    uint8_t transport_private_data_length;
    uint8_t transport_private_data[kTsPacketSize];
    uint8_t ltw_flag;
    uint8_t piecewise_rate_flag;
    uint8_t seamless_splice_flag;
    uint8_t payload_length;
    const uint8_t* payload; // in the caller's buffer
};

// Owned by packetizer.cpp, which alone writes them; visible for the tests. The counters
// only ever advance; the header is the PES template that setPESPTS stamps.
extern uint8_t g_pcr_cc;
extern uint32_t g_audio_pes_counter;
extern uint8_t g_pes_header[kPesHeaderLen];

// 1 when written; 0 when the described fields do not fit one packet.
int tsStruct2char(const tsStruct& ts, uint8_t* out);
// The section buffer needs 183 spare bytes behind len for the filler of the last packet.
int Section2TS(uint16_t pid, uint8_t& cc, uint8_t* section, uint32_t len, uint8_t* out,
               uint32_t& offset);
int PES2TS(uint16_t pid, uint8_t& cc, const uint8_t* pes, uint32_t len, uint8_t* out,
           uint32_t& offset, uint32_t& pes_counter);

void initPESHeader();
void setPESPTS(uint64_t pts);
int makeLPCMFrame(int channels, const uint8_t* pcm, int len, uint8_t* out);
int makeAudioPES(int channels, const uint8_t* pcm, int len, uint8_t* out);
// Bytes of packets written to out; ends the process with status 1 when packing fails.
int audio2TS(int channels, const uint8_t* pcm, int len, uint8_t* out);
int makePCRPacket(uint64_t pcr, uint8_t* out, uint32_t& offset);
// PAT then PMT; ends the process with status 1 when packing fails.
void makePSIPackets(uint8_t* out, uint32_t& offset);

// Number of packets a PES of len bytes takes.
constexpr uint32_t pes_packet_count(uint32_t len)
{
    return (len + kAudioPayloadPerPacket - 1) / kAudioPayloadPerPacket;
}
