// Serial frame byte order: cursor writers and fixed-position loads, most significant byte
// first. The utility keeps its own copy: it shares no code with the daemons.
#pragma once

#include <cstdint>

// Writers advance the cursor past what they wrote.
inline void put_u8(uint8_t*& p, uint8_t v) { *p++ = v; }

inline void put_be16(uint8_t*& p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
    p += 2;
}

// Loads of bytes already known to be there.
inline uint16_t load_be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

inline uint32_t load_be32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16
           | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
