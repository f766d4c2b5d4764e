// File and bit-field utilities that come with the stream parser.
#pragma once

#include <cstdint>

// 1 when all len bytes at offset were read.
int read_at_offset(int fd, int64_t offset, uint8_t* buf, uint32_t len);
// 1 when all len bytes were written at the end of the file.
int append_to_file(int fd, const uint8_t* buf, uint32_t len);
// 1 when equal; every byte that differs is logged.
int compare_buffers(const uint8_t* a, const uint8_t* b, uint32_t len);
// The width bits of byte from bit offset; 0 for a field outside the byte.
uint8_t get_bit_field(uint8_t byte, int offset, int width);
// byte with those bits replaced by the low bits of value; unchanged for a field outside it.
uint8_t set_bit_field(uint8_t byte, uint8_t value, int offset, int width);
