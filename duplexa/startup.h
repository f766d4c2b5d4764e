// Start-up of the intercom daemon: the parameter file, the per-board decisions and the order
// in which the hardware and the network audio are brought up.
#pragma once

inline constexpr const char* kParaFile = "/var/duplexa_para";
inline constexpr const char* kDuplexaLog = "/tmp/.print_duplexa";
inline constexpr int kParaValueSize = 256;

// Looks key up in the KEY=value file at path; value (kParaValueSize bytes, zeroed by the
// caller) gets the text after '=' without control characters. 1 found, 0 not found or no file.
int para_get(const char* path, const char* key, char* value);
// Copies count bytes of src to dst, leaving out every byte of value 0 to 13; no terminator.
void copy_printable(char* dst, const char* src, int count);

// The daemon: returns only through exit, or not at all.
int duplexa_main(int argc, char** argv);
