// Small system helpers of the unit's daemons: serial speed, advisory locks, conversions
// between texts and values, file helpers, rounding, sleeping and an 8-bit checksum.
#pragma once

#include <cstddef>
#include <cstdint>

// Serial line: sets the output speed (1200 to 115200 bit/s) at once; 0 for other speeds,
// leaving the line as it was.
int set_serial_speed(int fd, int speed);
// set_serial_speed on descriptor 0; always 1.
int set_console_speed(int speed);

// Write lock over the whole file, taken without waiting: 1, else 0.
int lock_fd(int fd);
// Releases it: 1, else 0.
int unlock_fd(int fd);

// Copies at most size - 1 characters of src and a terminator; size is at least 1.
void copy_text(char* dst, const char* src, size_t size);
// str_to_u32 keeping the low 8 bits.
int str_to_u8(const char* text, uint8_t* out, int base);
// 1 when at least one character was converted.
int str_to_double(const char* text, double* out);
// Every byte before the first zero byte as two upper-case hex digits, then a terminator.
void bytes_to_hex(const uint8_t* bytes, char* out);
// Pairs of hex digits to bytes with a zero byte after the last; 0 for an odd length or a
// pair that is not two hex digits.
int hex_to_bytes(const char* text, uint8_t* out);
// "xx:xx:xx:xx:xx:xx" (hex digits of either case) into 6 bytes.
int parse_mac(const char* text, uint8_t out[6]);
// Ethernet address of an IPv4 multicast group (01:00:5E and the low 23 bits).
void mcast_mac(const uint8_t addr[4], uint8_t out[6]);
// 1 when the dotted addresses a and b agree under the mask.
int same_subnet(const char* a, const char* mask, const char* b);

// 1 "On", 0 "Off"; parsing ignores case and gives 1 when the text was recognised.
const char* on_off_text(int value);
int parse_on_off(const char* text, int* out);
// 1 "ENABLE", 0 "DISABLE".
const char* enable_text(int value);
int parse_enable(const char* text, int* out);
// 1 "1", 0 "0".
const char* bool_text(int value);
int parse_bool(const char* text, int* out);

// Splits text at blanks in place into at most kMaxWords words; 0 for no word or too many.
inline constexpr int kMaxWords = 10;
int split_words(char* text, int* count, char* words[kMaxWords]);
void str_upper(char* text);
void str_lower(char* text);
char char_upper(char c);
// Copies n bytes, four at a time, then the rest.
void copy_words(void* dst, const void* src, size_t n);

// First line of a file (at most 127 characters, line feed kept) into out[128]; 0 when the
// file cannot be read or is empty.
inline constexpr int kFileLineMax = 128;
int read_line_file(const char* path, char* out);
// Writes "text\n" or "value\n" into the file, created or emptied.
void write_line_file(const char* path, const char* text);
void write_int_file(const char* path, int value);
// Logs every line of the file.
void dump_file(const char* path);
// Logs bytes as hex, 16 to a line, each line led by its offset.
void hex_dump(const uint8_t* bytes, size_t n);
// The byte that, stored as the last of n, makes all n sum to 0 modulo 256.
uint8_t checksum8(const uint8_t* bytes, size_t n);

// Half away from zero; NaN gives INT32_MIN, values beyond the range its nearest end.
int32_t round_to_int(double x);
// x rounded to n decimals (n < 0 leaves it); x * 10^n must fit 32 bits.
double round_decimals(double x, int n);
// Sleeps until the wall clock has advanced by usec, through interruptions.
void sleep_usec(int64_t usec);
// Sleeps ms milliseconds of the monotonic clock, through interruptions.
void sleep_ms(int ms);

// Removes the first n bytes of the file: the rest replaces it whole, or on failure the file
// stays as it was. 1, or 0 on failure.
int file_drop_head(const char* path, uint64_t n);
