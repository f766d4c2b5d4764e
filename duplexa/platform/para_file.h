// Reading KEY=value parameter files such as the intercom's "/var/duplexa_para".
#pragma once

inline constexpr int kParaValueSize = 256;

// Looks key up in the KEY=value file at path; value (kParaValueSize bytes, zeroed by the
// caller) gets the text after '=' without control characters. 1 found, 0 not found or no file.
int para_get(const char* path, const char* key, char* value);
// Copies count bytes of src to dst, leaving out every byte of value 0 to 13; no terminator.
void copy_printable(char* dst, const char* src, int count);
