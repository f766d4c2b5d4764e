// What the board library takes from the intercom's start-up unit: the environment lookup
// and the board register window. Declared here until that unit's own header takes over.
#pragma once

#include <cstdint>

// Environment store lookup: through the cached dump, or by asking the store per key,
// as the cache mode says. 1 found, 0 not found.
int env_get(const char* key, char* value);
int env_cache_get(const char* key, char* value);

// One 16-bit load from bank 2 of the register window (offset in the bank).
uint16_t reg_read16(uint32_t reg);

// Copies the count bytes of src except every byte of value 0 to 13; no terminator.
void copy_printable(char* dst, const char* src, int count);
