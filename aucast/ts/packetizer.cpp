// PES and transport packet writer for the service's PAT/PMT, PCR and LPCM audio packets.
#include "packetizer.h"

#include "byte_io.h"
#include "dbg.h"
#include "psi.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

uint8_t g_pcr_cc = 0;
uint32_t g_audio_pes_counter = 0;
uint8_t g_pes_header[kPesHeaderLen];

namespace {

uint8_t g_audio_cc = 0;
uint8_t g_pes_staging[kPesStagingSize];

// Bytes the flagged fields take inside the adaptation field, flags byte included.
int adaptation_content_len(const tsStruct& ts)
{
    int n = 1;
    if (ts.PCR_flag)
        n += 6;
    if (ts.transport_private_data_flag)
        n += 1 + ts.transport_private_data_length;
    return n;
}

void advance_cc(uint8_t& cc) { cc = static_cast<uint8_t>((cc + 1) & 0x0F); }

} // namespace

int tsStruct2char(const tsStruct& ts, uint8_t* out)
{
    bool has_af = ts.adaptation_field_control == 2 || ts.adaptation_field_control == 3;
    bool has_payload = ts.adaptation_field_control == 1 || ts.adaptation_field_control == 3;
    int used = 4 + (has_af ? 1 + ts.adaptation_field_length : 0) + (has_payload ? ts.payload_length : 0);
    if (used > kTsPacketSize || (has_af && ts.adaptation_field_length > 0
                                 && adaptation_content_len(ts) > ts.adaptation_field_length))
        return 0;

    uint8_t* p = out;
    put_u8(p, kTsSyncByte);
    put_be16(p, static_cast<uint16_t>((ts.payload_unit_start_indicator ? 0x4000 : 0) | (ts.PID & 0x1FFF)));
    put_u8(p, static_cast<uint8_t>((ts.adaptation_field_control & 3) << 4 | (ts.continuity_counter & 0x0F)));
    if (has_af) {
        put_u8(p, ts.adaptation_field_length);
        uint8_t* af_end = p + ts.adaptation_field_length;
        if (ts.adaptation_field_length > 0) {
            put_u8(p, static_cast<uint8_t>((ts.PCR_flag ? 0x10 : 0) | (ts.OPCR_flag ? 0x08 : 0)
                                           | (ts.splicing_point_flag ? 0x04 : 0)
                                           | (ts.transport_private_data_flag ? 0x02 : 0)
                                           | (ts.adaptation_field_extension_flag ? 0x01 : 0)));
            if (ts.PCR_flag) {
                put_be32(p, static_cast<uint32_t>(ts.PCR_base >> 1));
                put_u8(p, static_cast<uint8_t>((ts.PCR_base & 1) << 7 | 0x7E | (ts.PCR_ext >> 8 & 1)));
                put_u8(p, static_cast<uint8_t>(ts.PCR_ext));
            }
            if (ts.transport_private_data_flag) {
                put_u8(p, ts.transport_private_data_length);
                memcpy(p, ts.transport_private_data, ts.transport_private_data_length);
                p += ts.transport_private_data_length;
            }
            memset(p, 0xFF, static_cast<size_t>(af_end - p));
        }
        p = af_end;
    }
    if (has_payload && ts.payload_length > 0)
        memcpy(p, ts.payload, ts.payload_length);
    return 1;
}

int Section2TS(uint16_t pid, uint8_t& cc, uint8_t* section, uint32_t len, uint8_t* out,
               uint32_t& offset)
{
    tsStruct ts{};
    ts.sync_byte = kTsSyncByte;
    ts.PID = pid;
    ts.adaptation_field_control = 1;
    ts.payload_length = kTsPayloadMax;
    for (uint32_t pos = 0; pos < len; pos += kTsPayloadMax) {
        uint32_t left = len - pos;
        if (left < kTsPayloadMax)
            memset(section + len, 0xFF, kTsPayloadMax - left);
        ts.payload_unit_start_indicator = pos == 0;
        ts.continuity_counter = cc;
        ts.payload = section + pos;
        if (tsStruct2char(ts, out + offset) != 1) {
            puts("fail to tsStruct2char");
            return 0;
        }
        advance_cc(cc);
        offset += kTsPacketSize;
    }
    return 1;
}

int PES2TS(uint16_t pid, uint8_t& cc, const uint8_t* pes, uint32_t len, uint8_t* out,
           uint32_t& offset, uint32_t& pes_counter)
{
    tsStruct ts{};
    ts.sync_byte = kTsSyncByte;
    ts.PID = pid;
    ts.adaptation_field_control = 3;
    ts.transport_private_data_flag = 1;
    ts.transport_private_data_length = 4;
    uint8_t* priv = ts.transport_private_data;
    put_be32(priv, pes_counter);
    ++pes_counter;
    for (uint32_t pos = 0; pos < len; pos += kAudioPayloadPerPacket) {
        uint32_t left = len - pos;
        uint32_t take = left < kAudioPayloadPerPacket ? left : kAudioPayloadPerPacket;
        ts.payload_unit_start_indicator = pos == 0;
        ts.adaptation_field_length = static_cast<uint8_t>(kAudioAdaptationLen + kAudioPayloadPerPacket - take);
        ts.payload_length = static_cast<uint8_t>(take);
        ts.payload = pes + pos;
        ts.continuity_counter = cc;
        if (tsStruct2char(ts, out + offset) != 1) {
            dbg_printf("fail to tsStruct2char\n");
            return 0;
        }
        advance_cc(cc);
        offset += kTsPacketSize;
    }
    return 1;
}

void initPESHeader()
{
    memset(g_pes_header, 0, sizeof g_pes_header);
    uint8_t* p = g_pes_header;
    put_be24(p, 0x000001);
    put_u8(p, kAudioStreamId);
    put_be16(p, 0); // PES_packet_length, per PES
    put_u8(p, 0x81);
    put_u8(p, 0x81);
    put_u8(p, kPesHeaderLen - 9);
    p += 5; // PTS, per PES
    put_u8(p, 0x80);
    p += 16; // PES_private_data
    put_u8(p, 0xFF);
}

void setPESPTS(uint64_t pts)
{
    uint8_t* p = g_pes_header + kPesPtsOffset;
    put_u8(p, static_cast<uint8_t>(0x21 | (pts >> 30 & 7) << 1));
    put_u8(p, static_cast<uint8_t>(pts >> 22));
    put_u8(p, static_cast<uint8_t>((pts >> 15 & 0x7F) << 1 | 1));
    put_u8(p, static_cast<uint8_t>(pts >> 7));
    put_u8(p, static_cast<uint8_t>((pts & 0x7F) << 1 | 1));
}

int makeLPCMFrame(int channels, const uint8_t* pcm, int len, uint8_t* out)
{
    uint8_t* p = out;
    put_be16(p, static_cast<uint16_t>(len));
    put_u8(p, channels == 1 ? 0x11 : 0x31);
    put_u8(p, 0x40);
    memcpy(p, pcm, static_cast<size_t>(len));
    return len + kLpcmHeaderLen;
}

int makeAudioPES(int channels, const uint8_t* pcm, int len, uint8_t* out)
{
    int frame = makeLPCMFrame(channels, pcm, len, out + kPesHeaderLen);
    uint8_t* p = g_pes_header + kPesLengthOffset;
    put_be16(p, static_cast<uint16_t>(kPesBytesAfterLength + frame));
    memcpy(out, g_pes_header, kPesHeaderLen);
    return kPesHeaderLen + frame;
}

int audio2TS(int channels, const uint8_t* pcm, int len, uint8_t* out)
{
    uint32_t offset = 0;
    // A frame too large for the staging buffer cannot be packed at all.
    bool ok = len >= 0 && len <= kAudioPcmMax;
    if (ok) {
        int pes_len = makeAudioPES(channels, pcm, len, g_pes_staging);
        g_pes_staging[3] = kAudioStreamId;
        ok = PES2TS(kAudioPid, g_audio_cc, g_pes_staging, static_cast<uint32_t>(pes_len), out,
                    offset, g_audio_pes_counter) == 1;
    }
    if (!ok) {
        dbg_printf("fail to PES2TS\n");
        exit(1);
    }
    return static_cast<int>(offset);
}

int makePCRPacket(uint64_t pcr, uint8_t* out, uint32_t& offset)
{
    tsStruct ts{};
    ts.sync_byte = kTsSyncByte;
    ts.payload_unit_start_indicator = 1;
    ts.PID = kPcrPid;
    ts.continuity_counter = g_pcr_cc;
    ts.adaptation_field_control = 3;
    ts.adaptation_field_length = kPcrAdaptationLen;
    ts.PCR_flag = 1;
    ts.PCR_base = pcr & kClock90kMask;
    if (tsStruct2char(ts, out + offset) != 1) {
        dbg_printf("fail to tsStruct2char\n");
        return 0;
    }
    // The one payload byte: stuffing, never what the buffer held before.
    out[offset + kTsPacketSize - 1] = 0xFF;
    offset += kTsPacketSize;
    advance_cc(g_pcr_cc);
    return 1;
}

void makePSIPackets(uint8_t* out, uint32_t& offset)
{
    if (Section2TS(kPatPid, g_pat_section.cc, g_pat_section.buf, g_pat_section.len, out, offset) != 1
        || Section2TS(kPmtPid, g_pmt_section.cc, g_pmt_section.buf, g_pmt_section.len, out, offset) != 1) {
        dbg_printf("fail to Section2TS\n");
        exit(1);
    }
}
