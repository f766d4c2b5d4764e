// The intercom's two-way network audio: A-law tables, the sending thread and the receiving loop.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

inline constexpr int kIntercomPortUnicast = 4956;
inline constexpr int kIntercomPortMulticast = 49501;
inline constexpr size_t kIntercomPacketSize = 776;
inline constexpr size_t kBlockSize = 1544;
inline constexpr int kBlockSamples = 768;
inline constexpr int kPlaybackSamples = 770;

// Capture block (and playback block): the device's 4 head bytes, 16-bit samples in the
// processor's order, and in a capture block the device's 4 trailer bytes.
inline constexpr size_t kBlockSamplesAt = 4;
inline constexpr size_t kBlockTrailerAt = 1540;

// Intercom packet, every datagram's payload: a 4-byte head, one A-law code per sample of
// the block, and the capture block's 4 trailer bytes.
inline constexpr size_t kPacketHeadSize = 4;
inline constexpr size_t kPacketDeviceByteAt = 1; // the capture block's byte 1, as delivered
inline constexpr size_t kPacketCodesAt = 4;
inline constexpr size_t kPacketCodesSize = 768;
inline constexpr size_t kPacketTrailerAt = 772;
inline constexpr size_t kPacketTrailerSize = 4;

// The head's other bytes are fixed, whatever the device delivered there.
struct PacketFixedByte {
    size_t at;
    uint8_t value;
};
inline constexpr std::array<PacketFixedByte, 3> kPacketFixedBytes{{{0, 0x02}, {2, 0x02}, {3, 0xC1}}};

static_assert(kPacketCodesAt == kPacketHeadSize);
static_assert(kPacketTrailerAt == kPacketCodesAt + kPacketCodesSize);
static_assert(kPacketHeadSize + kPacketCodesSize + kPacketTrailerSize == kIntercomPacketSize);
static_assert(kPacketCodesSize == static_cast<size_t>(kBlockSamples));
static_assert(kBlockTrailerAt == kBlockSamplesAt + 2 * static_cast<size_t>(kBlockSamples));
static_assert(kBlockTrailerAt + kPacketTrailerSize == kBlockSize);
// Playback expands every code and trailer byte of the packet, in place.
static_assert(static_cast<size_t>(kPlaybackSamples) == kPacketCodesSize + kPacketTrailerSize - 2);
static_assert(kBlockSamplesAt + 2 * static_cast<size_t>(kPlaybackSamples) == kBlockSize);

// The address in a parameter's text, read as the whole system reads one: a dotted quad by
// the runtime's decimal parser ("010" is 10, where the C library would read 8), any other
// text as the C library reads it. INADDR_NONE when it is no address.
in_addr_t intercom_address(const char* text);

struct udp_channel {
    int socket;
    int family;
    sockaddr_in address;
    sockaddr_in source_filter;
};

extern std::array<uint8_t, 65536> alaw_encode_table;
extern std::array<int16_t, 256> alaw_decode_table;

// The A-law code of one sample and the sample of one code (G.711, truncating to 13 bits).
uint8_t alaw_encode(int16_t sample);
int16_t alaw_decode(uint8_t code);

// 1 when the three most significant bits of the address (network order) are set.
int is_multicast_in_addr(in_addr_t addr);

void build_conversion_tables();
void open_send_channel(const char* dest, const char* iface, udp_channel* channel, int port);
// A multicast IN_DEST is joined on the interface of iface (OUT_SRC) when that is one of the
// unit's addresses, else on any interface.
void open_recv_channel(const char* local, const char* source, const char* iface, udp_channel* channel);
// The pthread entry of the sending thread; its argument is the sending channel.
void* sender_thread(void* channel);
[[noreturn]] void receive_loop(udp_channel* channel);

// In place over a 1544-byte buffer: capture block to 776-byte packet, packet to playback block.
size_t encode_block(uint8_t* block);
// encode_block, then the packet's fixed bytes and the counter stored for the next packet's
// trailer: the packet to send, of the length returned.
size_t make_packet(uint8_t* block, uint16_t counter);
size_t decode_packet(uint8_t* buffer);
