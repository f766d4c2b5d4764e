// Wire byte order: cursor writers and bounds-checked readers, most significant byte first.
#pragma once

#include <cstddef>
#include <cstdint>

// Writers advance the cursor past what they wrote.
inline void put_u8(uint8_t*& p, uint8_t v) { *p++ = v; }

inline void put_be16(uint8_t*& p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
    p += 2;
}

inline void put_be24(uint8_t*& p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 16);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v);
    p += 3;
}

inline void put_be32(uint8_t*& p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
    p += 4;
}

// Fixed-position loads for bytes already known to be there.
inline uint16_t load_be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

inline uint32_t load_be32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16
           | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Reads from a buffer of known length; a read past the end fails and leaves ok false.
struct ByteReader {
    const uint8_t* p;
    size_t left;
    bool ok = true;

    bool need(size_t n)
    {
        if (!ok || left < n)
            ok = false;
        return ok;
    }
    uint8_t get_u8()
    {
        if (!need(1))
            return 0;
        --left;
        return *p++;
    }
    uint16_t get_be16()
    {
        if (!need(2))
            return 0;
        uint16_t v = load_be16(p);
        p += 2;
        left -= 2;
        return v;
    }
    uint32_t get_be32()
    {
        if (!need(4))
            return 0;
        uint32_t v = load_be32(p);
        p += 4;
        left -= 4;
        return v;
    }
    bool skip(size_t n)
    {
        if (!need(n))
            return false;
        p += n;
        left -= n;
        return true;
    }
};
